/*
 * Binds a JSON document to typed objects while Boost.JSON parses it, and holds the scalar readers
 * that tree reading shares. BindJson runs the parser with a SaxBinder as its handler. For each
 * value the binder asks the innermost open frame for a target, which either takes the scalar or
 * pushes a frame for a container that opens; the closing event pops that frame. Unknown members go
 * to targets that drop them, and free JSON is gathered into a JsonValue tree. The open frames also
 * supply the path for an error.
 */
#include "common/JsonBind.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <system_error>

namespace aislewing::detail {

namespace {

bool IsUpperAscii(char c) {
  return c >= 'A' && c <= 'Z';
}
char LowerAscii(char c) {
  return IsUpperAscii(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when `text` is wholly one JSON number: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
bool IsJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !IsDigit(text[i])) return false;
  // A leading zero must stand alone: for "012" the scan stops after the 0 and the final length
  // test fails.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  return i == n;
}

// The text of a number member: a JSON number, or a JSON string that holds one.
std::string_view NumberTextOf(const JsonScalar& value, std::string_view wanted) {
  // A number's text is passed on unchecked; text from a string must first match the JSON grammar,
  // so " 5" and an empty string are refused.
  if (value.Kind == JsonKind::Number) return value.Text;
  if (value.Kind == JsonKind::String) {
    if (IsJsonNumber(value.Text)) return value.Text;
    throw JsonError("Expected " + std::string(wanted) +
                    " but found a string that is not a number.");
  }
  ThrowJsonKind(wanted, value.Kind);
}

// Whether a JSON number too small or too large for a double is too small: the decimal order of
// its first significant digit plus its exponent is below zero.
bool Underflows(std::string_view text) {
  // Expects text already known to be a number. For "1e-400" the order is 1 and the sum -399, so it
  // is too small; for "0.001e400" the order is -2 and the sum 398, so it is too large.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long order = 0;  // the value is 0.d1d2... times ten to the power order + exponent
  bool significant = false;
  bool afterPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (c != '0') significant = true;
    // Each digit before the point from the first significant one on raises the order; below, each
    // zero between the point and the first significant digit lowers it.
    if (!afterPoint && significant) ++order;
    if (afterPoint && !significant) --order;
  }
  long long exponent = 0;
  if (i < text.size()) {  // past 'e' or 'E'
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    // Stopping once the exponent reaches a billion keeps it under ten billion, so a long run of
    // digits cannot overflow it.
    for (; i < text.size() && exponent < 1'000'000'000; ++i) {
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent < 0;
}

// The value of a plain decimal (no exponent) in the exact cases of Clinger's fast path: a
// significand of at most 2^53 divided by at most 10^22 is one correctly rounded division of two
// exact doubles, so the result is the one from_chars gives, bit for bit. False for anything else,
// which then goes the general way. Most numbers in the bridge's files are short ("0", "2.5"),
// for which this is several times quicker.
bool TryReadSmallDouble(std::string_view text, double& result) {
  // Indexed by the number of fraction digits. 1e22 is the largest power of ten that a double holds
  // exactly.
  static constexpr double PowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t MaxExactSignificand = std::uint64_t{1} << 53;
  constexpr std::ptrdiff_t MaxDigits = 19;  // any 19 digits fit in 64 bits
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // Past 19 digits the significand wraps; such a number is refused below before it is used.
  std::uint64_t significand = 0;
  // Moves p past a run of digits, adding them to the shared significand, and returns the length of
  // the run. The whole and fraction parts thus form one integer: "2.5" gives 25 with one fraction
  // digit, and 25 / 10 is the result.
  const auto digitsFrom = [&](const char* start) {
    while (p != end && IsDigit(*p))
      significand = significand * 10 + static_cast<unsigned>(*p++ - '0');
    return p - start;
  };
  std::ptrdiff_t digits = digitsFrom(p);
  if (digits == 0) return false;
  std::ptrdiff_t fractionDigits = 0;
  if (p != end && *p == '.') {
    ++p;
    fractionDigits = digitsFrom(p);
    if (fractionDigits == 0) return false;
    digits += fractionDigits;
  }
  // Text left over, such as an exponent, also sends the number the general way.
  if (p != end || digits > MaxDigits || significand > MaxExactSignificand || fractionDigits > 22) {
    return false;
  }
  result = static_cast<double>(significand);
  if (fractionDigits > 0) result /= PowersOfTen[fractionDigits];
  // Negating last, on the double, makes "-0" come out as negative zero.
  if (negative) result = -result;
  return true;
}

}  // namespace

// Lowers the leading run of capitals but keeps the one that starts the next word: "LVars" gives
// "lVars", "URL" gives "url" and "URLPath" gives "urlPath". A name that does not start with an
// ASCII capital is unchanged.
std::string JsonCamelName(std::string_view name) {
  std::string result(name);
  if (result.empty() || !IsUpperAscii(result[0])) return result;
  result[0] = LowerAscii(result[0]);
  for (std::size_t i = 1; i < result.size(); ++i) {
    const bool last = i + 1 == result.size();
    // A capital after the first is lowered only if it ends the name or another capital follows.
    // The test for the last position also keeps the look ahead within the string.
    if (!IsUpperAscii(result[i]) || !(last || IsUpperAscii(result[i + 1]))) break;
    result[i] = LowerAscii(result[i]);
  }
  return result;
}

bool JsonNameEqualsUnicode(std::string_view given, std::string_view jsonName) {
  // A non-ASCII letter may still upper-case to an ASCII one (U+0131 to I, U+017F to S); a code
  // point takes at most four bytes.
  if (given.size() > 4 * jsonName.size()) return false;
  std::size_t j = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(given.data());
  const auto length = static_cast<std::int32_t>(given.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 cp;
    // Moves offset past one code point and sets cp negative for malformed UTF-8, which then
    // matches nothing.
    U8_NEXT(bytes, offset, length, cp);
    if (cp < 0 || j >= jsonName.size()) return false;
    if (u_toupper(cp) != static_cast<UChar32>(UpperAscii(jsonName[j]))) return false;
    ++j;
  }
  // A name that ran out early is only a prefix and does not match.
  return j == jsonName.size();
}

// Copies the text, because a scalar from the parser only views a buffer that is reused. Kinds that
// are not scalars give an undefined value.
JsonValue JsonValueOf(const JsonScalar& scalar) {
  switch (scalar.Kind) {
    case JsonKind::Null:
      return JsonValue(nullptr);
    case JsonKind::Bool:
      return JsonValue(scalar.Bool);
    case JsonKind::Number:
      return JsonValue(JsonNumber{std::string(scalar.Text)});
    case JsonKind::String:
      return JsonValue(scalar.Text);
    default:
      return JsonValue();
  }
}

// The error starts without a path; the readers further out add it.
void ThrowJsonKind(std::string_view wanted, JsonKind actual) {
  throw JsonError("Expected " + std::string(wanted) + " but found " +
                  std::string(JsonKindName(actual)) + ".");
}

bool ReadJsonBool(const JsonScalar& value) {
  if (value.Kind != JsonKind::Bool) ThrowJsonKind("true or false", value.Kind);
  return value.Bool;
}

std::int64_t ReadJsonInteger(const JsonScalar& value, std::int64_t min, std::int64_t max,
                             std::string_view wanted) {
  // The parser has already worked this value out, so only the range is left to check.
  if (value.IsInteger) {
    if (value.Integer < min || value.Integer > max) {
      throw JsonError("Expected " + std::string(wanted) + " but found a number out of its range.");
    }
    return value.Integer;
  }
  const auto text = NumberTextOf(value, wanted);
  std::int64_t result = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result);
  // from_chars stops at the first character that is not part of an integer, so "2.5" ends up here,
  // and so do "2.0" and "1e3", although their values are whole.
  if (ec == std::errc() && ptr != end) {
    throw JsonError("Expected " + std::string(wanted) + " but found a number with a fraction.");
  }
  // Covers both a value beyond 64 bits, reported by from_chars, and one that fits 64 bits but not
  // the member's own type.
  if (ec != std::errc() || result < min || result > max) {
    throw JsonError("Expected " + std::string(wanted) + " but found a number out of its range.");
  }
  return result;
}

double ReadJsonDouble(const JsonScalar& value) {
  if (value.IsInteger) {
    // Exactly what reading the integer's text gives: the nearest double, and "-0" negative.
    if (value.Integer == 0 && value.Text.starts_with('-')) return -0.0;
    return static_cast<double>(value.Integer);
  }
  // Most values are JSON numbers; only strings need checking that they hold one.
  const auto text = value.Kind == JsonKind::Number ? value.Text : NumberTextOf(value, "a number");
  double result = 0;
  if (TryReadSmallDouble(text, result)) return result;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result);
  // from_chars reports too large and too small with the same code. "1e400" is refused, while
  // "-1e-400" becomes negative zero.
  if (ec == std::errc::result_out_of_range) {
    if (!Underflows(text)) throw JsonError("Expected a number within the range of a double.");
    result = text[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    throw JsonError("Expected a number.");
  }
  return result;
}

DateTimeOffset ReadJsonDateTime(const JsonScalar& value) {
  if (value.Kind != JsonKind::String) ThrowJsonKind("a date-time string", value.Kind);
  DateTimeOffset result;
  if (!DateTimeOffset::TryParseWire(value.Text, result)) {
    throw JsonError("Expected a date-time string in ISO 8601 form.");
  }
  return result;
}

// Folds ASCII letters only, so "MOCK" matches "mock"; other bytes must be identical.
bool JsonEnumTextEquals(std::string_view given, std::string_view name) {
  if (given.size() != name.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (UpperAscii(given[i]) != UpperAscii(name[i])) return false;
  }
  return true;
}

// With atExtra the path names the first surplus element: for a count of 2 that is "[2]". The event
// reader leaves it false, since its open array frame already gives that index.
void ThrowJsonArraySize(std::size_t count, bool atExtra) {
  throw JsonError("Expected an array of exactly " + std::to_string(count) + " values.",
                  atExtra ? "[" + std::to_string(count) + "]" : std::string());
}

void ThrowJsonEnum() {
  throw JsonError("Expected a known name.");
}

// ---- Reading straight from parser events ----

namespace {

// Children of a skipped container are skipped in turn, so a whole subtree is dropped while its
// frames still open and close in step with the parser.
SaxTarget SkipKey(SaxFrame&, std::string_view) {
  return {&SaxSkipOps, nullptr};
}
SaxTarget SkipElement(SaxFrame&) {
  return {&SaxSkipOps, nullptr};
}

SaxTarget CaptureKey(SaxFrame& frame, std::string_view key) {
  auto& object = static_cast<JsonValue*>(frame.Object)->AsObject();
  // The member is appended with an undefined placeholder that the coming value fills. Repeated
  // names are kept, as Add does not look for an earlier one.
  object.Add(std::string(key), JsonValue());
  auto& member = *(object.end() - 1);
  // This view and the returned pointer last until the next Add may move the members; by then the
  // value is complete.
  frame.Name = member.Name;
  return {&SaxValueOps, &member.Value};
}

SaxTarget CaptureElement(SaxFrame& frame) {
  auto& items = static_cast<JsonValue*>(frame.Object)->AsArray();
  ++frame.Index;
  // The pointer holds until the next element is appended, which happens only after this one,
  // nested content included, has been read.
  return {&SaxValueOps, &items.emplace_back()};
}

// An element of an array of flags; `object` is the std::vector<bool>.
const SaxSinkOps SaxFlagElementOps = {
    [](void* object, const JsonScalar& value) {
      static_cast<std::vector<bool>*>(object)->push_back(ReadJsonBool(value));
    },
    [](void*, SaxStack&) { ThrowJsonKind("true or false", JsonKind::Object); },
    [](void*, SaxStack&) { ThrowJsonKind("true or false", JsonKind::Array); },
};

}  // namespace

SaxTarget SaxFlagElement(SaxFrame& frame) {
  ++frame.Index;
  // The target is the vector itself, to which the scalar operation appends.
  return {&SaxFlagElementOps, frame.Object};
}

const SaxSinkOps SaxSkipOps = {
    [](void*, const JsonScalar&) {},
    [](void*, SaxStack& stack) {
      // With no Finish or End, closing this frame does nothing but pop it.
      stack.Push({&SkipKey, nullptr, nullptr, {}, 0, nullptr, nullptr, nullptr});
    },
    [](void*, SaxStack& stack) {
      stack.Push({nullptr, &SkipElement, nullptr, {}, 0, nullptr, nullptr, nullptr});
    },
};

const SaxSinkOps SaxValueOps = {
    [](void* object, const JsonScalar& value) {
      *static_cast<JsonValue*>(object) = JsonValueOf(value);
    },
    [](void* object, SaxStack& stack) {
      // A free value is built in place, so no finish step is needed.
      stack.Capture(true, static_cast<JsonValue*>(object), nullptr, nullptr);
    },
    [](void* object, SaxStack& stack) {
      stack.Capture(false, static_cast<JsonValue*>(object), nullptr, nullptr);
    },
};

// Pass either a destination or a finish function, not both: Close takes a scratch value off
// captures_ exactly when Finish is set.
void SaxStack::Capture(bool isObject, JsonValue* into, void (*finish)(const JsonValue&, void*),
                       void* target) {
  if (into == nullptr) {
    // Each scratch value has its own allocation, so the frame's pointer to it stays good when
    // captures_ grows.
    captures_.push_back(std::make_unique<JsonValue>());
    into = captures_.back().get();
  }
  *into = isObject ? JsonValue(JsonObject()) : JsonValue(JsonArray());
  // Exactly one of Key and Element is set, and Next and Path tell objects from arrays by whether
  // Key is null.
  Push({isObject ? &CaptureKey : nullptr,
        isObject ? nullptr : &CaptureElement,
        into,
        {},
        0,
        finish,
        target,
        nullptr});
}

namespace {

using boost::json::error_code;

// The parser's handler: routes every event to the target that the open frames give.
class SaxBinder : public SaxStack {
 public:
  // Boost.JSON requires these limits of a handler; the largest size_t turns them off, leaving
  // nesting depth as the bound set in BindJson.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  explicit SaxBinder(SaxTarget root) : root_(root) {}

