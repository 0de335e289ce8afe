/*
 * Gathers the host's settings into one flat map and converts them on request. The constructor
 * writes the JSON file, then the environment, then the command line into values_, so a later
 * source overwrites an earlier one and that call order is the priority. The JSON file passes
 * through JsonFlattener, which turns parser events into colon-joined keys and is copied to the map
 * only after the whole document was accepted. Get looks up the raw text, and GetBool and GetInt32
 * hand it to the Convert functions, which throw ConfigurationError on text they can't read.
 * Nothing writes to values_ after construction.
 */
#include "host/Configuration.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <fstream>
#include <iterator>
#include <limits>

extern char** environ;

namespace aislewing::host {
namespace {

// Folds only A to Z, whatever the locale, so a byte outside ASCII equals only itself.
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal takes its length from `a` alone and would
// otherwise read past a shorter `b`.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

/// White space as the platform's text trimming knows it (Unicode white space).
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

/// Decodes the code point that starts at `at`; its byte length goes to `length` (1 for bytes
/// that are no valid UTF-8 start, which then count as no white space).
char32_t DecodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  // char may be signed, so the bytes are made unsigned before they are compared with 0x80 and
  // above.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  length = 1;
  if (first < 0x80) return first;
  // The lead byte tells the length of the sequence; a continuation byte (0x80 to 0xbf) can't start
  // one and gives 0.
  std::size_t count = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 0;
  if (count == 0 || at + count > text.size()) return 0xfffd;
  // Keeps the payload bits of the lead byte. For the bytes C2 A0 the count is 2 and the mask 0x1f,
  // which leaves 2; the loop then makes (2 << 6) | 0x20 = 0xa0, the no-break space.
  char32_t c = first & (0x7f >> count);
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  // Set only once every continuation byte was checked, so a broken sequence keeps length 1 and the
  // caller advances by a single byte.
  length = count;
  return c;
}

// Returns a view into `text`, which must outlive the result.
std::string_view TrimWhiteSpace(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && IsWhiteSpace(DecodeAt(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    // Walks back over at most three continuation bytes to find where the last code point starts,
    // as UTF-8 uses up to four bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    // The code point must end exactly at the end of the text. In a space followed by a stray 0x80
    // the walk lands on the space, whose length 1 leaves a byte over, so trimming stops.
    if (!IsWhiteSpace(DecodeAt(text, start, length)) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// Being noreturn, it lets the Convert functions end on a call to it without returning a value.
[[noreturn]] void ConversionFailed(std::string_view key, std::string_view value,
                                   std::string_view type) {
  throw ConfigurationError(fmt::format(
      "Failed to convert configuration value '{}' at '{}' to type '{}'.", value, key, type));
}

/// Flattens a JSON document into `Section:Key` values while it is parsed, so that numbers keep
/// their own text.
class JsonFlattener {
 public:
  // basic_parser requires these four limits of its handler; the largest value means that no size
  // is refused here.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::vector<std::pair<std::string, std::string>> Values;
  std::string Problem;  ///< set when the document parses but is not a settings object

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (frames_.empty() && rootSeen_) return Refuse("an object");
    if (!frames_.empty()) BeginValue();
    rootSeen_ = true;
    frames_.push_back({false, 0});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return EndContainer(); }

  bool on_array_begin(boost::system::error_code&) {
    if (frames_.empty()) return Refuse("an array");
    BeginValue();
    frames_.push_back({true, 0});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return EndContainer(); }

  // The parser may deliver a key in pieces. They collect in key_ until on_key brings the last one
  // and pushes the whole name on path_.
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s);
    path_.push_back(std::move(key_));
    key_.clear();
    return true;
  }

  // Strings and numbers may come in pieces too; text_ holds them until the closing event calls
  // Scalar.
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return Scalar("a string");
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  // The parsed number is ignored and its characters are kept, so 1.50 stays "1.50" instead of
  // being formatted anew.
  bool on_int64(std::int64_t, std::string_view s, boost::system::error_code&) {
    text_.append(s);
    return Scalar("a number");
  }
  bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code&) {
    text_.append(s);
    return Scalar("a number");
  }
  bool on_double(double, std::string_view s, boost::system::error_code&) {
    text_.append(s);
    return Scalar("a number");
  }
  bool on_bool(bool b, boost::system::error_code&) {
    text_ = b ? "True" : "False";
    return Scalar(b ? "true" : "false");
  }
  // text_ is empty between values, so null is stored as an empty string, which GetBool and
  // GetInt32 treat like a missing value.
  bool on_null(boost::system::error_code&) { return Scalar("null"); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    bool IsArray;
    // Counted for objects as well, but read only for arrays, where it is the next element's index.
    std::size_t Count;  ///< elements or members seen so far
  };

  // Returning false makes the parser stop; AddJsonFile then reports Problem.
  bool Refuse(std::string_view found) {
    Problem = fmt::format("its top level must be an object, not {}", found);
    return false;
  }

  // An array element has no name, so its index becomes the path segment. An object member's
  // segment was already pushed by on_key; either way EndValue pops exactly one.
  void BeginValue() {
    if (frames_.back().IsArray) path_.push_back(std::to_string(frames_.back().Count));
  }
  void EndValue() {
    // The root object has no path segment, so there is nothing to pop when it closes.
    if (frames_.empty()) return;
    path_.pop_back();
    ++frames_.back().Count;
  }

  bool Scalar(std::string_view kind) {
    if (frames_.empty()) return Refuse(kind);
    BeginValue();
    std::string key = Joined();
    for (const auto& [existing, value] : Values) {
      // Compares the joined keys, so {"Port": 1, "port": 2} is refused, and so is "A:B" beside an
      // "A" object that holds "B".
      if (EqualsIgnoringCase(existing, key)) {
        Problem = fmt::format("the key '{}' is given twice", key);
        return false;
      }
    }
    Values.emplace_back(std::move(key), std::move(text_));
    // A moved-from string has unspecified content; the next value appends to text_, so it must
    // start empty.
    text_.clear();
    EndValue();
    return true;
  }

  bool EndContainer() {
    // The container's own frame goes first, so that EndValue counts the container as one value of
    // its parent. An empty object or array leaves no entry in Values.
    frames_.pop_back();
    EndValue();
    return true;
  }

  std::string Joined() const {
    std::string key;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) key += ':';
      key += path_[i];
    }
    return key;
  }

  std::vector<Frame> frames_;
  // The segments from the root to the current value: with {"A": {"B": [5, 6]}} the 6 is reached as
  // A, B, 1 and stored as "A:B:1".
  std::vector<std::string> path_;
  std::string key_;
  std::string text_;
  bool rootSeen_ = false;
};

}  // namespace

