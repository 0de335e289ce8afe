/*
 * Turns a tab-separated airport file into a lookup table and checks airline route networks against
 * it. The bytes pass through DecodeText, SplitLines and Parse in that order, so Parse sees UTF-8
 * lines whatever encoding the file had. Loading from the registries wraps this path: failures to
 * read become issues instead of exceptions, and network codes without an airport are gathered into
 * one warning per airline. Lookup normalises the code it is asked for, while the stored keys stay
 * as the file wrote them.
 */
#include "registry/AirportTable.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>

#include "common/Text.hpp"
#include "registry/Registries.hpp"

namespace aislewing::registry {

namespace {

bool IsNumberBlank(char c) {
  // The range from tab to carriage return covers character codes 9 to 13, so line feed, vertical
  // tab and form feed count as blanks too.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/// A decimal number in the invariant format: blanks around it, a sign, digits with a point as
/// decimal separator, an exponent. Nothing else (no thousands separators, no comma, no NaN).
bool ParseCoordinate(std::string_view text, double& out) {
  while (!text.empty() && IsNumberBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  // One sign at most is taken. In "--5" the second minus is left in the text and fails the digit
  // check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign and would accept "inf" and "nan"; check the shape first.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone is
  // refused.
  std::size_t digits = 0;
  const auto isDigit = [&text](std::size_t k) {
    return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]));
  };
  while (isDigit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (!isDigit(i)) return false;
    while (isDigit(i)) ++i;
  }
  // Leftover characters refuse the whole text: "12,5" stops at the comma with i at 2 of 4.
  if (i != text.size()) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars puts end behind the whole number even when its value is out of range, so this test
  // can come before the one on error.
  if (end != text.data() + text.size()) return false;
  // An exponent beyond the double range gives ±infinity or 0, as a .NET reader does.
  if (error == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

// Used for the columns where empty means absent. A column of spaces is not empty and stays as
// text.
std::optional<std::string> NoneWhenEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Collects all the units before converting them, so that both halves of a surrogate pair reach
// ToUtf8 together. An odd last byte can't form a unit and becomes one replacement character.
void AppendUtf16(std::string& out, std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<std::uint8_t>(bytes[i]);
    const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
  }
  out += Text::ToUtf8(units);
  if (bytes.size() % 2 != 0) Text::AppendUtf8(out, Text::ReplacementCharacter);
}

void AppendUtf32(std::string& out, std::string_view bytes, bool bigEndian) {
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      // The highest byte must come first, so little-endian input is read backwards: 41 00 00 00 is
      // taken as 00, 00, 00, 41 and gives 0x41.
      const auto byte = static_cast<std::uint8_t>(bytes[i + (bigEndian ? k : 3 - k)]);
      value = (value << 8) | byte;
    }
    Text::AppendUtf8(out, static_cast<char32_t>(value));
  }
  // One to three leftover bytes give a single replacement character between them.
  if (bytes.size() % 4 != 0) Text::AppendUtf8(out, Text::ReplacementCharacter);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const AirportInfo& value) {
  os << "AirportInfo { Icao = " << value.Icao << ", Iata = ";
  if (value.Iata) os << *value.Iata;
  os << ", Name = " << value.Name << ", City = ";
  if (value.City) os << *value.City;
  os << ", Country = ";
  if (value.Country) os << *value.Country;
  // Coordinates use the stream's own precision. With the default six digits, 151.177222 prints as
  // 151.177.
  return os << ", Lat = " << value.Lat << ", Lon = " << value.Lon << " }";
}