  /// Where the value being read sits, for a failure: ".route[3].lat".
  std::string Path() const {
    std::string path;
    for (int i = 0; i < depth_; ++i) {
      const auto& frame = frames_[i];
      if (frame.Key != nullptr) {
        // The name is empty until a known member has been met.
        if (!frame.Name.empty()) {
          path += '.';
          path += frame.Name;
        }
      } else if (frame.Index > 0) {
        // Index has already been advanced for the element being read, so the fourth element has
        // Index 4 and shows as "[3]".
        path += '[' + std::to_string(frame.Index - 1) + ']';
      }
    }
    return path;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    // The target must be fetched before the container opens, because ObjectBegin may push a frame
    // and Next would then ask the new one.
    auto target = Next();
    target.Ops->ObjectBegin(target.Object, *this);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Close();
    return true;
  }
  bool on_array_begin(error_code&) {
    auto target = Next();
    target.Ops->ArrayBegin(target.Object, *this);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    Close();
    return true;
  }

  // The parser may deliver a key in pieces; they collect in text_ until on_key brings the last.
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    auto& frame = frames_[depth_ - 1];
    // The key's target waits in pending_ until the event for its value arrives.
    pending_ = frame.Key(frame, Whole(s));
    // Cleared only after the key was looked up, as the view passed to it may point into text_.
    text_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    Scalar({JsonKind::String, Whole(s)});
    return true;
  }
  bool on_number_part(std::string_view s, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view s, error_code&) {
    // The text goes along with the value: free JSON keeps it as written, and it alone tells "-0"
    // from "0".
    Scalar({JsonKind::Number, Whole(s), false, true, i});
    return true;
  }
  // Only the text is passed on, here and for doubles, so each reader converts it by its own rules
  // and a free value keeps its digits.
  bool on_uint64(std::uint64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    Scalar({JsonKind::Bool, {}, b});
    return true;
  }
  bool on_null(error_code&) {
    Scalar({JsonKind::Null, {}});
    return true;
  }
  // Comments carry no value and are dropped.
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  // Call this exactly once per value: for an array, Element counts the element and may append it
  // to the destination.
  SaxTarget Next() {
    if (depth_ == 0) return root_;
    auto& frame = frames_[depth_ - 1];
    if (frame.Key != nullptr) return pending_;
    return frame.Element(frame);
  }