// Uses the same folding as EqualsIgnoringCase, so the map and SameKey agree on which keys are
// equal.
bool Configuration::KeyLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return FoldAscii(x) < FoldAscii(y); });
}

Configuration::Configuration(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment,
                             const std::filesystem::path& programDir) {
  AddJsonFile(programDir / "appsettings.json");
  AddEnvironment(environment);
  AddCommandLine(args);
}

std::vector<std::string> Configuration::ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

void Configuration::AddJsonFile(const std::filesystem::path& file) {
  std::error_code ec;
  // An error while checking for the file also counts as no file.
  if (!std::filesystem::exists(file, ec)) return;  // the settings file is optional
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The iterators read the buffer directly and leave the stream's state alone, so this catches a
  // file that exists but couldn't be opened.
  if (!in && !in.eof()) {
    throw ConfigurationError(fmt::format("Couldn't read the settings file {}.", file.string()));
  }
  // The JSON parser accepts no UTF-8 byte order mark, so a leading one is removed.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  options.max_depth = 64;
  boost::json::basic_parser<JsonFlattener> parser(options);
  boost::system::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  // write_some stops after the first complete value; whatever follows it would otherwise go
  // unnoticed.
  if (!error && used != text.size()) error = boost::json::error::extra_data;
  if (error || !parser.done()) {
    const std::string reason =
        !parser.handler().Problem.empty() ? parser.handler().Problem : error.message();
    throw ConfigurationError(
        fmt::format("Could not parse the JSON file {}: {}.", file.string(), reason));
  }
  // Reached only when the whole document was accepted, so a bad file contributes no settings.
  for (auto& [key, value] : parser.handler().Values) values_[key] = std::move(value);
}

void Configuration::AddEnvironment(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    const std::size_t equals = entry.find('=');
    // Entries without '=' or with an empty name set nothing.
    if (equals == std::string::npos || equals == 0) continue;
    // "__" separates sections in variable names, as ":" does in keys.
    const std::string_view name(entry.data(), equals);
    std::string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
      // Pairs are taken from the left: "A__B" becomes "A:B" and "A___B" becomes "A:_B".
      if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
        key.push_back(':');
        ++i;
      } else {
        key.push_back(name[i]);
      }
    }
    // Splits at the first '=' only, so the value may contain more of them. If the key exists in
    // another letter case, its value is replaced and its first spelling stays.
    values_[key] = entry.substr(equals + 1);
  }
}

