#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/DateTimeOffset.hpp"
#include "common/Json.hpp"

namespace aislewing {

enum class JsonEscaping : std::uint8_t {
  /// Websocket messages and files: everything outside printable ASCII, and `"&'+<>\` and the
  /// backquote, as \uXXXX (upper-case hex); \b \t \n \f \r and \\ as short escapes.
  Strict,
  /// HTTP answers: only the quotation mark (\"), the backslash, controls, spaces other than
  /// U+0020, the line and paragraph separators, U+FEFF, private-use, surrogate and unassigned code
  /// points and everything beyond the Basic Multilingual Plane are escaped.
  Relaxed,
};

struct JsonWriteOptions {
  JsonEscaping Escaping = JsonEscaping::Strict;
  /// Two spaces per level, one member or element per line, `"name": value`; for the settings
  /// file only.
  bool Indented = false;
};

/// A value cannot be written: NaN or an infinity, an undefined free JSON value, or nesting deeper
/// than 64 levels. Callers that write whole documents (ToJson, AppendJson) leave no partial text.
class JsonWriteError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Appends JSON tokens to a caller's string, adding commas (and, indented, line breaks) itself.
/// It checks depth and numbers but not the token grammar: callers pair Start/End and give a
/// Name before each member value.
///
/// Threading: one writer per thread; the static helpers may be called from any thread.
class JsonWriter {
 public:
  static constexpr int MaxDepth = 64;
  /// Room that FormatDouble and FormatInt need.
  static constexpr std::size_t MaxDoubleChars = 32;

  explicit JsonWriter(std::string& out, JsonWriteOptions options = {})
      : out_(out), escaping_(options.Escaping), indented_(options.Indented) {}

  JsonEscaping Escaping() const { return escaping_; }

  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }

  /// A member name, escaped like any string.
  void Name(std::string_view name);
  /// A member name that needs no escaping (ASCII letters and digits), written as it is.
  void PlainName(std::string_view name);
  /// A member name that needs no escaping, prepared once as `,"name":`.
  void PreparedName(std::string_view prepared) {
    if (indented_) {
      PlainName(prepared.substr(2, prepared.size() - 4));
      return;
    }
    const std::size_t skip = needComma_ ? 0 : 1;
    out_.append(prepared.data() + skip, prepared.size() - skip);
    needComma_ = false;
  }

  void Null() {
    BeforeValue();
    out_.append("null", 4);
  }
  void Bool(bool value) {
    BeforeValue();
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void Int(std::int64_t value);
  /// Throws JsonWriteError for NaN and the infinities.
  void Double(double value);
  void String(std::string_view text);
  /// The wire form of a date-time, yyyy-MM-ddTHH:mm:ss[.fffffff]±hh:mm.
  void DateTime(const DateTimeOffset& value);
  /// A number exactly as given (the kept text of a free JSON number).
  void RawNumber(std::string_view text);
  /// A free JSON value, token by token; throws JsonUndefinedError for an undefined value.
  void Value(const JsonValue& value);

  /// The number form of the wire: the shortest text that reads back as the same value, plain
  /// unless the decimal exponent is out of range, then `1.5E-07` style. Returns the length.
  static std::size_t FormatDouble(double value, char* buffer);
  static std::size_t FormatInt(std::int64_t value, char* buffer);
  /// Appends `text` escaped (without quotes). Invalid UTF-8 becomes U+FFFD.
  static void AppendEscaped(std::string& out, std::string_view text, JsonEscaping escaping);

  /// A thread's reusable buffer for writing a whole document: the text grows in memory that is
  /// already there instead of being copied into ever larger fresh blocks, and the result is copied
  /// out once at its final size. A nested use on the same thread gets a buffer of its own.
  class Scratch {
   public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    /// Empty at the start.
    std::string& Text() { return *text_; }
    /// A copy of the text at its own size.
    std::string Copy() const { return std::string(*text_); }

   private:
    std::string* text_;
    bool threadBuffer_;
    std::string own_;
  };

 private:
  void Open(char bracket);
  void Close(char bracket);
  void BeforeValue() {
    if (indented_) {
      IndentedBeforeValue();
    } else if (needComma_) {
      out_.push_back(',');
    }
    needComma_ = true;
  }
  void IndentedBeforeValue();
  void NewLine();
  void WriteName(std::string_view name, bool escape);

  std::string& out_;
  JsonEscaping escaping_;
  bool indented_;
  bool needComma_ = false;
  bool afterName_ = false;
  int depth_ = 0;
};

}  // namespace aislewing
