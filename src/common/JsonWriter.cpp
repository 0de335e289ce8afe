/*
 * Appends JSON tokens and whole value trees to the caller's string, placing commas, line breaks
 * and escapes itself. Values pass through BeforeValue and names through WriteName; between them
 * they keep needComma_ and afterName_, which tell the next token whether a comma is due and, when
 * indented, whether it stays on the name's line. Strings go through AppendEscaped, which copies
 * plain runs whole and decodes other text one code point at a time. Open and Close move depth_, so
 * they have to be called in pairs. Scratch lends out one string per thread to build a document in.
 */
#include "common/JsonWriter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "common/NumberFormat.hpp"

namespace aislewing {

namespace detail {
// Both ends belong to the range, so a single code point has First equal to Last.
struct CodePointRange {
  char16_t First;
  char16_t Last;
};
/// Basic Multilingual Plane code points that the relaxed escaping writes as \u escapes; generated
/// from ICU by tools/GenerateUnassignedTable (detail/UnassignedTable.cpp).
std::span<const CodePointRange> RelaxedEscapeRanges();
}  // namespace detail

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// For each ASCII byte: true when the escaping writes it escaped.
constexpr std::array<bool, 128> MakeAsciiTable(std::string_view extra) {
  std::array<bool, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table[0x7F] = true;
  // The cast keeps a negative char from becoming a negative index. `extra` has to be ASCII, as a
  // larger byte falls outside the 128 entries.
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr auto StrictAscii = MakeAsciiTable("\"&'+<>\\`");
constexpr auto RelaxedAscii = MakeAsciiTable("\"\\");

// One bit per BMP code point that the relaxed escaping escapes, built once from the ranges.
class RelaxedEscapeSet {
 public:
  RelaxedEscapeSet() {
    for (auto range : detail::RelaxedEscapeRanges()) {
      // The counter is wider than char16_t because a 16-bit one would wrap to 0 after 0xFFFF and
      // never end the loop. As an example of the layout, U+2028 has its bit in word 0x80 (0x2028
      // >> 6) at position 40 (0x2028 & 63).
      for (std::uint32_t cp = range.First; cp <= range.Last; ++cp) {
        bits_[cp >> 6] |= std::uint64_t{1} << (cp & 63);
      }
    }
  }
  // Valid only below 0x10000: 1024 words of 64 bits hold exactly 65,536 code points. AppendEscaped
  // tests this before it asks.
  bool Contains(char32_t cp) const { return (bits_[cp >> 6] >> (cp & 63)) & 1; }

  static const RelaxedEscapeSet& Instance() {
    static const RelaxedEscapeSet set;
    return set;
  }

 private:
  std::array<std::uint64_t, 1024> bits_{};
};

struct Decoded {
  char32_t CodePoint;
  int Length;
};

// Decodes the sequence starting at a byte >= 0x80. An ill-formed sequence gives U+FFFD and
// consumes its maximal valid prefix (at least one byte), as Unicode recommends.
Decoded DecodeUtf8(const unsigned char* p, const unsigned char* end) {
  constexpr char32_t Replacement = 0xFFFD;
  const unsigned char b0 = p[0];
  const auto available = end - p;
  // Checks the bound before reading, so a sequence cut off by the end of the text counts as
  // ill-formed.
  auto continuation = [&](int i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return {Replacement, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would give a surrogate. E2 82 AC passes and yields 0x2000 | 0x80 | 0x2C = U+20AC.
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high)) return {Replacement, 1};
    if (!continuation(2)) return {Replacement, 2};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high)) return {Replacement, 1};
    if (!continuation(2)) return {Replacement, 2};
    if (!continuation(3)) return {Replacement, 3};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  // Stray continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up cannot start a sequence, so
  // decoding resumes at the very next byte.
  return {Replacement, 1};
}