// The parts hold views into `args`, which must outlive them.
std::vector<Configuration::CommandLinePart> Configuration::SplitCommandLine(
    const std::vector<std::string>& args) {
  std::vector<CommandLinePart> parts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    CommandLinePart part{{}, {}, i, 1};
    std::size_t keyStart = 0;
    if (arg.starts_with("--")) {
      keyStart = 2;
    } else if (arg.starts_with("/")) {
      keyStart = 1;
    } else if (arg.starts_with("-")) {
      // Only the switch itself is skipped; a word after it is read as an argument of its own.
      parts.push_back(part);  // short switches need a switch table, and the bridge defines none
      continue;
    }
    const std::size_t equals = arg.find('=');
    if (equals == std::string_view::npos) {
      // A bare word is no setting, nor is a switch with nothing after it; a switch takes the
      // next word as its value, whatever that word looks like.
      if (keyStart != 0 && i + 1 < args.size()) {
        part.Key = arg.substr(keyStart);
        // Advancing i here keeps the value from being read again as a part: `--Port 5000` gives
        // one part with Count 2.
        part.Value = args[++i];
        part.Count = 2;
      }
    } else {
      part.Key = arg.substr(keyStart, equals - keyStart);
      part.Value = arg.substr(equals + 1);
    }
    parts.push_back(part);
  }
  return parts;
}

bool Configuration::SameKey(std::string_view a, std::string_view b) {
  return EqualsIgnoringCase(a, b);
}

void Configuration::AddCommandLine(const std::vector<std::string>& args) {
  for (const auto& part : SplitCommandLine(args)) {
    if (!part.Key.empty()) values_[std::string(part.Key)] = std::string(part.Value);
  }
}

std::optional<std::string> Configuration::Get(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool Configuration::GetBool(std::string_view key, bool defaultValue) const {
  const auto value = Get(key);
  if (!value || value->empty()) return defaultValue;
  return ConvertBool(key, *value);
}

std::optional<std::int32_t> Configuration::GetInt32(std::string_view key) const {
  const auto value = Get(key);
  if (!value || value->empty()) return std::nullopt;
  return ConvertInt32(key, *value);
}

std::vector<std::string> Configuration::GetChildren(std::string_view key) const {
  std::vector<std::pair<unsigned long long, std::string>> children;
  for (const auto& [name, value] : values_) {
    // The size check comes first; it guards the access to name[key.size()] and ensures that at
    // least one character follows the colon.
    if (name.size() <= key.size() + 1 || name[key.size()] != ':' ||
        !EqualsIgnoringCase(std::string_view(name).substr(0, key.size()), key)) {
      continue;
    }
    const std::string_view index = std::string_view(name).substr(key.size() + 1);
    // Nine digits fit the index type easily. A deeper key such as "Key:0:Name" fails the digit
    // test and is left out.
    if (index.size() > 9 ||
        !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    children.emplace_back(std::stoull(std::string(index)), value);
  }
  // The map orders keys as text, which puts "Key:10" before "Key:2", so the indexes are sorted as
  // numbers.
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  result.reserve(children.size());
  for (auto& child : children) result.push_back(std::move(child.second));
  return result;
}

bool Configuration::ConvertBool(std::string_view key, std::string_view value) {
  const std::string_view text = TrimWhiteSpace(value);
  if (EqualsIgnoringCase(text, "true")) return true;
  if (EqualsIgnoringCase(text, "false")) return false;
  ConversionFailed(key, value, "System.Boolean");
}

std::int32_t Configuration::ConvertInt32(std::string_view key, std::string_view value) {
  std::string_view text = TrimWhiteSpace(value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) ConversionFailed(key, value, "System.Int32");
  std::int64_t magnitude = 0;
  // One more than the largest value, 2147483648, since the negative range reaches that far.
  // Checking after every digit also keeps the 64-bit magnitude from overflowing.
  constexpr std::int64_t Limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (const char c : text) {
    if (c < '0' || c > '9') ConversionFailed(key, value, "System.Int32");
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > Limit) ConversionFailed(key, value, "System.Int32");
  }
  // 2147483648 is valid only with a minus sign.
  if (!negative && magnitude == Limit) ConversionFailed(key, value, "System.Int32");
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace aislewing::host
