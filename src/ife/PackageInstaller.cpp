#include "ife/PackageInstaller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/AtomicFile.hpp"
#include "common/FileDescriptor.hpp"
#include "common/FileTree.hpp"
#include "common/Json.hpp"
#include "common/Text.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/PackageManifest.hpp"
#include "registry/PackageTypes.hpp"
#include "registry/PackageVersion.hpp"
#include "registry/RegistryJson.hpp"

namespace aislewing::ife {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CopyChunkBytes = 81920;
constexpr std::string_view StagingFolder = "package-staging";
constexpr std::string_view UploadFile = "upload.zip";
/// In a job folder, while an installed package is being replaced.
constexpr std::string_view ReplaceNote = "replacing";
/// Bigger than any note the installer writes.
constexpr std::size_t MaxReplaceNoteBytes = 64 * 1024;
constexpr std::string_view ManifestName = registry::PackageManifest::FileName;
constexpr std::string_view NotInstalledHere =
    "Only packages installed in the data folder can be removed.";

/// A descriptor closed when it goes.
using Fd = FileDescriptor;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// The folder `name` inside `parent`, never through a link.
Fd OpenFolderAt(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno("Can't open the folder " + name);
  return Fd(fd);
}

/// The folder at a full path the bridge chose itself (the data folder and its fixed folders).
Fd OpenFolder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("Can't open the folder " + path.string());
  return Fd(fd);
}

/// Makes (or finds) the folder `name` inside `parent` and opens it without following a link.
Fd MakeFolderAt(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    ThrowErrno("Can't create the folder " + name);
  }
  return OpenFolderAt(parent, name);
}

/// 128 random bits as 32 lower-case hexadecimal digits.
std::string RandomName() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("No random bytes");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char Digits[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char byte : bytes) {
    name += Digits[byte >> 4];
    name += Digits[byte & 0xF];
  }
  return name;
}

void WriteAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Can't write " + what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string FullPath(const fs::path& path) {
  std::error_code error;
  fs::path full = fs::absolute(path, error);
  if (error) full = path;
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

