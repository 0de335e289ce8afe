/*
 * Turns doubles and 64-bit integers into text according to a format specifier, and reads finite
 * doubles back from text. A format is first split into a letter and precision, or marked as a
 * custom pattern. Most layouts then work on a decimal digit string with a scale: the value is
 * rounded there and the digits are laid out as fixed, grouped, percent, scientific or custom text.
 * Doubles in the shortest form skip that route and are written straight into a caller's buffer.
 * Signs are kept apart from magnitudes throughout, and the functions share no mutable state.
 */
#include "common/NumberFormat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace aislewing {

namespace {

// ParseFormat throws for a larger precision, which also bounds the buffers and padding that a
// format can ask for.
constexpr int MaxPrecision = 999;
// The shortest double text turns scientific beyond this many integer digits (or its digit count).
constexpr int DoublePrecision = 15;
// Custom formats see a double through this many significant digits first.
constexpr int CustomFormatPrecision = 15;

/// A non-negative decimal 0.Digits x 10^Scale; Digits has no leading or trailing zeros and is
/// empty for zero.
struct Decimal {
  // With Scale 3, "12345" is 123.45; with Scale -2, "123" is 0.00123.
  std::string Digits;
  int Scale = 0;

  bool IsZero() const { return Digits.empty(); }
};

// Restores the invariant of Decimal after its digits change. Each leading zero removed lowers
// Scale by one, so "00123" with Scale 3 becomes "123" with Scale 1, still 1.23. Trailing zeros
// carry no value and go without a change of Scale, and zero gets Scale 0 so that it has one form.
void Normalize(Decimal& d) {
  std::size_t lead = 0;
  while (lead < d.Digits.size() && d.Digits[lead] == '0') ++lead;
  d.Digits.erase(0, lead);
  d.Scale -= static_cast<int>(lead);
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  if (d.Digits.empty()) d.Scale = 0;
}

// Reads what std::to_chars writes for a non-negative double ("123.450", "1.5e+17", "0e+00").
Decimal ParseChars(std::string_view text) {
  // Collects digits on both sides of the point and counts those before it. "1.5e+17" gives digits
  // "15", one integer digit and exponent 17, hence Scale 18: 0.15 x 10^18.
  Decimal d;
  int integerDigits = 0;
  bool afterPoint = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      d.Digits.push_back(c);
      if (!afterPoint) ++integerDigits;
    } else if (c == '.') {
      afterPoint = true;
    } else {
      break;
    }
  }
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    // std::from_chars reads a minus sign but rejects a plus, so the plus is stepped over here.
    if (i < text.size() && text[i] == '+') ++i;
    std::from_chars(text.data() + i, text.data() + text.size(), exponent);
  }
  d.Scale = integerDigits + exponent;
  Normalize(d);
  return d;
}