  // The whole text of a key, string or number whose last part is `last`.
  std::string_view Whole(std::string_view last) {
    // A token that came in one piece is viewed without copying. Otherwise the view is into text_
    // and lasts until that is cleared.
    if (text_.empty()) return last;
    text_.append(last);
    return text_;
  }

  void Scalar(const JsonScalar& value) {
    auto target = Next();
    target.Ops->Scalar(target.Object, value);
    // Must follow the call above, which may still be reading from text_.
    text_.clear();
  }

  bool Number(std::string_view last) {
    Scalar({JsonKind::Number, Whole(last)});
    return true;
  }

  void Close() {
    // The popped slot stays readable until the next Push. Lowering the depth first makes an error
    // from End or Finish carry the path of the container itself, not of its last element.
    const auto& frame = frames_[--depth_];
    if (frame.End != nullptr) frame.End(frame);
    if (frame.Finish != nullptr) {
      // Taken off the stack before Finish runs, so that captures_ stays in step with the frames,
      // while the local owner keeps the value alive during the call.
      auto captured = std::move(captures_.back());
      captures_.pop_back();
      frame.Finish(*captured, frame.FinishTarget);
    }
  }

  SaxTarget root_;
  // Replaced at each key; object values read it through Next.
  SaxTarget pending_{&SaxSkipOps, nullptr};
  // The pieces of a split key, string or number; empty between tokens.
  std::string text_;
};

}  // namespace

void BindJson(std::string_view text, JsonReadMode mode, SaxTarget root) {
  boost::json::parse_options options;
  // This limit also bounds the frame stack, which has MaxDepth + 1 slots and does no check of its
  // own in Push.
  options.max_depth = JsonReader::MaxDepth;
  options.allow_comments = mode == JsonReadMode::Lenient;
  options.allow_trailing_commas = mode == JsonReadMode::Lenient;
  options.allow_invalid_utf8 = false;
  boost::json::basic_parser<SaxBinder> parser(options, root);
  error_code ec;
  std::size_t used = 0;
  try {
    // The false says that no more input follows, so a document cut short is reported as an error.
    used = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const JsonError& error) {
    // Readers know only the path inside their own value; the frames still open at the throw give
    // the part that leads to it.
    throw error.Within(parser.handler().Path());
  }
  // The parser stops after one complete value, so text left behind it, as in "1 2", has to be
  // turned into an error here.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw JsonError("Invalid JSON at byte " + std::to_string(used) + ": " + ec.message() + ".");
  }
}

}  // namespace aislewing::detail
