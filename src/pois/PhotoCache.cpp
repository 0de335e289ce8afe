// The photo cache of the photo service: file names, the index file, downloads into the folder,
// housekeeping and the place lists.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/OutsideFile.hpp"
#include "common/Sha256.hpp"
#include "common/Text.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::pois {
namespace fs = std::filesystem;
namespace {

// Twenty-four hex digits keep 96 bits of the SHA-256. HasKey expects exactly this length, so after
// a change the files already in the folder are no longer recognised as photos.
constexpr std::size_t KeyDigits = 24;
constexpr std::string_view PoiSize = "500";
constexpr std::string_view ListSizeEnding = "-s.jpg";
constexpr std::string_view PhotoEnding = ".jpg";

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasKey(std::string_view name) {
  // The length test has to come first: it keeps name[KeyDigits] inside the text.
  return name.size() > KeyDigits && IsLowerHex(name.substr(0, KeyDigits)) &&
         name[KeyDigits] == '-';
}

bool IsListSizeName(std::string_view name) {
  return HasKey(name) && name.substr(KeyDigits) == ListSizeEnding;
}

timespec ToTimespec(const DateTimeOffset& time) {
  const std::int64_t ticks = time.UtcTicks() - DateTimeOffset::UnixEpochTicks;
  std::int64_t seconds = ticks / DateTimeOffset::TicksPerSecond;
  std::int64_t rest = ticks % DateTimeOffset::TicksPerSecond;
  // Division truncates toward zero, but tv_nsec must not be negative. One tick before 1970 gives
  // seconds 0 and rest -1, which becomes second -1 with the largest rest below a full second.
  if (rest < 0) {
    --seconds;
    rest += DateTimeOffset::TicksPerSecond;
  }
  // A tick is 100 ns, hence the factor.
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// A photo file of the cache as the trim sees it.
struct CacheFile {
  fs::path Path;
  std::uint64_t Size = 0;
  timespec Accessed{};
};

bool AccessedBefore(const CacheFile& a, const CacheFile& b) {
  if (a.Accessed.tv_sec != b.Accessed.tv_sec) return a.Accessed.tv_sec < b.Accessed.tv_sec;
  return a.Accessed.tv_nsec < b.Accessed.tv_nsec;
}

// Call this directly after the failed system call, because errno is read here and a call in
// between could overwrite it.
[[noreturn]] void ThrowErrno(const char* what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::string PhotoService::NameKey(std::string_view file) {
  return Sha256::Hex(file).substr(0, KeyDigits);
}

// Gives the size part of a cache file name. An address ending in "/500px-A.jpg" gives "l",
// "/960px-A.jpg" gives "960", and one without a numeric width, such as a full-size file, gives
// "o".
std::string PhotoService::SizeText(std::string_view largeUrl) {
  // The last segment of a rendition address starts with its width and "px-".
  const auto slash = largeUrl.rfind('/');
  if (slash == std::string_view::npos) return "o";
  const std::string_view segment = largeUrl.substr(slash + 1);
  const auto px = segment.find("px-");
  if (px == std::string_view::npos || !IsDigits(segment.substr(0, px))) return "o";
  const std::string_view width = segment.substr(0, px);
  return width == PoiSize ? "l" : std::string(width);
}

// Decides which files Trim counts and may delete: key, dash, then "l", "o" or digits, then ".jpg".
// The "-s.jpg" names don't pass, which is why RemoveListSize looks for them separately.
bool PhotoService::IsPhotoFileName(std::string_view name) {
  if (!HasKey(name) || !name.ends_with(PhotoEnding)) return false;
  // Covers key, dash and ending, so the unsigned subtraction below can't wrap around.
  if (name.size() < KeyDigits + 1 + PhotoEnding.size()) return false;
  const std::string_view size =
      name.substr(KeyDigits + 1, name.size() - KeyDigits - 1 - PhotoEnding.size());
  return size == "l" || size == "o" || IsDigits(size);
}

// Keys n = 0, 1, 2 and so on hold a place's photos in order; n = -1 is the marker that a list was
// stored. They share the index with the plain ids used for single photos.
std::string PhotoService::PlaceKey(std::string_view placeId, std::int32_t n) {
  return std::string(placeId) + "@" + std::to_string(n);
}

PhotoService::Index PhotoService::ParseIndex(std::string_view text) {
  // A JSON null parses to no index and counts as an empty one.
  auto parsed = FromJson<std::optional<Index>>(text);
  return parsed ? std::move(*parsed) : Index{};
}

PhotoService::Index PhotoService::LoadIndex() {
  const fs::path path = folder_ / IndexFileName;
  std::error_code error;
  // The link itself is examined, so a dangling link counts as present and goes on to the read
  // rather than passing for a first run.
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  try {
    return ParseIndex(ReadOutsideFile(path, MaxIndexBytes));
  } catch (const std::exception& e) {
    log_.Warn("Photo index unreadable, starting afresh: {Message}", std::string(e.what()));
    return {};
  }
}

void PhotoService::RemoveStaleTemporaries() {
  RemoveStaleTemporariesIn(folder_, [](std::string_view target) {
    return target == IndexFileName || IsPhotoFileName(target);
  });
}

// The name depends on the media file and the rendition's width, so places sharing a photo share
// one cache file while two widths of it stay apart. Hashes are kept in nameHashes_, so the caller
// must hold mutex_.
fs::path PhotoService::PathFor(const PhotoRecord& photo) {
  auto found = nameHashes_.find(photo.File);
  if (found == nameHashes_.end()) {
    found = nameHashes_.emplace(photo.File, NameKey(photo.File)).first;
  }
  return folder_ / (found->second + "-" + SizeText(photo.LargeUrl) + std::string(PhotoEnding));
}

// Only hits are remembered; a miss looks at the disk again next time. A remembered file that was
// deleted from outside still counts as present until Touch, Forget or Trim drops it. The caller
// must hold mutex_.
bool PhotoService::HasFile(const fs::path& path) {
  if (known_.contains(path.string())) return true;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  known_.insert(path.string());
  return true;
}

bool PhotoService::Touch(const fs::path& path) {
  // The first time is the access time, which Trim sorts by; UTIME_OMIT leaves the modification
  // time alone. Setting it here makes the order independent of whether the file system records
  // reads.
  const timespec times[2] = {ToTimespec(clock_.UtcNow()), timespec{0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return true;
  // The file has gone although known_ may still list it. Dropping it lets the next HasFile see the
  // miss, so the photo can be downloaded again.
  if (errno == ENOENT || errno == ENOTDIR) {
    known_.erase(path.string());
    return false;
  }
  return true;  // the file is there; only its use was not recorded
}

bool PhotoService::IsCached(const PhotoRecord& photo) {
  std::lock_guard lock(mutex_);
  return HasFile(PathFor(photo));
}

std::optional<fs::path> PhotoService::CachedFile(const PhotoRecord& photo) {
  std::lock_guard lock(mutex_);
  const fs::path path = PathFor(photo);
  // HasFile may answer from memory, so Touch also serves as the check that the file still exists.
  if (HasFile(path) && Touch(path)) return path;
  return std::nullopt;
}

void PhotoService::Forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // The next HasFile looks at the disk again.
  known_.erase(path.string());
}

void PhotoService::DownloadFileAsync(const PhotoRecord& photo, std::stop_token stop) {
  fs::path path;
  {
    // The lock covers only the check, not the download, so the index stays usable meanwhile. Two
    // callers may therefore fetch the same photo at once.
    std::lock_guard lock(mutex_);
    path = PathFor(photo);
    if (HasFile(path)) return;
  }
  const std::string bytes = source_.DownloadAsync(photo.LargeUrl, stop);
  // A JPEG starts with the bytes FF D8. Anything else, such as an error page, is refused before it
  // reaches the cache, and IsDeadDownload treats it as a lasting failure.
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    throw NotJpegError();
  }
  // A stop that arrives after the last byte still counts: nothing is written.
  if (stop.stop_requested()) {
    throw PoiSourceError(PacedError{PacedErrorKind::Cancelled, 0, "The download was cancelled"});
  }
  WriteFileAtomically(path, bytes);
  std::lock_guard lock(mutex_);
  known_.insert(path.string());
}

void PhotoService::SaveIndex() {
  // Held through the write, so two saves can't finish in the wrong order and leave older text on
  // disk. It is taken before mutex_, which is free during the write.
  std::lock_guard save(saveMutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return;
    text = ToJson(index_);
    // Cleared under the lock that covered the copy: a change made during the write sets it again
    // and goes out with the next save.
    dirty_ = false;
  }
  try {
    WriteFileAtomically(folder_ / IndexFileName, text);
  } catch (const std::exception& e) {
    {
      // Still unsaved: the next save tries again.
      std::lock_guard lock(mutex_);
      dirty_ = true;
    }
    log_.Warn("Photo index not saved: {Message}", std::string(e.what()));
  }
}

void PhotoService::RemoveListSize() {
  try {
    // Paths are gathered first, because it is unspecified whether a running directory iteration
    // notices removals.
    std::vector<fs::path> old;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.is_regular_file() && !entry.is_symlink() &&
          IsListSizeName(entry.path().filename().string())) {
        old.push_back(entry.path());
      }
    }
    for (const auto& path : old) fs::remove(path);
  } catch (const std::exception& e) {
    log_.Warn("Old list-size photos not removed: {Message}", std::string(e.what()));
  }
}

// Leaves the folder alone up to CacheLimitBytes. Beyond that it deletes the least recently used
// photos until the total is no more than TrimTargetBytes. Failures are logged and end the trim, so
// callers needn't handle them.
void PhotoService::Trim() {
  try {
    std::vector<CacheFile> files;
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (!IsPhotoFileName(entry.path().filename().string())) continue;
      struct stat info {};
      // Links aren't followed: a link with a photo's name fails the S_ISREG test and is neither
      // counted nor deleted.
      if (::lstat(entry.path().c_str(), &info) != 0) ThrowErrno("stat", entry.path());
      if (!S_ISREG(info.st_mode)) continue;
      files.push_back({entry.path(), static_cast<std::uint64_t>(info.st_size), info.st_atim});
      total += static_cast<std::uint64_t>(info.st_size);
    }
    if (total <= CacheLimitBytes) return;
    std::stable_sort(files.begin(), files.end(), AccessedBefore);
    for (const auto& file : files) {
      if (total <= TrimTargetBytes) break;
      fs::remove(file.Path);
      {
        std::lock_guard lock(mutex_);
        // Otherwise HasFile would go on reporting the deleted file and it would not be downloaded
        // again.
        known_.erase(file.Path.string());
      }
      total -= file.Size;
    }
  } catch (const std::exception& e) {
    log_.Warn("Photo cache not trimmed: {Message}", std::string(e.what()));
  }
}

