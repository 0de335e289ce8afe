#include "registry/RegistryJson.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/FileDescriptor.hpp"
#include "common/JsonReader.hpp"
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
  FileDescriptor fd(
      static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how)));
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

namespace aislewing::registry {

namespace {

using boost::json::error_code;

/// Parser events of a registry file, walked once for its envelope and once more for its
/// entries. Only what the pass needs is built: the envelope's three scalar members, or one
/// element of the last "entries" array at a time; everything else is only walked over.
class EnvelopeWalker {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  /// `visit` empty: the envelope pass; else the entries pass over the `wanted`-th "entries".
  EnvelopeWalker(RegistryEnvelope& envelope, std::size_t wanted,
                 const std::function<void(JsonValue&, std::size_t)>* visit)
      : envelope_(envelope), wanted_(wanted), visit_(visit) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return Begin(false); }
  bool on_object_begin(error_code&) { return Begin(true); }
  bool on_array_end(std::size_t n, error_code&) { return End(n); }
  bool on_object_end(std::size_t n, error_code&) { return End(n); }

  bool on_string_part(std::string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_key_part(std::string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_number_part(std::string_view s, error_code&) { return Part(s); }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    return Scalar([&] { return JsonValue(TakeText(s)); });
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    if (!frames_.empty()) {
      frames_.back().Key = TakeText(s);
    } else if (depth_ == 1) {
      key_ = TakeText(s);
    } else {
      text_.clear();
    }
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    return Scalar([&] { return JsonValue(b); });
  }
  bool on_null(error_code&) {
    return Scalar([&] { return JsonValue(nullptr); });
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  /// A container being built, while the entries pass builds an element.
  struct Frame {
    bool IsObject = false;
    JsonArray Items;
    JsonObject::Members Members;
    std::string Key;
  };

  static bool IsEnvelopeMember(std::string_view name) {
    return name == "schemaVersion" || name == "dataVersion" || name == "registry";
  }

  /// The value now starting is an element of the entries array this pass walks.
  bool AtWantedElement() const {
    return visit_ != nullptr && depth_ == 2 && inEntries_ && occurrence_ == wanted_;
  }

  void SetMember(JsonValue value) {
    auto& members = envelope_.Members;
    if (JsonValue* known = members.Find(key_)) {
      *known = std::move(value);
    } else {
      members.Add(key_, std::move(value));
    }
  }

  bool Begin(bool isObject) {
    if (!frames_.empty() || AtWantedElement()) {
      frames_.push_back({isObject, {}, {}, {}});
    } else if (depth_ == 0) {
      envelope_.IsObject = isObject;
    } else if (depth_ == 1 && envelope_.IsObject) {
      if (key_ == "entries") {
        ++occurrence_;
        inEntries_ = !isObject;
        if (visit_ == nullptr) envelope_.EntriesMembers = occurrence_;
      } else if (IsEnvelopeMember(key_) && visit_ == nullptr) {
        SetMember(isObject ? JsonValue(JsonObject()) : JsonValue(JsonArray()));
      }
    }
    ++depth_;
    return true;
  }

  bool End(std::size_t n) {
    --depth_;
    if (!frames_.empty()) {
      Frame frame = std::move(frames_.back());
      frames_.pop_back();
      JsonValue value = frame.IsObject ? JsonValue(JsonObject(std::move(frame.Members)))
                                       : JsonValue(std::move(frame.Items));
      Add(std::move(value));
    } else if (depth_ == 1 && inEntries_) {
      inEntries_ = false;
      if (visit_ == nullptr) {
        envelope_.HasEntries = true;
        envelope_.EntryCount = n;
      }
    } else if (depth_ == 1 && key_ == "entries" && visit_ == nullptr) {
      envelope_.HasEntries = false;  // an object
    }
    return true;
  }

  /// A finished value at the current place.
  void Add(JsonValue value) {
    if (frames_.empty()) {
      RegistryJson::CollapseRepeats(value);
      (*visit_)(value, position_++);
      return;
    }
    Frame& top = frames_.back();
    if (top.IsObject) {
      top.Members.push_back(JsonMember{std::move(top.Key), std::move(value)});
      top.Key.clear();
    } else {
      top.Items.push_back(std::move(value));
    }
  }

  template <typename Make>
  bool Scalar(Make&& make) {
    if (!frames_.empty() || AtWantedElement()) {
      Add(make());
    } else if (depth_ == 0) {
      envelope_.IsObject = false;
    } else if (depth_ == 1 && envelope_.IsObject && visit_ == nullptr) {
      if (key_ == "entries") {
        ++occurrence_;
        envelope_.EntriesMembers = occurrence_;
        envelope_.HasEntries = false;
      } else if (IsEnvelopeMember(key_)) {
        SetMember(make());
      }
    } else if (depth_ == 1 && key_ == "entries") {
      ++occurrence_;
    }
    text_.clear();
    return true;
  }

  bool Number(std::string_view last) {
    return Scalar([&] { return JsonValue(JsonNumber{TakeText(last)}); });
  }

  bool Part(std::string_view s) {
    text_.append(s);
    return true;
  }

  std::string TakeText(std::string_view last) {
    if (text_.empty()) return std::string(last);
    text_.append(last);
    std::string text = std::move(text_);
    text_.clear();
    return text;
  }

  RegistryEnvelope& envelope_;
  const std::size_t wanted_;
  const std::function<void(JsonValue&, std::size_t)>* visit_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string text_;
  int depth_ = 0;
  bool inEntries_ = false;
  std::size_t occurrence_ = 0;
  std::size_t position_ = 0;
};

void Walk(std::string_view text, RegistryEnvelope& envelope, std::size_t wanted,
          const std::function<void(JsonValue&, std::size_t)>* visit) {
  boost::json::parse_options options;
  options.max_depth = JsonReader::MaxDepth;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  options.allow_invalid_utf8 = false;
  boost::json::basic_parser<EnvelopeWalker> parser(options, envelope, wanted, visit);
  error_code ec;
  auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw JsonError("Invalid JSON at byte " + std::to_string(used) + ": " + ec.message() + ".");
  }
}

}  // namespace

RegistryEnvelope RegistryJson::ReadEnvelope(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  RegistryEnvelope envelope;
  try {
    Walk(text, envelope, 0, nullptr);
    return envelope;
  } catch (const JsonError&) {
    // As Parse: text with invalid UTF-8 is read with U+FFFD in its place.
    if (Text::IsValidUtf8(text)) throw;
  }
  text = Text::SanitizeUtf8(text);
  envelope = RegistryEnvelope();
  Walk(text, envelope, 0, nullptr);
  return envelope;
}

void RegistryJson::ForEachEntry(std::string_view text, const RegistryEnvelope& envelope,
                                const std::function<void(JsonValue&, std::size_t)>& visit) {
  if (!envelope.IsObject || !envelope.HasEntries) return;
  RegistryEnvelope unused;
  Walk(text, unused, envelope.EntriesMembers, &visit);
}

}  // namespace aislewing::registry