/// `path` is `root` or lies below it, compared component by component.
bool IsWithin(const fs::path& path, const fs::path& root) {
  auto part = path.begin();
  for (auto rootPart = root.begin(); rootPart != root.end(); ++rootPart, ++part) {
    if (rootPart->empty() && std::next(rootPart) == root.end()) break;  // a trailing separator
    if (part == path.end() || *part != *rootPart) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  // Case mapping can change a text's length in bytes, so compare the prefix's own length of
  // code points by mapping both sides.
  if (text.size() < prefix.size()) {
    return Text::EqualsOrdinalIgnoreCase(text, prefix) && text.size() == prefix.size();
  }
  return Text::EqualsOrdinalIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         Text::EqualsOrdinalIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

/// Only these files of a package are unpacked.
bool IsAllowedFile(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto extension = leaf.substr(dot);
  return Text::EqualsOrdinalIgnoreCase(extension, ".json") ||
         Text::EqualsOrdinalIgnoreCase(extension, ".md") ||
         Text::EqualsOrdinalIgnoreCase(extension, ".txt");
}

/// A name that would land outside its package folder: empty, rooted, with a drive or stream
/// colon, or with an empty, "." or ".." part.
bool IsUnsafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find(':') != std::string_view::npos) {
    return true;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

/// How many folders a normalised entry name puts its file (or folder) in.
std::size_t FolderDepth(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  return static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
}

std::uint64_t Little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

/// One record of the archive's central directory, as its bytes stand.
struct CentralRecord {
  std::uint64_t Index = 0;
  std::string_view Name;
  std::uint64_t Flags = 0;
  /// Where the entry's local header starts; 0xFFFFFFFF when a ZIP64 field holds it.
  std::uint64_t LocalOffset = 0;
};

/// Calls `visit` for each central-directory record of `zip` in order, read from the archive's
/// own bytes (libzip gives names out changed, or refuses the archive whole).
template <typename Visit>
void ForEachCentralRecord(std::string_view zip, Visit&& visit) {
  constexpr std::size_t EndSize = 22;
  if (zip.size() < EndSize) return;
  const std::size_t lowest = zip.size() > EndSize + 0xFFFF ? zip.size() - EndSize - 0xFFFF : 0;
  std::size_t end = zip.size() - EndSize;
  while (Little(zip, end, 4) != 0x06054b50) {
    if (end == lowest) return;
    --end;
  }
  std::uint64_t offset = Little(zip, end + 16, 4);
  if (offset == 0xFFFFFFFF && end >= 20 && Little(zip, end - 20, 4) == 0x07064b50) {
    const auto record = Little(zip, end - 12, 8);
    if (record > zip.size() || zip.size() - record < 56 || Little(zip, record, 4) != 0x06064b50) {
      return;
    }
    offset = Little(zip, record + 48, 8);
  }
  std::uint64_t index = 0;
  for (auto at = offset;
       at <= zip.size() && zip.size() - at >= 46 && Little(zip, at, 4) == 0x02014b50; ++index) {
    const auto nameLength = Little(zip, at + 28, 2);
    if (zip.size() - at - 46 < nameLength) break;
    visit(CentralRecord{index, zip.substr(at + 46, nameLength), Little(zip, at + 8, 2),
                        Little(zip, at + 42, 4)});
    at += 46 + nameLength + Little(zip, at + 30, 2) + Little(zip, at + 32, 2);
  }
}

/// The central-directory positions of entries whose stored name holds a NUL byte. libzip hands
/// names out as C strings with each NUL turned into a space, so only the archive's own bytes can
/// tell such a name from an innocent one.
std::vector<std::uint64_t> NamesHoldingNul(std::string_view zip) {
  std::vector<std::uint64_t> found;
  ForEachCentralRecord(zip, [&](const CentralRecord& record) {
    if (record.Name.find('\0') != std::string_view::npos) found.push_back(record.Index);
  });
  return found;
}

/// What makes libzip refuse an archive whose directory reads well otherwise, in words: a name
/// twice, a name marked as UTF-8 that isn't, or a local header naming its entry differently
/// from the directory. None when it is none of these.
std::optional<std::string> NameProblem(std::string_view zip) {
  constexpr std::uint64_t Utf8Flag = 1u << 11;
  std::optional<std::string> problem;
  std::unordered_set<std::string_view> seen;
  ForEachCentralRecord(zip, [&](const CentralRecord& record) {
    if (problem) return;
    const std::string shown = Text::SanitizeUtf8(record.Name);
    if ((record.Flags & Utf8Flag) != 0 && !Text::IsValidUtf8(record.Name)) {
      problem = "the file name " + shown + " is marked as UTF-8 but isn't valid UTF-8.";
      return;
    }
    if (!seen.insert(record.Name).second) {
      problem = "the zip has more than one file named " + shown + ".";
      return;
    }
    const auto local = record.LocalOffset;
    if (local != 0xFFFFFFFF && local <= zip.size() && zip.size() - local >= 30 &&
        Little(zip, local, 4) == 0x04034b50) {
      const auto length = Little(zip, local + 26, 2);
      if (zip.size() - local - 30 >= length) {
        const auto localName = zip.substr(local + 30, length);
        if (localName != record.Name) {
          problem = "the zip's directory names a file " + shown + " but its own header names it " +
                    Text::SanitizeUtf8(localName) + ".";
        }
      }
    }
  });
  return problem;
}

bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

/// Zip data that can't be unpacked as it claims: CRC or size mismatch, truncation, encryption,
/// an unknown method.
class DamagedZip : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An open archive, discarded when it goes.
class Archive {
 public:
  explicit Archive(zip_t* zip) : zip_(zip) {}
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() { zip_discard(zip_); }
  zip_t* Get() const { return zip_; }

 private:
  zip_t* zip_;
};

/// A file entry kept for unpacking.
struct Entry {
  std::string Name;
  zip_uint64_t Index = 0;
  /// The uncompressed size its headers state.
  zip_uint64_t Size = 0;
  /// How it is compressed, and the CRC of its content, as the headers state them.
  zip_uint16_t Method = ZIP_CM_STORE;
  zip_uint32_t Crc = 0;
  bool HasCrc = false;
};

/// The piece size entries are read and inflated in.
constexpr std::size_t InflateChunkBytes = 65536;

/// The text libzip gives its own error `code` (with zlib's `detail`, for a zlib error).
std::string ZipErrorText(int code, int detail = 0) {
  zip_error_t error;
  if (detail == 0) {
    zip_error_init_with_code(&error, code);
  } else {
    zip_error_init(&error);
    zip_error_set(&error, code, detail);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

/// Reads the entries of one install, counting their bytes as they come: an entry that yields more
/// or less than its stated size, whose CRC differs, or that libzip refuses, is damaged.
///
/// Stored and deflated entries (what package zips hold) are taken from libzip as they lie in the
/// archive and inflated here with one inflate state, reset between entries. libzip would set up
/// and free a state of its own for each entry; at thousands of entries that churn made the heap
/// shrink and grow again for every file (freshly faulted, zeroed pages each time). Other methods
/// libzip knows are left to libzip.
class Unpacker {
 public:
  Unpacker() = default;
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  ~Unpacker() {
    if (inflating_) inflateEnd(&stream_);
  }

  template <typename Sink>
  void Read(zip_t* zip, const Entry& entry, Sink&& sink) {
    const bool ours =
        entry.HasCrc && (entry.Method == ZIP_CM_STORE || entry.Method == ZIP_CM_DEFLATE);
    zip_file_t* file = zip_fopen_index(zip, entry.Index, ours ? ZIP_FL_COMPRESSED : 0);
    if (file == nullptr) throw DamagedZip(entry.Name + ": " + zip_strerror(zip));
    total_ = 0;
    crc_ = static_cast<zip_uint32_t>(crc32_z(0, nullptr, 0));
    try {
      if (ours && entry.Method == ZIP_CM_DEFLATE) {
        InflateFrom(file, entry, sink);
      } else {
        // Stored bytes, or what libzip itself unpacked and checked.
        while (const auto got = Fetch(file, entry)) Take(entry, input_.data(), got, sink);
      }
    } catch (...) {
      zip_fclose(file);
      throw;
    }
    const int closed = zip_fclose(file);
    if (closed != 0) throw DamagedZip(entry.Name + ": " + ZipErrorText(closed));
    // As libzip checks a whole entry: the CRC first, then the length (a stored entry's length
    // libzip itself finds inconsistent).
    if (ours && crc_ != entry.Crc) throw DamagedZip(entry.Name + ": " + ZipErrorText(ZIP_ER_CRC));
    if (total_ == entry.Size) return;
    if (ours && entry.Method == ZIP_CM_STORE) {
      throw DamagedZip(entry.Name + ": " + ZipErrorText(ZIP_ER_INCONS));
    }
    throw DamagedZip(entry.Name + ": it is shorter than its stated size");
  }

 private:
  /// The next piece of the entry's bytes as the archive holds them into `input_`; 0 at its end.
  std::size_t Fetch(zip_file_t* file, const Entry& entry) {
    input_.resize(InflateChunkBytes);
    const auto got = zip_fread(file, input_.data(), input_.size());
    if (got < 0) throw DamagedZip(entry.Name + ": " + zip_file_strerror(file));
    return static_cast<std::size_t>(got);
  }

  /// Counts and checks a piece of the entry's content, then hands it on.
  template <typename Sink>
  void Take(const Entry& entry, const char* bytes, std::size_t size, Sink& sink) {
    if (size == 0) return;
    total_ += size;
    if (total_ > entry.Size) {
      throw DamagedZip(entry.Name + ": it unpacks to more than its stated size");
    }
    crc_ = static_cast<zip_uint32_t>(
        crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes), static_cast<z_size_t>(size)));
    sink(std::string_view(bytes, size));
  }

  template <typename Sink>
  void InflateFrom(zip_file_t* file, const Entry& entry, Sink& sink) {
    if (!inflating_) {
      stream_ = z_stream{};
      const int ready = inflateInit2(&stream_, -MAX_WBITS);
      if (ready != Z_OK) throw DamagedZip(entry.Name + ": " + ZipErrorText(ZIP_ER_ZLIB, ready));
      inflating_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
      throw DamagedZip(entry.Name + ": " + ZipErrorText(ZIP_ER_ZLIB, Z_STREAM_ERROR));
    }
    output_.resize(InflateChunkBytes);
    stream_.avail_in = 0;
    bool inputEnded = false;
    while (true) {
      if (stream_.avail_in == 0 && !inputEnded) {
        const auto got = Fetch(file, entry);
        inputEnded = got == 0;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
      stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
      stream_.avail_out = static_cast<uInt>(output_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      Take(entry, output_.data(), output_.size() - stream_.avail_out, sink);
      if (status == Z_STREAM_END) return;
      if (status == Z_OK) continue;
      // No progress: more input is needed. A stream cut short ends with what it gave, as
      // libzip's own reading does; the CRC and length checks then judge it.
      if (status == Z_BUF_ERROR && stream_.avail_in == 0) {
        if (inputEnded) return;
        continue;
      }
      throw DamagedZip(entry.Name + ": " + ZipErrorText(ZIP_ER_ZLIB, status));
    }
  }

  std::vector<char> input_;
  std::vector<char> output_;
  z_stream stream_{};
  bool inflating_ = false;
  zip_uint64_t total_ = 0;
  zip_uint32_t crc_ = 0;
};

/// Writes the unpacked files of a package on a thread of its own while the installing thread
/// inflates the next pieces: making and writing thousands of files costs about as much as
/// inflating them, so the two overlap instead of adding up.
///
/// Files are made from the package folder's descriptor, each folder part with `mkdirat` and the
/// file with `openat`, never following a link. The folder of the last file stays open: zips list
/// a folder's files together, so most files need no folder call of their own.
///
/// Threading: Begin, Open, Write, Close and Finish are called from the installing thread only.
/// Its jobs are gathered into batches of about BatchBytes (so that the threads meet once a batch,
/// not once a file) and carried out in the order they were handed in; at most MaxQueuedBytes wait.
/// An error the writer meets is thrown to the installing thread by its next hand-over once the
/// jobs before it are done, and no later job is carried out, so errors surface as a plain loop
/// would meet them.
class UnpackWriter {
 public:
  static constexpr std::size_t BatchBytes = 256 * 1024;
  static constexpr std::size_t MaxQueuedBytes = 2 * 1024 * 1024;

  UnpackWriter() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  UnpackWriter(const UnpackWriter&) = delete;
  UnpackWriter& operator=(const UnpackWriter&) = delete;

  /// Starts a package whose files go under `folder`, named by what follows the first
  /// `prefixLength` characters of their entry names. Waits for the last package's files first.
  void Begin(Fd folder, std::size_t prefixLength) {
    Finish();
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
    prefixLength_ = prefixLength;
    parent_ = Fd();
    parentPath_.clear();
  }

  /// Creates (or truncates) the file of `entry`, which must outlive the writer's work on it.
  void Open(const Entry& entry) { batch_.push_back({Step::Open, &entry, {}}); }

  /// Appends `piece` to the file opened last.
  void Write(std::string_view piece) {
    std::string bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(piece);
    batchBytes_ += bytes.size();
    batch_.push_back({Step::Write, nullptr, std::move(bytes)});
    if (batchBytes_ >= BatchBytes) HandOver();
  }

  void Close() { batch_.push_back({Step::Close, nullptr, {}}); }

  /// Waits until every job handed in is done; throws the writer's error when it met one.
  void Finish() {
    HandOver();
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queued_.empty() && !busy_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  enum class Step { Open, Write, Close };

  struct Job {
    Step Kind;
    const Entry* File;
    std::string Bytes;
  };

  /// Passes the gathered jobs to the writer, waiting while too much waits already.
  void HandOver() {
    if (batch_.empty()) return;
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return error_ || queuedBytes_ <= MaxQueuedBytes; });
    if (error_) {
      batch_.clear();
      drained_.wait(lock, [this] { return queued_.empty() && !busy_; });
      std::rethrow_exception(error_);
    }
    queuedBytes_ += batchBytes_;
    batchBytes_ = 0;
    const bool wake = queued_.empty();
    queued_.insert(queued_.end(), std::make_move_iterator(batch_.begin()),
                   std::make_move_iterator(batch_.end()));
    batch_.clear();
    if (spare_.empty()) spare_.swap(returned_);
    if (wake) work_.notify_one();
  }

  /// The writer thread: no exception leaves it; the first error is kept for the installing
  /// thread and the jobs after it are dropped.
  void Run(std::stop_token stop) {
    std::vector<Job> jobs;
    std::unique_lock lock(mutex_);
    // A writer stopped early (the install failed) drops what is left.
    while (work_.wait(lock, stop, [this] { return !queued_.empty(); }) && !stop.stop_requested()) {
      jobs.swap(queued_);
      busy_ = true;
      const bool skip = error_ != nullptr;
      lock.unlock();
      std::exception_ptr failure;
      std::size_t bytes = 0;
      for (auto& job : jobs) {
        bytes += job.Bytes.size();
        if (skip || failure) continue;
        try {
          Apply(job);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure) error_ = failure;
      queuedBytes_ -= bytes;
      for (auto& job : jobs) {
        if (job.Kind == Step::Write) returned_.push_back(std::move(job.Bytes));
      }
      jobs.clear();
      busy_ = false;
      // Every batch is told, whatever the installing thread waits for: after an error it waits
      // for the batches still queued to be dropped, and a wake-up it missed would hold it for good.
      drained_.notify_one();
    }
  }

  /// On the writer thread.
  void Apply(Job& job) {
    switch (job.Kind) {
      case Step::Open:
        OpenFile(*job.File);
        break;
      case Step::Write:
        WriteAll(file_.Get(), job.Bytes, current_->Name);
        break;
      case Step::Close:
        file_ = Fd();
        break;
    }
  }

  void OpenFile(const Entry& entry) {
    // The names were checked before anything is written, so each part is a plain name.
    const std::string_view rest = std::string_view(entry.Name).substr(prefixLength_);
    const auto lastSlash = rest.rfind('/');
    const std::string_view folderPath =
        lastSlash == std::string_view::npos ? std::string_view() : rest.substr(0, lastSlash + 1);
    if (folderPath.empty()) {
      parent_ = Fd();
      parentPath_.clear();
    } else if (parent_.Get() < 0 || folderPath != parentPath_) {
      Fd walked;
      int at = folder_.Get();
      std::size_t start = 0;
      for (auto slash = rest.find('/'); slash != std::string_view::npos;
           slash = rest.find('/', start)) {
        walked = MakeFolderAt(at, std::string(rest.substr(start, slash - start)));
        at = walked.Get();
        start = slash + 1;
      }
      parent_ = std::move(walked);
      parentPath_ = folderPath;
    }
    const int at = folderPath.empty() ? folder_.Get() : parent_.Get();
    const std::string leaf(lastSlash == std::string_view::npos ? rest : rest.substr(lastSlash + 1));
    file_ =
        Fd(::openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    current_ = &entry;
    if (file_.Get() < 0) ThrowErrno("Can't write " + entry.Name);
  }

  // The installing thread's own: jobs not handed over yet, and piece buffers to fill.
  std::vector<Job> batch_;
  std::size_t batchBytes_ = 0;
  std::vector<std::string> spare_;

  std::mutex mutex_;
  /// Jobs were handed over (or the writer is to stop).
  std::condition_variable_any work_;
  /// A batch was done, while the installing thread waits for room or for the end.
  std::condition_variable_any drained_;
  std::vector<Job> queued_;
  /// Piece buffers the writer is done with, for the installing thread to fill again.
  std::vector<std::string> returned_;
  std::size_t queuedBytes_ = 0;
  bool busy_ = false;
  std::exception_ptr error_;

  // The writer thread's own while it works; set by Begin while it is idle.
  Fd folder_;
  std::size_t prefixLength_ = 0;
  Fd parent_;
  std::string parentPath_;
  Fd file_;
  const Entry* current_ = nullptr;

  // Last, so that it stops and joins before the members above go.
  std::jthread thread_;
};

/// Notes in a package folder just made when it was made, for file systems that keep no birth
/// time of their own: the catalog orders installed packages by it.
void RecordInstallTime(int folder) {
  const std::string name(registry::PackageCatalog::InstallTimeFile);
  Fd file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowErrno("Can't create " + name);
  WriteAll(file.Get(), registry::PackageCatalog::InstallTimeText(std::chrono::system_clock::now()),
           name);
  file.Close("Can't write " + name);
}

/// Unix mode bits of an entry made on Unix; none when the zip doesn't say.
std::optional<std::uint32_t> UnixMode(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) {
    return std::nullopt;
  }
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  return attributes >> 16;
}

/// A link, device, pipe or folder by its Unix mode: passed over like a folder.
bool IsSpecialFile(std::optional<std::uint32_t> mode) {
  if (!mode) return false;
  const auto type = *mode & S_IFMT;
  return type != 0 && type != S_IFREG;
}

std::string Plural(std::size_t n) {
  return n == 1 ? "" : "s";
}

std::string SummaryMessage(const std::vector<InstalledPackage>& installed, std::size_t skipped) {
  std::vector<std::string> parts;
  const std::pair<std::string_view, std::string_view> actions[] = {
      {"installed", "Installed"}, {"updated", "Updated"}, {"reinstalled", "Reinstalled"}};
  for (const auto& [action, label] : actions) {
    const auto n = static_cast<std::size_t>(std::count_if(
        installed.begin(), installed.end(),
        [wanted = action](const InstalledPackage& package) { return package.Action == wanted; }));
    if (n == 0) continue;
    const std::string shown = parts.empty() ? std::string(label) : Text::ToLowerInvariant(label);
    parts.push_back(shown + " " + std::to_string(n) + " package" + Plural(n));
  }
  if (skipped > 0) {
    if (!parts.empty()) {
      parts.push_back("skipped " + std::to_string(skipped));
    } else {
      parts.push_back("Nothing installed: " + std::to_string(skipped) + " package" +
                      Plural(skipped) + " skipped");
    }
  }
  if (parts.empty()) return "Nothing installed.";
  std::string message;
  for (const auto& part : parts) message += (message.empty() ? "" : ", ") + part;
  return message + ".";
}

PackageInstallResult Failure(std::string message) {
  return {false, std::move(message), {}, {}};
}

/// A package that passed the checks and waits in the job's "packs" folder.
struct Staged {
  registry::PackageManifest Manifest;
  /// What the install calls it: the manifest's name, else the folder or "The zip's package".
  std::string Shown;
  std::string Id;
  std::string Version;
  /// The folder's name in "packs" (the id).
  std::string Folder;
  std::optional<std::string> ExistingDir;
  std::string Action;
};

/// An installed package's folder split into its canonical parent (inside the installed folder)
/// and its last component, which is never followed.
struct PlacedFolder {
  fs::path Parent;
  std::string Leaf;
};

std::optional<PlacedFolder> PlaceInside(const std::string& path, const fs::path& installedDir) {
  const fs::path full(path);
  if (!full.has_filename()) return std::nullopt;
  std::error_code error;
  const auto parent = fs::canonical(full.parent_path(), error);
  if (error) return std::nullopt;
  const auto root = fs::canonical(installedDir, error);
  if (error || !IsWithin(parent, root)) return std::nullopt;
  return PlacedFolder{parent, full.filename().string()};
}

/// The note a job keeps while it replaces an installed package: where the package lies, and the
/// names of the old copy in the job's "old" folder and of the new one in its "packs" folder.
/// Written as four texts each ended by a NUL byte, which no path or name holds.
struct ReplaceRecord {
  fs::path Parent;
  std::string Leaf;
  std::string Old;
  std::string New;

  std::string ToText() const {
    std::string text;
    for (const std::string& part : {Parent.string(), Leaf, Old, New}) {
      text += part;
      text += '\0';
    }
    return text;
  }

  /// None for a note that isn't four texts, or whose names aren't plain names.
  static std::optional<ReplaceRecord> FromText(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
      const auto end = text.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      parts.emplace_back(text.substr(0, end));
      text.remove_prefix(end + 1);
    }
    if (parts.size() != 4) return std::nullopt;
    for (std::size_t i = 1; i < 4; ++i) {
      if (parts[i].empty() || parts[i] == "." || parts[i] == ".." ||
          parts[i].find('/') != std::string::npos) {
        return std::nullopt;
      }
    }
    return ReplaceRecord{parts[0], parts[1], parts[2], parts[3]};
  }
};

/// Moves a staged package into the installed folder. A replaced package keeps its folder name and
/// modification time; a new one gets the first free name of its id, id-2, id-3, …. Either way the
/// folder is the one made for this install, so its install time is now.
void MoveIntoPlace(const Staged& package, int packs, int job, const fs::path& jobPath,
                   const fs::path& installedDir, const std::function<void()>& betweenMoves) {
  fs::create_directories(installedDir);
  if (package.ExistingDir) {
    if (const auto place = PlaceInside(*package.ExistingDir, installedDir)) {
      Fd parent = OpenFolder(place->Parent);
      const char* leaf = place->Leaf.c_str();
      struct stat info {};
      if (::fstatat(parent.Get(), leaf, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        Fd old = MakeFolderAt(job, "old");
        const std::string oldName = RandomName();
        // Noted first, so that a bridge stopped between the two moves finds the package whole
        // at its next start (see RecoverStaging).
        WriteFileAtomically(
            jobPath / ReplaceNote,
            ReplaceRecord{place->Parent, place->Leaf, oldName, package.Folder}.ToText());
        if (::renameat(parent.Get(), leaf, old.Get(), oldName.c_str()) != 0) {
          ThrowErrno("Can't move " + *package.ExistingDir + " aside");
        }
        if (betweenMoves) betweenMoves();
        if (::renameat2(packs, package.Folder.c_str(), parent.Get(), leaf, RENAME_NOREPLACE) != 0) {
          const int failure = errno;
          ::renameat(old.Get(), oldName.c_str(), parent.Get(), leaf);
          errno = failure;
          ThrowErrno("Can't move the package to " + *package.ExistingDir);
        }
        const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
        if (::utimensat(parent.Get(), leaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
          ThrowErrno("Can't set the time of " + *package.ExistingDir);
        }
        return;
      }
    }
  }
  Fd installed = OpenFolder(installedDir);
  std::string name = package.Folder;
  for (int n = 2;; ++n) {
    if (::renameat2(packs, package.Folder.c_str(), installed.Get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno != EEXIST) ThrowErrno("Can't move the package to " + name);
    name = package.Folder + "-" + std::to_string(n);
  }
  const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::utimensat(installed.Get(), name.c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno("Can't set the time of " + name);
  }
}

}  // namespace

PackageInstaller::Gate::Held PackageInstaller::Gate::Enter(std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  if (!free_.wait(lock, cancel, [this] { return !busy_; })) {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  }
  busy_ = true;
  return Held(*this);
}

void PackageInstaller::Gate::Leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  free_.notify_one();
}

PackageInstallResult PackageInstaller::TooLarge() {
  return Failure("The file is larger than " + std::to_string(MaxUploadBytes >> 20) + " MB.");
}

PackageInstaller::PackageInstaller(PackageService& packages, flight::BridgeSettingsStore& settings,
                                   Logger logger, Hooks hooks)
    : packages_(packages),
      settings_(settings),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {
  RecoverStaging();
}

void PackageInstaller::RecoverStaging() {
  const fs::path dataDir = settings_.DataDir();
  const fs::path stagingPath = dataDir / StagingFolder;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(stagingPath, error))) return;
  try {
    Fd data = OpenFolder(dataDir);
    Fd staging = OpenFolderAt(data.Get(), std::string(StagingFolder));
    std::vector<std::string> leftovers;
    for (fs::directory_iterator it(stagingPath, error), end; !error && it != end;
         it.increment(error)) {
      leftovers.push_back(it->path().filename().string());
    }
    for (const auto& name : leftovers) {
      try {
        FinishReplace(staging.Get(), name);
      } catch (const std::exception& failure) {
        logger_.Warn("Couldn't finish the interrupted install in {Dir}: {Message}",
                     (stagingPath / name).string(), std::string(failure.what()));
      }
      RemoveTreeAt(staging.Get(), name);
    }
    if (!leftovers.empty()) {
      logger_.Info("Cleared {Count} leftovers of stopped installs from {Dir}", leftovers.size(),
                   stagingPath.string());
    }
    if (::unlinkat(data.Get(), std::string(StagingFolder).c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
      ThrowErrno("Can't delete " + std::string(StagingFolder));
    }
  } catch (const std::exception& failure) {
    logger_.Warn("Couldn't clear {Dir}: {Message}", stagingPath.string(),
                 std::string(failure.what()));
  }
}

void PackageInstaller::FinishReplace(int staging, const std::string& jobName) {
  Fd job(::openat(staging, jobName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (job.Get() < 0) return;  // a stray file, or gone
  Fd noteFile(::openat(job.Get(), std::string(ReplaceNote).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (noteFile.Get() < 0) return;  // not replacing anything when it stopped
  struct stat info {};
  if (::fstat(noteFile.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > MaxReplaceNoteBytes) {
    return;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (::read(noteFile.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return;
  }
  const auto note = ReplaceRecord::FromText(text);
  if (!note) return;
  // Only a package folder inside the installed folder is ever put back.
  const auto place = PlaceInside((note->Parent / note->Leaf).string(), packages_.InstalledDir());
  if (!place || place->Parent != note->Parent || place->Leaf != note->Leaf) return;
  Fd parent = OpenFolder(place->Parent);
  if (::fstatat(parent.Get(), place->Leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Stopped between the two moves. The new copy had passed its test load: it goes in; without
  // it, the old one goes back.
  const std::string dir = (place->Parent / place->Leaf).string();
  const std::pair<const char*, const std::string*> sources[] = {{"packs", &note->New},
                                                                {"old", &note->Old}};
  for (const auto& [folder, name] : sources) {
    Fd from(::openat(job.Get(), folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.Get() < 0) continue;
    if (::fstatat(from.Get(), name->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      continue;
    }
    if (::renameat2(from.Get(), name->c_str(), parent.Get(), place->Leaf.c_str(),
                    RENAME_NOREPLACE) != 0) {
      ThrowErrno("Can't move the package to " + dir);
    }
    logger_.Warn(std::string_view(folder) == "packs"
                     ? "Finished replacing {Dir}, which a stopped install had left half done"
                     : "Put {Dir} back, which a stopped install had left half replaced",
                 dir);
    return;
  }
}

PackageInstallResult PackageInstaller::Install(std::string_view upload, std::stop_token cancel) {
  const std::string jobName = RandomName();
  const auto held = gate_.Enter(cancel);

  const fs::path dataDir = settings_.DataDir();
  auto clear = [&] {
    try {
      Fd data = OpenFolder(dataDir);
      Fd staging = OpenFolderAt(data.Get(), std::string(StagingFolder));
      RemoveTreeAt(staging.Get(), jobName);
      // Another job may still hold an entry (a bridge that stopped mid-install left it):
      // the staging folder goes only when it is empty.
      if (::unlinkat(data.Get(), std::string(StagingFolder).c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
        ThrowErrno("Can't delete " + std::string(StagingFolder));
      }
    } catch (const std::system_error& error) {
      logger_.Info("Couldn't clear {Dir}: {Message}", (dataDir / StagingFolder / jobName).string(),
                   std::string(error.what()));
    }
  };
  try {
    auto result = InstallLocked(upload, jobName, cancel);
    clear();
    return result;
  } catch (const std::system_error& error) {
    clear();
    if (error.code() == std::errc::operation_canceled) throw;
    logger_.Warn("Package install failed: {Message}", std::string(error.what()));
    return Failure("Couldn't install: " + std::string(error.what()));
  } catch (const DamagedZip& error) {
    clear();
    logger_.Warn("Package install failed: {Message}", std::string(error.what()));
    return Failure("Couldn't install: " + std::string(error.what()));
  } catch (...) {
    clear();
    throw;
  }
}

PackageInstallResult PackageInstaller::InstallLocked(std::string_view upload,
                                                     const std::string& jobName,
                                                     const std::stop_token& cancel) {
  const fs::path dataDir = settings_.DataDir();
  fs::create_directories(dataDir);
  Fd data = OpenFolder(dataDir);
  Fd staging = MakeFolderAt(data.Get(), std::string(StagingFolder));
  if (::mkdirat(staging.Get(), jobName.c_str(), 0700) != 0) ThrowErrno("Can't create " + jobName);
  Fd job = OpenFolderAt(staging.Get(), jobName);
  const std::string jobPath = FullPath(dataDir / StagingFolder / jobName);

  // The upload, copied as it is read; a copy that passes the limit stops before that chunk.
  {
    Fd file(::openat(job.Get(), std::string(UploadFile).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0) ThrowErrno("Can't create " + std::string(UploadFile));
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < upload.size(); at += CopyChunkBytes) {
      if (cancel.stop_requested()) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled));
      }
      const auto chunk = upload.substr(at, CopyChunkBytes);
      count += chunk.size();
      if (count > MaxUploadBytes) {
        return TooLarge();
      }
      WriteAll(file.Get(), chunk, std::string(UploadFile));
    }
  }

  // 1. Open it. An empty file is no zip (libzip would read it as an empty archive).
  // The archive is read from the bytes just written to upload.zip, which are still in memory:
  // reading the file back would only copy the same bytes again through the kernel, with a seek
  // for every entry.
  if (upload.empty()) return Failure("That file isn't a zip.");
  zip_error_t sourceError;
  zip_error_init(&sourceError);
  zip_source_t* source = zip_source_buffer_create(upload.data(), upload.size(), 0, &sourceError);
  zip_t* opened = source == nullptr
                      ? nullptr
                      : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &sourceError);
  const int openError = zip_error_code_zip(&sourceError);
  if (opened == nullptr) {
    if (source != nullptr) zip_source_free(source);
    if (openError == ZIP_ER_READ || openError == ZIP_ER_SEEK || openError == ZIP_ER_OPEN ||
        openError == ZIP_ER_MEMORY || openError == ZIP_ER_TELL) {
      std::string message = zip_error_strerror(&sourceError);
      zip_error_fini(&sourceError);
      throw std::system_error(std::make_error_code(std::errc::io_error), message);
    }
    zip_error_fini(&sourceError);
    if (const auto problem = NameProblem(upload)) return Failure("Couldn't install: " + *problem);
    return Failure("That file isn't a zip.");
  }
  zip_error_fini(&sourceError);
  Archive archive(opened);
  zip_t* zip = archive.Get();

  // 2. The entry count.
  const auto count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > MaxEntries) {
    return Failure("The zip has more than " + std::to_string(MaxEntries) + " files.");
  }

  // 3. The names, and the stated sizes against the unpacked limit.
  // Names holding NUL or another control character are unsafe too: a name must never pass as
  // another (shorter or changed) one.
  const auto withNul = NamesHoldingNul(upload);
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_GUESS, &stat) != 0 || stat.name == nullptr ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
      throw DamagedZip("entry " + std::to_string(index) + ": " + zip_strerror(zip));
    }
    std::string name = stat.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (FolderDepth(name) > MaxFolderDepth) {
      return Failure("Couldn't install: the zip nests a file more than " +
                     std::to_string(MaxFolderDepth) + " folders deep.");
    }
    if (name.ends_with('/') || IsSpecialFile(UnixMode(zip, index))) continue;
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (IsUnsafeName(name) || raw == nullptr || HasControlCharacter(raw) ||
        std::find(withNul.begin(), withNul.end(), index) != withNul.end()) {
      return Failure("The zip has a file outside its folders (" + Text::SanitizeUtf8(name) +
                     "); nothing installed.");
    }
    total += stat.size;
    if (total > MaxUnpackedBytes) {
      return Failure("The zip unpacks to more than " + std::to_string(MaxUnpackedBytes >> 20) +
                     " MB.");
    }
    entries.push_back(
        {std::move(name), index, stat.size, stat.comp_method, stat.crc,
         (stat.valid & ZIP_STAT_CRC) != 0 && (stat.valid & ZIP_STAT_COMP_METHOD) != 0});
  }

  // 4. The package folders: prefixes of the manifests, shortest first.
  std::vector<std::string> prefixes;
  for (const auto& entry : entries) {
    const auto slash = entry.Name.rfind('/');
    const auto leaf = slash == std::string::npos ? std::string_view(entry.Name)
                                                 : std::string_view(entry.Name).substr(slash + 1);
    if (Text::EqualsOrdinalIgnoreCase(leaf, ManifestName)) {
      prefixes.push_back(entry.Name.substr(0, entry.Name.size() - leaf.size()));
    }
  }
  std::sort(prefixes.begin(), prefixes.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return Text::CompareOrdinal(a, b) < 0;
  });
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  if (prefixes.empty()) {
    return Failure(
        "No Aislewing package in the zip: none of its folders has aislewing-package.json.");
  }

  // 5. A package folder inside another one is the outer package's business.
  auto withoutSlash = [](const std::string& prefix) {
    return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
  };
  std::vector<SkippedPackage> skipped;
  std::vector<std::string> taken;
  for (const auto& prefix : prefixes) {
    const auto outer = std::find_if(taken.begin(), taken.end(), [&](const std::string& t) {
      return StartsWithIgnoreCase(prefix, t);
    });
    if (outer == taken.end()) {
      taken.push_back(prefix);
      continue;
    }
    skipped.push_back({withoutSlash(prefix),
                       "it's inside another package's folder (" +
                           (outer->empty() ? std::string("the zip's top") : withoutSlash(*outer)) +
                           ")"});
  }

  // 6–7. Each package: read, check and unpack.
  const auto before = packages_.Catalog();
  std::vector<const registry::PackageInfo*> installedPackages;
  for (const auto& package : before->Packages) {
    if (package.Origin == "installed") installedPackages.push_back(&package);
  }
  std::vector<std::string> seenIds;
  std::vector<Staged> staged;
  Unpacker unpacker;
  UnpackWriter writer;
  Fd packs = MakeFolderAt(job.Get(), "packs");
  const std::string packsPath = jobPath + "/packs";
  for (const auto& prefix : taken) {
    std::string shown = prefix.empty() ? std::string("The zip's package") : withoutSlash(prefix);
    auto skip = [&](std::string reason) { skipped.push_back({shown, std::move(reason)}); };

    // The manifest checked here is the one the catalog reads: the package's only file of that
    // name in any letter case, unpacked under the exact name.
    std::vector<const Entry*> manifests;
    for (const auto& e : entries) {
      if (e.Name.size() == prefix.size() + ManifestName.size() &&
          StartsWithIgnoreCase(e.Name, prefix) && EndsWithIgnoreCase(e.Name, ManifestName)) {
        manifests.push_back(&e);
      }
    }
    if (manifests.size() > 1) {
      skip("it has more than one " + std::string(ManifestName) +
           ", with names that differ only in letter case");
      continue;
    }
    const Entry* manifestEntry = manifests.front();
    Entry manifestTarget = *manifestEntry;
    manifestTarget.Name = prefix + std::string(ManifestName);
    std::optional<registry::PackageManifest> manifest;
    try {
      if (manifestEntry->Size > registry::RegistryJson::ManifestMaxBytes) {
        throw std::runtime_error("The file is larger than " +
                                 std::to_string(registry::RegistryJson::ManifestMaxBytes) +
                                 " bytes.");
      }
      std::string text;
      unpacker.Read(zip, *manifestEntry, [&](std::string_view piece) { text.append(piece); });
      manifest = registry::PackageManifest::Parse(text);
    } catch (const std::exception& error) {
      skip("its " + std::string(ManifestName) + " can't be read (" + error.what() + ")");
      continue;
    }
    if (!manifest) {
      skip("its " + std::string(ManifestName) + " is empty");
      continue;
    }
    if (manifest->Name && !Text::IsNullOrWhiteSpace(*manifest->Name)) shown = *manifest->Name;
    const std::string type = manifest->Type.value_or("");
    if (type != "airline") {
      skip("it's a " + type + " package; only airline packages can be installed here");
      continue;
    }
    const std::string id = manifest->Id.value_or("");
    if (Text::IsNullOrWhiteSpace(id) || !registry::IsPackageId(id)) {
      skip("its ID '" + id + "' isn't lower-case letters, digits, dots and dashes");
      continue;
    }
    const auto version = registry::PackageVersion::TryParse(manifest->Version);
    if (!version) {
      skip("its version '" + manifest->Version.value_or("") + "' isn't major.minor.patch");
      continue;
    }
    if (std::any_of(seenIds.begin(), seenIds.end(), [&](const std::string& seen) {
          return Text::EqualsOrdinalIgnoreCase(seen, id);
        })) {
      skip("the zip has it twice");
      continue;
    }
    seenIds.push_back(id);

    const registry::PackageInfo* existing = nullptr;
    std::optional<registry::PackageVersion> existingVersion;
    for (const auto* package : installedPackages) {
      if (!Text::EqualsOrdinalIgnoreCase(package->Id, id)) continue;
      const auto readable = registry::PackageVersion::TryParse(package->Version);
      if (readable && (!existingVersion || readable->CompareTo(*existingVersion) > 0)) {
        existing = package;
        existingVersion = readable;
      }
    }
    std::string action = "installed";
    if (existing) {
      if (existingVersion->CompareTo(*version) > 0) {
        skip("version " + existing->Version + " is installed, newer than " + *manifest->Version);
        continue;
      }
      action = *existingVersion == *version ? "reinstalled" : "updated";
    }

    // j. Unpack: every allowed file under the prefix, written by the writer thread while the
    // next entries inflate. Its error comes first when both fail: it met an earlier file.
    Fd packageFolder = MakeFolderAt(packs.Get(), id);
    RecordInstallTime(packageFolder.Get());
    writer.Begin(std::move(packageFolder), prefix.size());
    try {
      for (const auto& entry : entries) {
        if (!StartsWithIgnoreCase(entry.Name, prefix) || !IsAllowedFile(entry.Name)) continue;
        writer.Open(&entry == manifestEntry ? manifestTarget : entry);
        unpacker.Read(zip, entry, [&](std::string_view piece) { writer.Write(piece); });
        writer.Close();
      }
      writer.Finish();
    } catch (...) {
      writer.Finish();
      throw;
    }
    std::string versionText = *manifest->Version;
    staged.push_back({std::move(*manifest), shown, id, std::move(versionText), id,
                      existing ? std::optional(existing->Path) : std::nullopt, action});
  }

  // 8. The test load: what is present, with the staged packages as one more root.
  const std::vector<registry::PackageRoot> roots{{packages_.ShippedDir(), "shipped"},
                                                 {packages_.InstalledDir(), "installed"},
                                                 {packsPath, "extra"}};
  const auto trial = registry::PackageCatalog::Load(roots, std::nullopt, packages_.BridgeVersion());

  // 9. Only what loads without an error of its own goes on.
  std::vector<const Staged*> verified;
  for (const auto& package : staged) {
    const std::string dir = packsPath + "/" + package.Folder;
    const auto found = std::find_if(trial->Packages.begin(), trial->Packages.end(),
                                    [&](const registry::PackageInfo& p) { return p.Path == dir; });
    const auto issue =
        std::find_if(trial->Issues.begin(), trial->Issues.end(), [&](const auto& candidate) {
          return candidate.Severity == "error" && candidate.Package &&
                 Text::EqualsOrdinalIgnoreCase(*candidate.Package, package.Id);
        });
    const bool loaded = found != trial->Packages.end() && found->Status == "loaded";
    if (loaded && issue == trial->Issues.end()) {
      verified.push_back(&package);
    } else if (loaded) {
      skipped.push_back(
          {package.Shown, (issue->File ? *issue->File + ": " : std::string()) + issue->Message});
    } else {
      skipped.push_back({package.Shown, found != trial->Packages.end() && !found->Problems.empty()
                                            ? found->Problems.front()
                                            : std::string("it doesn't load")});
    }
  }

  // 10–11. Into place, then one reload; no load runs while the folders change.
  std::vector<InstalledPackage> installed;
  if (!verified.empty()) {
    const fs::path installedDir = packages_.InstalledDir();
    packages_.ChangeThenLoad([&] {
      for (const auto* package : verified) {
        try {
          MoveIntoPlace(*package, packs.Get(), job.Get(), jobPath, installedDir,
                        hooks_.BetweenReplaceMoves);
          installed.push_back({package->Id, package->Shown, package->Version, package->Action});
        } catch (const std::system_error& error) {
          skipped.push_back(
              {package->Shown, "it couldn't be written (" + std::string(error.what()) + ")"});
        }
      }
      return !installed.empty();
    });
  }

  // 12–13.
  PackageInstallResult result{!installed.empty(), SummaryMessage(installed, skipped.size()),
                              std::move(installed), std::move(skipped)};
  logger_.Info("Package install: {Message}", result.Message);
  for (const auto& skip : result.Skipped) {
    logger_.Info("Package install skipped {What}: {Reason}", skip.What, skip.Reason);
  }
  return result;
}

ApiResult PackageInstaller::Remove(const std::optional<std::string>& path, std::stop_token cancel) {
  if (!path || Text::IsNullOrWhiteSpace(*path)) return {false, "Which package?"};
  const auto held = gate_.Enter(std::move(cancel));
  try {
    return RemoveLocked(*path);
  } catch (const std::system_error& error) {
    logger_.Warn("Removing {Path} failed: {Message}", *path, std::string(error.what()));
    return {false, "Couldn't remove it: " + std::string(error.what())};
  }
}

ApiResult PackageInstaller::RemoveLocked(const std::string& path) {
  // The folder must be an installed package's exactly, its canonical parent inside the
  // installed folder; the catalog's path is deleted, never the client's text, and its last
  // component is not followed (a linked package loses only its link).
  const std::string full = FullPath(path);
  const fs::path installedDir = packages_.InstalledDir();
  const auto catalog = packages_.Catalog();
  const auto package = std::find_if(
      catalog->Packages.begin(), catalog->Packages.end(),
      [&](const registry::PackageInfo& p) { return p.Origin == "installed" && p.Path == full; });
  if (package == catalog->Packages.end()) return {false, std::string(NotInstalledHere)};
  const auto place = PlaceInside(package->Path, installedDir);
  if (!place) return {false, std::string(NotInstalledHere)};

  packages_.ChangeThenLoad([&] {
    Fd parent = OpenFolder(place->Parent);
    RemoveTreeAt(parent.Get(), place->Leaf);
    // A package one level down leaves its emptied folder behind otherwise.
    std::error_code error;
    const auto root = fs::canonical(installedDir, error);
    if (!error && place->Parent != root && place->Parent.has_filename()) {
      Fd grandparent = OpenFolder(place->Parent.parent_path());
      if (::unlinkat(grandparent.Get(), place->Parent.filename().c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOTEMPTY && errno != EEXIST) {
        ThrowErrno("Can't delete " + place->Parent.string());
      }
    }
    logger_.Info("Removed package {Id} {Version} from {Dir}", package->Id, package->Version, full);
    return true;
  });
  return {true, "Removed " + package->Name + "."};
}

}  // namespace aislewing::ife
