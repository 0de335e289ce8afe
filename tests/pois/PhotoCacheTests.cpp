/*
 * Exercises the photo cache on a temporary folder: how files are named, refused, reused and
 * trimmed, and how the index of places is read, saved and expired. A record's file name and
 * address decide the name on disk, downloads come from a fake source, and place lookups fill an
 * index kept as index.json beside the photos. Services made by the fixture share its folder and
 * clock, so a test can plant files first and then create a service to see what it makes of them.
 * Access times are set by hand because trimming goes by them.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/Sha256.hpp"
#include "pois/PhotoService.hpp"
#include "support/CapturedLog.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "PhotoTestSupport.hpp"

namespace aislewing::pois {
namespace {

namespace fs = std::filesystem;
using aislewing::test::CapturedLog;
using aislewing::test::ManualClock;
using aislewing::test::ReadFile;
using aislewing::test::TempDir;
using test::Candidate;
using test::FakePhotoQueue;
using test::FakePhotoSource;
using test::Jpeg;
using test::Place;

constexpr std::uint64_t MiB = 1024 * 1024;

// Gives a set, so comparisons do not depend on the order in which the file system lists entries.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Only the two arguments matter to the cache name: `file` gives the key and `largeUrl` the size
// suffix. The rest is fixed filler.
PhotoRecord Record(std::string file, std::string largeUrl) {
  return PhotoRecord{std::move(file), std::move(largeUrl), 4000, 3000, "Ann", "CC BY 4.0",
                     "https://commons.wikimedia.org/wiki/File:Tower.jpg"};
}

void SetAccessed(const fs::path& path, std::int64_t unixSeconds) {
  // The first entry is the access time, the second the modification time, which UTIME_OMIT leaves
  // as it is.
  const timespec times[2] = {{unixSeconds, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PhotoCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<PhotoService> Make() {
    return std::make_unique<PhotoService>(queue_, source_, folder_.Path(), clock_, nullptr,
                                          log_.MakeLogger());
  }
  /// A sparse photo file of the cache's name form.
  fs::path Sparse(std::string_view file, std::uint64_t bytes, std::int64_t accessed) {
    const fs::path path = folder_.Path() / (PhotoService::NameKey(file) + "-l.jpg");
    // The file has to exist before it can be resized. Growing it this way writes no data, so
    // hundreds of MiB cost next to no disk space; the access time is set last so that the earlier
    // steps cannot disturb it.
    folder_.Write(path.filename(), "");
    fs::resize_file(path, bytes);
    SetAccessed(path, accessed);
    return path;
  }
  std::uint64_t PhotoBytes() {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder_.Path())) {
      // Counts by the service's own name test, so a stranger's file such as holiday.jpg is left
      // out of the total.
      if (PhotoService::IsPhotoFileName(entry.path().filename().string())) {
        total += entry.file_size();
      }
    }
    return total;
  }

  TempDir folder_;
  ManualClock clock_;
  CapturedLog log_;
  FakePhotoQueue queue_;
  FakePhotoSource source_;
};

TEST_F(PhotoCacheTest, FileNamesCarryTheNameKeyAndTheSize) {
  const std::string prefix(PhotoService::RenditionPrefix);
  // The key is the first 24 hex digits of the hash, that is 96 of its 256 bits.
  const std::string key = Sha256::Hex("Tower.jpg").substr(0, 24);
  EXPECT_EQ(PhotoService::NameKey("Tower.jpg"), key);
  // The address decides the suffix: a 500px rendition gives -l, a 960px one -960, and an address
  // without a thumb part -o.
  const std::pair<std::string, std::string> cases[] = {
      {prefix + "thumb/a/ab/Tower.jpg/500px-Tower.jpg", key + "-l.jpg"},
      {prefix + "thumb/a/ab/Tower.jpg/960px-Tower.jpg", key + "-960.jpg"},
      {prefix + "a/ab/Tower.jpg", key + "-o.jpg"},
  };
  auto service = Make();
  for (const auto& [url, name] : cases) {
    source_.AddDownload(url, Jpeg());
    service->DownloadFileAsync(Record("Tower.jpg", url), {});
    EXPECT_TRUE(fs::exists(folder_.Path() / name)) << name;
    EXPECT_TRUE(PhotoService::IsPhotoFileName(name));
  }
  // Cached: not downloaded again.
  service->DownloadFileAsync(Record("Tower.jpg", cases[0].first), {});
  // Four calls but three downloads, as the last one finds its file on disk.
  EXPECT_EQ(source_.CountCalls("download"), 3u);

  // Near misses, one rule each: no key, no size suffix, upper-case hex, an unknown suffix, and the
  // list size, which no longer counts as a photo file.
  for (const char* name : {"holiday.jpg", "0123456789abcdef01234567.jpg",
                           "0123456789ABCDEF01234567-l.jpg", "0123456789abcdef01234567-x.jpg",
                           "0123456789abcdef01234567-s.jpg"}) {
    EXPECT_FALSE(PhotoService::IsPhotoFileName(name)) << name;
  }
}

TEST_F(PhotoCacheTest, BytesThatAreNotAJpegLeaveNoFile) {
  auto service = Make();
  // The first answer starts like a JPEG but ends after three bytes, so a matching start alone is
  // not enough. The lengths are given explicitly to fix the number of bytes.
  const std::string bytes[] = {std::string("\xFF\xD8\xFF", 3), std::string("\x89PNG\r\n", 6)};
  for (const auto& answer : bytes) {
    source_.AddDownload("https://upload.wikimedia.org/x.jpg", answer);
    EXPECT_THROW(service->DownloadFileAsync(Record("X.jpg", "https://upload.wikimedia.org/x.jpg"), {}),
                 PhotoService::NotJpegError);
  }
  // An empty folder also means that no temporary file was left behind.
  EXPECT_TRUE(Names(folder_.Path()).empty());
}

TEST_F(PhotoCacheTest, TrimDeletesLeastRecentlyUsedOwnFilesDownToTheTarget) {
  // 12 x 100 MiB = 1.17 GiB, oldest first; one old file is used now and so outlives the rest.
  std::vector<fs::path> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(Sparse("F" + std::to_string(i), 100 * MiB, 1'000'000 + i));
  }
  // Large and the least recently used of all, so it would be the first to go if trimming looked at
  // files with foreign names.
  const fs::path mine = folder_.Write("holiday.jpg", "");
  fs::resize_file(mine, 900 * MiB);
  SetAccessed(mine, 1);
  auto service = Make();
  const std::string prefix(PhotoService::RenditionPrefix);
  const PhotoRecord used = Record("F0", prefix + "thumb/a/ab/F0/500px-F0");
  // Asking for the cached file counts as a use and refreshes F0, the oldest, so this has to come
  // before the trim.
  ASSERT_EQ(service->CachedFile(used), files[0]);

  service->Trim();
  // Trimming removes F1 to F4 and takes 1200 MiB down to 800. The second bound shows that it stops
  // at once: with one more 100 MiB file kept, the total would be above the target.
  EXPECT_LE(PhotoBytes(), PhotoService::TrimTargetBytes);
  EXPECT_GT(PhotoBytes(), PhotoService::TrimTargetBytes - 100 * MiB);
  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_FALSE(fs::exists(files[4]));
  EXPECT_TRUE(fs::exists(files[5]));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(service->IsCached(Record("F1", prefix + "thumb/a/ab/F1/500px-F1")));
}

TEST_F(PhotoCacheTest, ExactlyTheLimitIsLeftAlone) {
  // 8 x 128 MiB = 1024 MiB, which is the limit itself. Trimming starts only above it, although the
  // total is already higher than the target a trim would aim for.
  for (int i = 0; i < 8; ++i) Sparse("G" + std::to_string(i), 128 * MiB, 1000 + i);
  Make()->Trim();
  EXPECT_EQ(PhotoBytes(), PhotoService::CacheLimitBytes);
}

TEST_F(PhotoCacheTest, StartRemovesOnlyOwnListSizeFilesAndStaleTemporaries) {
  // The key makes the difference: the same -s.jpg and .tmp endings are removed after a real key or
  // index.json, but kept after "beach".
  const std::string key = PhotoService::NameKey("A.jpg");
  folder_.Write(key + "-s.jpg", "old");
  folder_.Write("beach-s.jpg", "mine");
  folder_.Write("index.json.0123456789abcdef.tmp", "half");
  folder_.Write(key + "-l.jpg.0123456789abcdef.tmp", "half");
  folder_.Write("beach.jpg.0123456789abcdef.tmp", "mine");
  auto service = Make();
  service->RemoveListSize();
  EXPECT_EQ(Names(folder_.Path()),
            (std::set<std::string>{"beach-s.jpg", "beach.jpg.0123456789abcdef.tmp"}));
}

TEST_F(PhotoCacheTest, IndexFileFormAndUnreadableIndexes) {
  // Valid JSON that holds no index gives an empty one, just as broken text does below.
  folder_.Write("index.json", "null");
  EXPECT_EQ(Make()->IndexCopy().size(), 0u);

  folder_.Write("index.json", "{not json");
  EXPECT_EQ(Make()->IndexCopy().size(), 0u);
  EXPECT_TRUE(log_.Contains("Photo index unreadable, starting afresh: "));

  const std::string text =
      R"({"Q1":{"photo":{"file":"T\u00F6wer.jpg","largeUrl":"https://upload.wikimedia.org/a.jpg",)"
      R"("width":4000,"height":3000,"author":null,"licence":"CC0","sourceUrl":"https://s"},)"
      R"("checked":"2024-06-01T12:00:00+00:00"},)"
      R"("Q2":{"photo":null,"checked":"2024-05-01T08:30:00.5+00:00"}})";
  folder_.Write("index.json", text);
  const auto index = Make()->IndexCopy();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.Find("Q1")->Photo->File, "Töwer.jpg");
  EXPECT_EQ(index.Find("Q2")->Photo, std::nullopt);
  EXPECT_EQ(ToJson(index), text);
  // Names are matched ignoring case and numbers are read from strings.
  EXPECT_EQ(PhotoService::ParseIndex(R"({"Q3":{"PHOTO":{"Width":"12"},"Checked":"2024-06-01T12:00:00+00:00"}})")
                .Find("Q3")
                ->Photo->Width,
            12);
}

TEST_F(PhotoCacheTest, SavesOnlyWhenChangedAndRetriesAFailedSave) {
  source_.AddInfo(Candidate("A.jpg"));
  auto service = Make();
  const fs::path index = folder_.Path() / "index.json";
  service->SaveIndex();
  EXPECT_FALSE(fs::exists(index));  // clean: nothing written

  fs::create_directory(index);  // the save cannot replace a folder
  // The lookup saves the index by itself; the failure is logged and does not reach the caller.
  service->PlacePhotosAsync(Place("Q9", {"A.jpg"}), {});
  EXPECT_TRUE(log_.Contains("Photo index not saved: "));
  fs::remove(index);
  service->SaveIndex();  // still dirty after the failure
  ASSERT_TRUE(fs::exists(index));
  // The key ending in @-1 is the marker stored along with a place's numbered photos.
  EXPECT_NE(ReadFile(index).find("\"Q9@-1\""), std::string::npos);

  // With the file gone, a further save would recreate it if the index still counted as changed;
  // the successful save has cleared that.
  fs::remove(index);
  service->SaveIndex();
  EXPECT_FALSE(fs::exists(index));
}

TEST_F(PhotoCacheTest, PlaceListsReadBackInOrderAndEmptyListsExpire) {
  for (const char* file : {"A.jpg", "B.jpg", "C.jpg"}) source_.AddInfo(Candidate(file));
  auto service = Make();
  service->PlacePhotosAsync(Place("Q1", {"A.jpg", "B.jpg", "C.jpg"}), {});
  const auto three = service->CachedPlacePhotos("Q1");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].File, "A.jpg");
  EXPECT_EQ((*three)[2].File, "C.jpg");
  EXPECT_EQ((*three)[0].LargeUrl,
            std::string(PhotoService::RenditionPrefix) + "thumb/a/ab/A.jpg/960px-A.jpg");

  // A place looked up without result gives an empty list, whereas one never looked up gives no
  // value. Callers need the difference to avoid repeating a fruitless search.
  service->PlacePhotosAsync(Place("Q2"), {});
  EXPECT_EQ(service->CachedPlacePhotos("Q2"), std::vector<PhotoRecord>{});
  EXPECT_EQ(service->CachedPlacePhotos("Q3"), std::nullopt);
  // An empty list lasts 30 days: one second before that it still holds, and at exactly 30 days it
  // is gone.
  clock_.Advance(std::chrono::hours(24 * 30) - std::chrono::seconds(1));
  EXPECT_TRUE(service->CachedPlacePhotos("Q2"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(service->CachedPlacePhotos("Q2"), std::nullopt);
  EXPECT_TRUE(service->CachedPlacePhotos("Q1"));  // a list with photos never expires
}

TEST_F(PhotoCacheTest, ANewPlaceListReplacesEveryKeyOfTheOldOne) {
  // Plants Q5@0 to Q5@3 as an old list of four. The new list has two photos, so keys 2 and 3 must
  // be deleted and not just 0 and 1 overwritten, or old photos would trail the new ones.
  std::string text = "{";
  for (int n = 0; n < 4; ++n) {
    text += "\"Q5@" + std::to_string(n) +
            R"(":{"photo":{"file":"Old.jpg"},"checked":"2024-06-01T12:00:00+00:00"},)";
  }
  text += R"("Q6@0":{"photo":null,"checked":"2024-06-01T12:00:00+00:00"}})";
  folder_.Write("index.json", text);  // the marker is missing, so the place is looked up again
  source_.AddInfo(Candidate("A.jpg"));
  source_.AddInfo(Candidate("B.jpg"));
  auto service = Make();
  service->PlacePhotosAsync(Place("Q5", {"A.jpg", "B.jpg"}), {});
  std::set<std::string> keys;
  for (const auto& [key, entry] : service->IndexCopy()) {
    // The @ belongs to the prefix; without it a place such as Q50 would match as well.
    if (key.starts_with("Q5@")) keys.insert(key);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"Q5@0", "Q5@1", "Q5@-1"}));
}

TEST_F(PhotoCacheTest, AKnownFileDeletedFromOutsideIsForgotten) {
  const std::string url = "https://upload.wikimedia.org/wikipedia/commons/a/ab/A.jpg";
  source_.AddDownload(url, Jpeg());
  auto service = Make();
  const PhotoRecord photo = Record("A.jpg", url);
  ASSERT_TRUE(service->FetchAsync(photo, {}));
  const auto path = service->CachedFile(photo);
  ASSERT_TRUE(path);
  // Deleted after the service has already reported the file as cached, so an answer from memory
  // alone would now be wrong.
  fs::remove(*path);
  EXPECT_EQ(service->CachedFile(photo), std::nullopt);
  EXPECT_FALSE(service->IsCached(photo));
  ASSERT_TRUE(service->FetchAsync(photo, {}));  // fetched again
  EXPECT_EQ(source_.CountCalls("download"), 2u);
}

}  // namespace
}  // namespace aislewing::pois
