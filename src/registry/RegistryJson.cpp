#include "registry/RegistryJson.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/JsonReader.hpp"
#include "common/FileDescriptor.hpp"
#include "common/Text.hpp"

namespace aislewing::registry {

namespace {

[[noreturn]] void ThrowErrno(int error) {
  throw FileReadError(std::strerror(error));
}

bool HasRepeats(const JsonObject& object) {
  const auto& members = object.AllMembers();
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].Name == members[j].Name) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> names;
  names.reserve(members.size());
  for (const auto& member : members) {
    if (!names.insert(member.Name).second) return true;
  }
  return false;
}

void CollapseObject(JsonObject& object) {
  if (object.size() < 2 || !HasRepeats(object)) return;
  std::vector<JsonMember*> members;
  members.reserve(object.size());
  for (auto& member : object) members.push_back(&member);
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(members.size());
  std::vector<bool> drop(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto [found, isNew] = first.emplace(members[i]->Name, i);
    if (!isNew) {
      members[found->second]->Value = std::move(members[i]->Value);
      drop[i] = true;
    }
  }
  JsonObject::Members kept;
  kept.reserve(first.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(*members[i]));
  }
  object = JsonObject(std::move(kept));
}

/// The whole of a regular file open as `fd` and measured as `info`, at most `maxBytes`.
std::string ReadOpenFile(int fd, const struct stat& info, std::size_t maxBytes) {
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    throw FileReadError("The file is larger than " + std::to_string(maxBytes) + " bytes.");
  }
  std::string content;
  // One byte more than measured, so that the read that finds the end has room and a file that
  // did not grow is never given (and cleared) more room.
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // The file has grown since it was measured; read on up to the cap.
      if (content.size() > maxBytes) {
        throw FileReadError("The file is larger than " + std::to_string(maxBytes) + " bytes.");
      }
      content.resize(std::min(maxBytes + 1, content.size() + 65536));
    }
    const std::size_t wanted = content.size() - filled;
    const auto got = ::read(fd, content.data() + filled, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    // A regular file gives fewer bytes than asked only at its end: no read to find it.
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  content.resize(filled);
  if (content.size() > maxBytes) {
    throw FileReadError("The file is larger than " + std::to_string(maxBytes) + " bytes.");
  }
  return content;
}

}  // namespace

std::string RegistryJson::ReadFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) ThrowErrno(errno);
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) ThrowErrno(errno);
  if (!S_ISREG(info.st_mode)) throw FileReadError("It isn't a regular file.");
  return ReadOpenFile(fd.Get(), info, maxBytes);
}

int RegistryJson::OpenFolder(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::optional<std::string> RegistryJson::ReadFileBelow(int folder, const std::string& relative,
                                                      std::size_t maxBytes) {
  if (folder < 0) return std::nullopt;
  // The system resolves the path and every symlink on it, refusing any step outside the folder
  // (by "..", an absolute link or a /proc link): a file opened here lies inside it.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  FileDescriptor fd(static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how)));
  if (fd.Get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return ReadOpenFile(fd.Get(), info, maxBytes);
}

JsonValue RegistryJson::Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return JsonReader::Parse(text, JsonReadMode::Lenient);
  } catch (const JsonError&) {
    // The reader refuses invalid UTF-8; such text is read with U+FFFD in its place. Checking
    // only after a failure spares valid files a second pass.
    if (Text::IsValidUtf8(text)) throw;
  }
  return JsonReader::Parse(Text::SanitizeUtf8(text), JsonReadMode::Lenient);
}

void RegistryJson::CollapseRepeats(JsonValue& value) {
  if (value.IsObject()) {
    CollapseObject(value.AsObject());
    for (auto& member : value.AsObject()) CollapseRepeats(member.Value);
  } else if (value.IsArray()) {
    for (auto& item : value.AsArray()) CollapseRepeats(item);
  }
}

}  // namespace aislewing::registry