Decimal ToChars(double absValue, std::chars_format format, int precision) {
  // The largest double has 309 integer digits, so 340 leaves room for them and the point in fixed
  // form, with the decimals added on top. The result's error code can therefore go unread.
  std::string buffer(static_cast<std::size_t>(340 + std::max(precision, 0)), '\0');
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), absValue, format, precision);
  return ParseChars(
      std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

// 1200 becomes "12" with Scale 4, and 0 becomes the empty digit string.
Decimal FromInteger(std::uint64_t magnitude) {
  Decimal d;
  d.Digits = std::to_string(magnitude);
  d.Scale = static_cast<int>(d.Digits.size());
  Normalize(d);
  return d;
}

// Keeps the first `keep` digits (which may be none) and rounds the magnitude up by one unit in
// the last kept place when `roundUp`.
void CutDigits(Decimal& d, int keep, bool roundUp) {
  // The last kept place lies more than one place above the first digit, so the value is under a
  // tenth of that unit and becomes zero.
  if (keep < 0) {
    d = Decimal{};
    return;
  }
  if (static_cast<std::size_t>(keep) >= d.Digits.size()) return;
  d.Digits.resize(static_cast<std::size_t>(keep));
  if (roundUp) {
    // Carries through a run of nines. When all kept digits are nines, or none is kept, a new
    // leading 1 moves the point: 9.99 cut to two digits goes from "99" to "100" with Scale 2,
    // which is 10.
    int i = keep - 1;
    while (i >= 0 && d.Digits[static_cast<std::size_t>(i)] == '9') {
      d.Digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++d.Digits[static_cast<std::size_t>(i)];
    } else {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Scale;
    }
  }
  Normalize(d);
}

// Rounds a digit string half up at `keep` digits, for values that are already decimal (integers,
// or a double seen through 15 significant digits).
void RoundHalfUp(Decimal& d, int keep) {
  // Must come before the digit at `keep` is read below, since a negative index would be out of
  // range.
  if (keep < 0) {
    d = Decimal{};
    return;
  }
  if (static_cast<std::size_t>(keep) >= d.Digits.size()) return;
  CutDigits(d, keep, d.Digits[static_cast<std::size_t>(keep)] >= '5');
}

// True when the exact value of the double lies halfway between two multiples of 10^-fraction
// (fraction may be negative: a multiple of 10, 100, ...).
bool IsMidpoint(double absValue, int fraction) {
  // Zero has no set bit and infinity no mantissa to take apart below.
  if (absValue == 0 || !std::isfinite(absValue)) return false;
  int exponent = 0;
  const double mantissa = std::frexp(absValue, &exponent);
  // The mantissa is in [0.5, 1), so scaling by 2^53 makes it a whole number without loss. Moving
  // its trailing zero bits into the exponent leaves the value as an odd m times 2^binaryExponent.
  auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  int binaryExponent = exponent - 53;
  const int zeros = std::countr_zero(bits);
  binaryExponent += zeros;
  if (binaryExponent < 0) {
    // m / 2^n has exactly n decimals and the last one is a 5.
    return fraction >= 0 && -binaryExponent == fraction + 1;
  }
  // The value is a whole number here, so it can be a midpoint only between multiples of 10 or
  // more. Powers of ten are exact doubles up to 1e22. Beyond that a midpoint would be a multiple
  // of 5^23, which exceeds 2^53 and so does not fit a double's mantissa.
  if (fraction >= 0 || -fraction > 22) return false;
  static constexpr std::array<double, 23> Powers = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // std::fmod is exact. For 250 and fraction -2 the remainder by 100 is 50, five times 10, so 250
  // is a midpoint.
  return std::fmod(absValue, Powers[static_cast<std::size_t>(-fraction)]) ==
         5 * Powers[static_cast<std::size_t>(-fraction - 1)];
}

// The double rounded to `fraction` decimals, midpoints away from zero.
Decimal RoundToFraction(double absValue, int fraction) {
  // One more decimal writes a midpoint exactly, and the cut then forces it up. 0.125 to two
  // decimals becomes "125" with Scale 0, cut to "13", so 0.13. Any other value is rounded
  // correctly by std::to_chars from its exact binary value.
  if (IsMidpoint(absValue, fraction)) {
    Decimal exact = ToChars(absValue, std::chars_format::fixed, fraction + 1);
    CutDigits(exact, exact.Scale + fraction, true);
    return exact;
  }
  return ToChars(absValue, std::chars_format::fixed, fraction);
}

// The double rounded to `digits` significant digits, midpoints away from zero.
Decimal RoundToSignificant(double absValue, int digits) {
  if (absValue == 0) return {};
  // Enough digits that the exponent is that of the exact value, never one rounded up.
  const int exponent = ToChars(absValue, std::chars_format::scientific, 40).Scale - 1;
  // Translates significant digits into decimals: one digit of 250, whose exponent is 2, means
  // fraction -2. The midpoint is then written as 2.5e+02 and cut up to 300.
  if (IsMidpoint(absValue, digits - 1 - exponent)) {
    Decimal exact = ToChars(absValue, std::chars_format::scientific, digits);
    CutDigits(exact, digits, true);
    return exact;
  }
  return ToChars(absValue, std::chars_format::scientific, digits - 1);
}

void AppendGrouped(std::string& out, std::string_view integerDigits, bool groups) {
  for (std::size_t i = 0; i < integerDigits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567, before
    // the 2 and the 5.
    if (groups && i > 0 && (integerDigits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(integerDigits[i]);
  }
}

// Pads with the zeros that Normalize removed, so "12" with Scale 4 gives "1200". A value below one
// gives "0".
std::string IntegerPart(const Decimal& d) {
  if (d.Scale <= 0) return "0";
  std::string digits = d.Digits.substr(0, static_cast<std::size_t>(d.Scale));
  digits.resize(static_cast<std::size_t>(d.Scale), '0');
  return digits;
}

// Positions outside the stored digits read as zero: negative ones are the zeros between the point
// and the first digit, those past the end are trailing zeros.
char DigitAt(const Decimal& d, int index) {
  return (index >= 0 && index < static_cast<int>(d.Digits.size()))
             ? d.Digits[static_cast<std::size_t>(index)]
             : '0';
}

// Integer part, then exactly `fraction` decimals.
void AppendFixed(std::string& out, const Decimal& d, int fraction, bool groups) {
  AppendGrouped(out, IntegerPart(d), groups);
  if (fraction > 0) {
    out.push_back('.');
    for (int i = 0; i < fraction; ++i) out.push_back(DigitAt(d, d.Scale + i));
  }
}

// The "G" layout: plain when the decimal exponent is in [-5, maxDigits), else d.dddE+xx.
void AppendGeneral(std::string& out, const Decimal& d, int maxDigits) {
  if (d.IsZero()) {
    out.push_back('0');
    return;
  }
  // Scale is the decimal exponent plus one. 0.0001 has Scale -3 and stays plain, while 0.00001 has
  // Scale -4 and becomes 1E-05.
  if (d.Scale > maxDigits || d.Scale < -3) {
    out.push_back(d.Digits[0]);
    if (d.Digits.size() > 1) {
      out.push_back('.');
      out.append(d.Digits, 1);
    }
    const int exponent = d.Scale - 1;
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const std::string exponentDigits = std::to_string(std::abs(exponent));
    if (exponentDigits.size() < 2) out.push_back('0');
    out.append(exponentDigits);
    return;
  }
  // Just the decimals that the digits need: "12345" with Scale 3 has two, and "12" with Scale 4
  // none.
  const int fraction = std::max(0, static_cast<int>(d.Digits.size()) - d.Scale);
  AppendFixed(out, d, fraction, false);
}

struct StandardFormat {
  char Letter = 0;     // upper-case; 0 for a custom format
  int Precision = -1;  // -1 when not given
};

// An empty format means 'R'. A letter followed by nothing but digits is a standard format, such as
// "n2" for 'N' with precision 2; anything else is a custom pattern.
StandardFormat ParseFormat(std::string_view format) {
  if (format.empty()) return {'R', -1};
  const char first = format[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return {};
  int precision = -1;
  if (format.size() > 1) {
    precision = 0;
    for (char c : format.substr(1)) {
      if (c < '0' || c > '9') return {};  // not a letter and digits: a custom format
      // Saturates just above the limit so that a long run of digits cannot overflow the int. The
      // limit is tested after the loop because a later non-digit still makes the format a custom
      // one.
      precision = std::min(precision * 10 + (c - '0'), MaxPrecision + 1);
    }
    if (precision > MaxPrecision) {
      throw std::invalid_argument("format precision above 999: " + std::string(format));
    }
  }
  const char letter = (first >= 'a') ? static_cast<char>(first - 32) : first;
  return {letter, precision};
}

// The exception type matters to callers: FormatLogNumber catches std::invalid_argument and falls
// back to the plain form.
[[noreturn]] void Unsupported(std::string_view format) {
  throw std::invalid_argument("unsupported number format: " + std::string(format));
}

// Fixed, number and percent layouts shared by doubles and integers; `d` is already rounded.
std::string FixedLayout(bool negative, const Decimal& d, char letter, int fraction) {
  std::string out;
  // The sign stays even when the digits round to zero, so -0.001 with "F2" gives "-0.00";
  // CustomLayout drops it in that case.
  if (negative) out.push_back('-');
  AppendFixed(out, d, fraction, letter != 'F');
  if (letter == 'P') out.append(" %");
  return out;
}

// The span from the first to the last placeholder describes the number, and the text around it is
// copied as it stands. With "#,##0.0#", 1234.5 gets at least one integer digit, grouping and one
// to two decimals: "1,234.5".
std::string CustomLayout(bool negative, Decimal d, std::string_view pattern) {
  const std::size_t first = pattern.find_first_of("0#");
  if (first == std::string_view::npos) return std::string(pattern);
  const std::size_t last = pattern.find_last_of("0#");
  const std::string_view body = pattern.substr(first, last - first + 1);
  const std::size_t point = body.find('.');
  const std::string_view integerPart = body.substr(0, point);
  const std::string_view fractionPart =
      point == std::string_view::npos ? std::string_view{} : body.substr(point + 1);

  const std::size_t firstZero = integerPart.find('0');
  const int minIntegerDigits =
      firstZero == std::string_view::npos
          ? 0
          : static_cast<int>(std::count(integerPart.begin() + static_cast<long>(firstZero),
                                        integerPart.end(), '0'));
  const bool groups = integerPart.find(',') != std::string_view::npos;
  const int maxFraction =
      static_cast<int>(std::count(fractionPart.begin(), fractionPart.end(), '0') +
                       std::count(fractionPart.begin(), fractionPart.end(), '#'));
  // A '#' before the last '0' counts as required too, so "0.0#0" asks for three decimals.
  const std::size_t lastZero = fractionPart.find_last_of('0');
  const int minFraction =
      lastZero == std::string_view::npos
          ? 0
          : static_cast<int>(
                std::count(fractionPart.begin(),
                           fractionPart.begin() + static_cast<long>(lastZero) + 1, '0') +
                std::count(fractionPart.begin(),
                           fractionPart.begin() + static_cast<long>(lastZero) + 1, '#'));

  // Rounding comes before the sign and the integer digits are chosen, since it can carry into a
  // new integer digit or leave zero.
  RoundHalfUp(d, d.Scale + maxFraction);

  std::string out(pattern.substr(0, first));
  if (negative && !d.IsZero()) out.push_back('-');
  // A value below one has no integer digits unless the pattern asks for them with '0', so 0.5 with
  // "#.##" gives ".5".
  std::string integerDigits = d.Scale > 0 ? IntegerPart(d) : std::string{};
  if (static_cast<int>(integerDigits.size()) < minIntegerDigits) {
    integerDigits.insert(0, static_cast<std::size_t>(minIntegerDigits) - integerDigits.size(), '0');
  }
  AppendGrouped(out, integerDigits, groups);
  // Drops trailing zeros that only '#' placeholders allowed, down to the required count. The point
  // is left out when no decimal remains.
  int fraction = maxFraction;
  while (fraction > minFraction && DigitAt(d, d.Scale + fraction - 1) == '0') --fraction;
  if (fraction > 0) {
    out.push_back('.');
    for (int i = 0; i < fraction; ++i) out.push_back(DigitAt(d, d.Scale + i));
  }
  out.append(pattern.substr(last + 1));
  return out;
}

std::string FormatInteger(bool negative, std::uint64_t magnitude, std::string_view format) {
  const StandardFormat parsedFormat = ParseFormat(format);
  Decimal d = FromInteger(magnitude);
  switch (parsedFormat.Letter) {
    case 0:
      return CustomLayout(negative, d, format);
    // Precision is the least number of digits: -42 with "D5" gives "-00042". The digits come from
    // the magnitude itself because the Decimal has lost its trailing zeros.
    case 'D': {
      std::string out(negative ? "-" : "");
      const std::string digits = std::to_string(magnitude);
      if (parsedFormat.Precision > static_cast<int>(digits.size())) {
        out.append(static_cast<std::size_t>(parsedFormat.Precision) - digits.size(), '0');
      }
      return out + digits;
    }
    case 'F':
    case 'N':
      return FixedLayout(negative, d, parsedFormat.Letter,
                         parsedFormat.Precision < 0 ? 2 : parsedFormat.Precision);
    case 'P':
      // Multiplies by 100 by moving the point. Zero must keep Scale 0, or IntegerPart would write
      // "00".
      if (!d.IsZero()) d.Scale += 2;
      return FixedLayout(negative, d, 'P', parsedFormat.Precision < 0 ? 2 : parsedFormat.Precision);
    case 'G':
    case 'R': {
      // With the full digit count as the limit an integer stays plain. An explicit precision
      // lowers the limit, so 12345 with "G3" gives "1.23E+04"; "G0" acts like "G".
      int maxDigits = static_cast<int>(std::to_string(magnitude).size());
      if (parsedFormat.Letter == 'G' && parsedFormat.Precision > 0) {
        RoundHalfUp(d, parsedFormat.Precision);
        maxDigits = parsedFormat.Precision;
      }
      std::string out(negative ? "-" : "");
      AppendGeneral(out, d, maxDigits);
      return out;
    }
    default:
      Unsupported(format);
  }
}

}  // namespace

double Round1(double value) {
  // Under the default rounding mode ties go to the even neighbour: 0.25 gives 0.2 and 0.75 gives
  // 0.8.
  return std::nearbyint(value * 10) / 10;
}

std::string FormatNumber(double value, std::string_view format) {
  // Parsed before the NaN and infinity checks, so a precision above the limit throws for those
  // values as well.
  const StandardFormat parsedFormat = ParseFormat(format);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  switch (parsedFormat.Letter) {
    case 0:
      // Custom patterns round the 15-digit decimal, not the binary value. 2.675 is stored slightly
      // below that, yet "0.00" gives 2.68 where "F2" gives 2.67.
      return CustomLayout(negative, RoundToSignificant(magnitude, CustomFormatPrecision), format);
    case 'F':
    case 'N': {
      const int fraction = parsedFormat.Precision < 0 ? 2 : parsedFormat.Precision;
      return FixedLayout(negative, RoundToFraction(magnitude, fraction), parsedFormat.Letter,
                         fraction);
    }
    case 'P': {
      const int fraction = parsedFormat.Precision < 0 ? 2 : parsedFormat.Precision;
      // Rounds two places further before the point moves, which avoids the error of multiplying
      // the double by 100: 0.125 with "P0" becomes 0.13, then "13 %".
      Decimal d = RoundToFraction(magnitude, fraction + 2);
      if (!d.IsZero()) d.Scale += 2;
      return FixedLayout(negative, d, 'P', fraction);
    }
    case 'G':
    case 'R': {
      if (parsedFormat.Letter == 'G' && parsedFormat.Precision > 0) {
        std::string out(negative ? "-" : "");
        AppendGeneral(out, RoundToSignificant(magnitude, parsedFormat.Precision),
                      parsedFormat.Precision);
        return out;
      }
      char buffer[MaxShortestNumberChars];
      return std::string(buffer, WriteShortestNumber(value, buffer));
    }
    default:
      Unsupported(format);
  }
}

// Needs a finite value and room for MaxShortestNumberChars. Returns the position after the last
// character and writes no terminator; negative zero gives "-0".
char* WriteShortestNumber(double value, char* out) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  // Zero has to leave here, as the loop that strips trailing zeros would not end for it.
  if (value == 0) {
    *out++ = '0';
    return out;
  }
  // Dragonbox, as fmt carries it, gives the shortest digits that read back as the value and, of
  // several as short, the nearest: the digits std::to_chars gives, in a fraction of its time.
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  std::uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  // Twenty digits hold any 64-bit unsigned number.
  char digits[20];
  const int count =
      static_cast<int>(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
  // The value is 0.d1...dn times ten to the power k. Never fewer integer digits than the text
  // has, so that 12345678901234568 stays plain while 1E+16 does not.
  const int k = exponent + count;
  // 1.5e-7 has digits "15" and exponent -8, so k is -6 and the text is 1.5E-07.
  if (k > std::max(count, DoublePrecision) || k < -3) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy_n(digits + 1, count - 1, out);
    }
    const int power = k - 1;
    *out++ = 'E';
    *out++ = power < 0 ? '-' : '+';
    const int magnitude = std::abs(power);
    if (magnitude < 10) *out++ = '0';
    // Three characters are enough, as a double's decimal exponent stays within 324 in size.
    return std::to_chars(out, out + 3, magnitude).ptr;
  }
  if (k <= 0) {
    *out++ = '0';
    *out++ = '.';
    // For 0.00123 the digits are "123" and k is -2, so two zeros follow the point.
    out = std::fill_n(out, -k, '0');
    return std::copy_n(digits, count, out);
  }
  if (k < count) {
    out = std::copy_n(digits, k, out);
    *out++ = '.';
    return std::copy_n(digits + k, count - k, out);
  }
  out = std::copy_n(digits, count, out);
  // Puts back the zeros stripped from the significand: 1200 has digits "12" and k 4.
  return std::fill_n(out, k - count, '0');
}

std::string FormatSignedNumber(std::int64_t value, std::string_view format) {
  const bool negative = value < 0;
  // Two's complement: the magnitude of the smallest value only fits unsigned.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  return FormatInteger(negative, magnitude, format);
}

std::string FormatUnsignedNumber(std::uint64_t value, std::string_view format) {
  return FormatInteger(false, value, format);
}

namespace {

bool IsNumberSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Checks the whole grammar by hand first, because std::from_chars would also accept "inf" and
// "nan" and stop quietly at trailing text. Gives no value for anything but one decimal number with
// optional surrounding space.
std::optional<double> ParseFiniteNumber(std::string_view text) {
  while (!text.empty() && IsNumberSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  // Takes one sign, which is applied again at the end; a second one fails below for want of
  // digits.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t pos = 0;
  std::size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  }
  // Digits on either side of the point will do, so "5." and ".5" pass while "." and empty text do
  // not.
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponentStart = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    if (pos == exponentStart) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Well-formed text can still be too large for a double, such as "1e999".
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace aislewing