std::optional<std::vector<PhotoRecord>> PhotoService::CachedPlacePhotos(std::string_view placeId) {
  std::lock_guard lock(mutex_);
  return PlacePhotosLocked(placeId);
}

// No value means the place must be looked up; an empty list means a recent lookup found nothing.
// The caller must hold mutex_.
std::optional<std::vector<PhotoRecord>> PhotoService::PlacePhotosLocked(
    std::string_view placeId) const {
  const PhotoIndexEntry* marker = index_.Find(PlaceKey(placeId, -1));
  if (marker == nullptr) return std::nullopt;
  std::vector<PhotoRecord> list;
  // Reading stops at the first gap, so it relies on StorePlace numbering the photos without holes.
  for (std::int32_t n = 0;; ++n) {
    const PhotoIndexEntry* entry = index_.Find(PlaceKey(placeId, n));
    if (entry == nullptr || !entry->Photo) break;
    list.push_back(*entry->Photo);
  }
  // Only an empty list expires; one with photos is kept whatever its age.
  if (list.empty() && !Fresh(marker->Checked)) return std::nullopt;
  return list;
}

void PhotoService::StorePlace(std::string_view placeId, const std::vector<PhotoRecord>& records) {
  // Removes the old list up to its first gap. Without this, storing 3 photos over 5 would leave
  // entries 3 and 4 to be read as part of the new list.
  for (std::int32_t n = 0; index_.Erase(PlaceKey(placeId, n)); ++n) {
  }
  const DateTimeOffset now = clock_.UtcNow();
  for (std::size_t j = 0; j < records.size(); ++j) {
    index_.InsertOrAssign(PlaceKey(placeId, static_cast<std::int32_t>(j)),
                          PhotoIndexEntry{records[j], now});
  }
  // Written for an empty list too, so that a fruitless lookup is remembered.
  index_.InsertOrAssign(PlaceKey(placeId, -1), PhotoIndexEntry{std::nullopt, now});
  dirty_ = true;
}

PhotoService::Index PhotoService::IndexCopy() const {
  std::lock_guard lock(mutex_);
  return index_;
}

}  // namespace aislewing::pois