// Writes the low 16 bits only; larger code points are split by AppendCodePointEscape first.
void AppendUnit(std::string& out, char32_t unit) {
  char escape[6] = {'\\',
                    'u',
                    HexDigits[(unit >> 12) & 0xF],
                    HexDigits[(unit >> 8) & 0xF],
                    HexDigits[(unit >> 4) & 0xF],
                    HexDigits[unit & 0xF]};
  out.append(escape, 6);
}

void AppendCodePointEscape(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    AppendUnit(out, 0xD800 + (cp >> 10));
    AppendUnit(out, 0xDC00 + (cp & 0x3FF));
  } else {
    AppendUnit(out, cp);
  }
}

// The letter of a two-character escape (\n), or 0 for a character written as \uXXXX.
char ShortEscape(unsigned char c, JsonEscaping escaping) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '\\':
      return '\\';
    case '"':
      return escaping == JsonEscaping::Relaxed ? '"' : 0;
    default:
      return 0;
  }
}

void AppendAsciiEscape(std::string& out, unsigned char c, JsonEscaping escaping) {
  if (const char letter = ShortEscape(c, escaping); letter != 0) {
    const char escape[2] = {'\\', letter};
    out.append(escape, 2);
    return;
  }
  AppendUnit(out, c);
}

// Expects cp to be at least 0x80, since there is no one-byte form here. U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else {
    if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

// Alternates between copying the longest run that needs no change and handling the one character
// that stopped it. Bytes from 0x80 up always stop a run, because they have to be decoded and
// checked before anything is written.
void JsonWriter::AppendEscaped(std::string& out, std::string_view text, JsonEscaping escaping) {
  const auto& ascii = escaping == JsonEscaping::Strict ? StrictAscii : RelaxedAscii;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p < 0x80 && !ascii[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      AppendAsciiEscape(out, *p, escaping);
      ++p;
      continue;
    }
    auto decoded = DecodeUtf8(p, end);
    p += decoded.Length;
    // Strict mode escapes every non-ASCII code point. Relaxed mode encodes the decoded value anew
    // instead of copying the input bytes, so an ill-formed sequence comes out as U+FFFD and not as
    // it was.
    if (escaping == JsonEscaping::Relaxed && decoded.CodePoint < 0x10000 &&
        !RelaxedEscapeSet::Instance().Contains(decoded.CodePoint)) {
      AppendUtf8(out, decoded.CodePoint);
    } else {
      AppendCodePointEscape(out, decoded.CodePoint);
    }
  }
}

// The longest result, the smallest 64-bit integer, takes 20 characters, so to_chars cannot run out
// of room. No terminating zero is written.
std::size_t JsonWriter::FormatInt(std::int64_t value, char* buffer) {
  return static_cast<std::size_t>(std::to_chars(buffer, buffer + MaxDoubleChars, value).ptr -
                                  buffer);
}

std::size_t JsonWriter::FormatDouble(double value, char* buffer) {
  static_assert(MaxDoubleChars >= MaxShortestNumberChars);
  if (!std::isfinite(value)) {
    throw JsonWriteError(std::isnan(value) ? "NaN cannot be written as JSON."
                                           : "Infinity cannot be written as JSON.");
  }
  return static_cast<std::size_t>(WriteShortestNumber(value, buffer) - buffer);
}

namespace {

// InUse is true while a Scratch on this thread holds Text.
struct ScratchBuffer {
  std::string Text;
  bool InUse = false;
};

ScratchBuffer& ThreadScratch() {
  thread_local ScratchBuffer buffer;
  return buffer;
}

// A thread keeps at most this much room between documents; a larger one is given back.
constexpr std::size_t MaxKeptScratch = std::size_t{4} << 20;

}  // namespace

// Claims the thread's string if it is free. A nested Scratch falls back to own_, so it cannot
// clear the text the outer one is still building.
JsonWriter::Scratch::Scratch() {
  auto& buffer = ThreadScratch();
  threadBuffer_ = !buffer.InUse;
  if (!threadBuffer_) {
    text_ = &own_;
    return;
  }
  buffer.InUse = true;
  buffer.Text.clear();
  text_ = &buffer.Text;
}