std::string AirportTable::DecodeText(std::string_view bytes) {
  // substr stops at the end of the bytes, so a file shorter than a mark simply doesn't match it.
  const auto starts = [bytes](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  std::string text;
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF"sv)) return Text::SanitizeUtf8(bytes.substr(3));
  // This must be tested before the UTF-16 mark FF FE, which is a prefix of it. The sv suffix keeps
  // the zero bytes: as a plain C string, 00 00 FE FF would be empty and match every file.
  if (starts("\xFF\xFE\x00\x00"sv)) {
    AppendUtf32(text, bytes.substr(4), false);
  } else if (starts("\x00\x00\xFE\xFF"sv)) {
    AppendUtf32(text, bytes.substr(4), true);
  } else if (starts("\xFF\xFE"sv)) {
    AppendUtf16(text, bytes.substr(2), false);
  } else if (starts("\xFE\xFF"sv)) {
    AppendUtf16(text, bytes.substr(2), true);
  } else {
    return Text::SanitizeUtf8(bytes);
  }
  return text;
}

std::vector<std::string> AirportTable::SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the LF of a CR LF pair, which would otherwise add an empty line. Empty lines in
    // the text itself are kept: "a\r\n\nb" gives "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

AirportTable AirportTable::Parse(std::span<const std::string> lines) {
  AirportTable table;
  bool first = true;
  for (const std::string& line : lines) {
    const bool isFirst = first;
    first = false;
    // Only the very first line can be a header, and the match is case-sensitive.
    if (isFirst && Text::Utf16Length(line) > 4 && line.starts_with("icao\t")) continue;

    std::vector<std::string_view> columns;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // For the last column tab is npos, and the huge length that results is cut to the end of the
      // line. Empty columns are kept, so positions stay fixed.
      columns.emplace_back(std::string_view(line).substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Length is counted in UTF-16 units, not bytes, and the code isn't trimmed: a space before a
    // four-letter code makes it five long and drops the line.
    if (columns.size() < 7 || Text::Utf16Length(columns[0]) != 4) continue;
    AirportInfo airport;
    if (!ParseCoordinate(columns[5], airport.Lat) || !ParseCoordinate(columns[6], airport.Lon)) {
      continue;
    }
    airport.Icao = std::string(columns[0]);
    airport.Iata = NoneWhenEmpty(columns[1]);
    airport.Name = std::string(columns[2]);
    airport.City = NoneWhenEmpty(columns[3]);
    airport.Country = NoneWhenEmpty(columns[4]);
    table.airports_.insert_or_assign(airport.Icao, std::move(airport));
  }
  return table;
}

AirportTable AirportTable::Read(std::istream& stream) {
  std::ostringstream bytes;
  // An empty stream sets the fail bit on bytes alone. Its text is then empty and the result is a
  // table without airports.
  bytes << stream.rdbuf();
  const std::vector<std::string> lines = SplitLines(DecodeText(std::move(bytes).str()));
  return Parse(lines);
}

AirportTable AirportTable::Load(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored. Newline translation could damage UTF-16 or UTF-32 text
  // before it is decoded.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Can't open the airport table", path,
                                            std::error_code(errno, std::generic_category()));
  }
  AirportTable table = Read(file);
  if (file.bad()) {
    throw std::filesystem::filesystem_error("Can't read the airport table", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return table;
}

std::optional<AirportTable> AirportTable::Load(const Registries& registries,
                                               std::vector<CatalogIssue>& issues) {
  std::vector<const Sourced<AirlineEntry>*> networked;
  for (const auto* airline : registries.AllAirlines()) {
    if (airline->Entry.Network) networked.push_back(airline);
  }
  const auto* airports = registries.ReferenceData.Find("airports");
  if (airports == nullptr) {
    // Missing airport data is worth a warning only if some airline has a network to draw.
    if (!networked.empty()) {
      issues.push_back({"warning", std::nullopt, std::nullopt,
                        "No airports reference data is loaded; airline route maps don't show "
                        "(MM-ARC-04)."});
    }
    return std::nullopt;
  }
  std::optional<AirportTable> table;
  try {
    table = Load(std::filesystem::path(airports->Entry));
  } catch (const std::runtime_error& failure) {
    // filesystem_error derives from runtime_error, so a failed open ends up here as an issue and
    // the caller gets no table.
    issues.push_back({"error", airports->Package, std::nullopt,
                      "The airport table can't be read (" + airports->File + "): " +
                          failure.what()});
    return std::nullopt;
  }
  for (const auto* airline : networked) {
    // A network without one of its lists is checked with that list taken as empty.
    std::vector<std::string> missing;
    const auto check = [&](const std::optional<RegistryList<std::string>>& codes) {
      if (!codes) return;
      for (const auto& code : *codes) {
        // Find trims and upper-cases, so a network code in lower case still matches an upper-case
        // key.
        if (table->Find(code)) continue;
        // A code that is both hub and destination is counted once. Codes are compared as written,
        // and the order of first appearance is kept.
        if (std::find(missing.begin(), missing.end(), code) == missing.end()) {
          missing.push_back(code);
        }
      }
    };
    check(airline->Entry.Network->Hubs);
    check(airline->Entry.Network->Destinations);
    if (missing.empty()) continue;
    std::string listed;
    // Names five codes at most, while the message gives the full count: seven missing codes show
    // as 7, five names and an ellipsis.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
      if (i > 0) listed += ", ";
      listed += missing[i];
    }
    issues.push_back({"warning", airline->Package, std::nullopt,
                      "Airline " + airline->Entry.Icao + ": " + std::to_string(missing.size()) +
                          " network airports aren't in the airport table and are left off its "
                          "route map: " + listed + (missing.size() > 5 ? "\u2026" : "") + "."});
  }
  return table;
}

std::optional<AirportInfo> AirportTable::Find(std::string_view icao) const {
  // Returns a copy of the record, so the result doesn't depend on the table's lifetime.
  const auto found = airports_.find(Text::ToUpperInvariant(Text::Trim(icao)));
  if (found == airports_.end()) return std::nullopt;
  return found->second;
}

}  // namespace aislewing::registry