// Looks up the buffer of the running thread, so a Scratch has to end on the thread that created
// it. The text itself stays until the next claim clears it.
JsonWriter::Scratch::~Scratch() {
  if (!threadBuffer_) return;
  auto& buffer = ThreadScratch();
  if (buffer.Text.capacity() > MaxKeptScratch) std::string().swap(buffer.Text);
  buffer.InUse = false;
}

void JsonWriter::Name(std::string_view name) {
  WriteName(name, true);
}

void JsonWriter::PlainName(std::string_view name) {
  WriteName(name, false);
}

// Clearing needComma_ at the end keeps a comma from appearing between the name and its value.
void JsonWriter::WriteName(std::string_view name, bool escape) {
  if (indented_) {
    if (needComma_) out_.push_back(',');
    NewLine();
  } else if (needComma_) {
    out_.push_back(',');
  }
  out_.push_back('"');
  if (escape) {
    AppendEscaped(out_, name, escaping_);
  } else {
    out_.append(name);
  }
  out_.append(indented_ ? "\": " : "\":", indented_ ? 3 : 2);
  needComma_ = false;
  afterName_ = true;
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  char buffer[MaxDoubleChars];
  out_.append(buffer, FormatInt(value, buffer));
}

void JsonWriter::Double(double value) {
  char buffer[MaxDoubleChars];
  auto length = FormatDouble(value, buffer);  // may throw: nothing written yet
  BeforeValue();
  out_.append(buffer, length);
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  out_.push_back('"');
  AppendEscaped(out_, text, escaping_);
  out_.push_back('"');
}

void JsonWriter::DateTime(const DateTimeOffset& value) {
  // The wire form holds only digits, '-', ':', 'T', '.' and the sign, none of which any escaping
  // changes except '+': a date-time is written as it is, like the contract's own writer does.
  auto text = value.ToWireString();
  BeforeValue();
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
}

// The text is not checked, so it has to be a valid JSON number already.
void JsonWriter::RawNumber(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

// Recurses through arrays and objects; the depth check in Open also bounds this recursion. When it
// throws part-way, the tokens before that point are already in out_.
void JsonWriter::Value(const JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::Undefined:
      throw JsonUndefinedError("An undefined JSON value cannot be written.");
    case JsonKind::Null:
      Null();
      return;
    case JsonKind::Bool:
      Bool(value.AsBool());
      return;
    case JsonKind::Number:
      RawNumber(value.NumberText());
      return;
    case JsonKind::String:
      String(value.AsString());
      return;
    case JsonKind::Array:
      StartArray();
      for (const auto& item : value.AsArray()) Value(item);
      EndArray();
      return;
    case JsonKind::Object:
      StartObject();
      for (const auto& member : value.AsObject()) {
        Name(member.Name);
        Value(member.Value);
      }
      EndObject();
      return;
  }
}

void JsonWriter::Open(char bracket) {
  // Checked before anything is written, so a refused 65th level leaves the text and the comma
  // state as they were.
  if (depth_ >= MaxDepth) {
    throw JsonWriteError("JSON nesting deeper than 64 levels cannot be written.");
  }
  BeforeValue();
  out_.push_back(bracket);
  ++depth_;
  // Must follow BeforeValue, which sets the flag; otherwise the first element would get a comma.
  needComma_ = false;
}

void JsonWriter::Close(char bracket) {
  // needComma_ is still false when nothing was written since Open, which keeps an empty container
  // on one line as {} or [].
  const bool hadItems = needComma_;
  // Lowered before NewLine so that the bracket lines up with the line that opened the container:
  // closing from depth 2 indents by two spaces.
  --depth_;
  if (indented_ && hadItems) NewLine();
  out_.push_back(bracket);
  // The closed container is itself a finished value of its parent.
  needComma_ = true;
  afterName_ = false;
}

void JsonWriter::IndentedBeforeValue() {
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (needComma_) out_.push_back(',');
  // A root value starts on the first line, without a break before it.
  if (depth_ > 0) NewLine();
}

void JsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

}  // namespace aislewing
