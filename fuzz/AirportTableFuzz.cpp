// Airport table: any bytes as the file (byte-order marks pick the encoding), then lookups of
// codes taken from the input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "registry/AirportTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto bytes = fuzz::Text(data, size);
  std::istringstream stream{std::string(bytes)};
  const auto table = registry::AirportTable::Read(stream);
  const auto lines = registry::AirportTable::SplitLines(registry::AirportTable::DecodeText(bytes));
  const auto parsed = registry::AirportTable::Parse(lines);
  if (parsed.Count() != table.Count()) std::abort();
  for (const auto& line : lines) {
    (void)table.Find(line.substr(0, line.find('\t')));
  }
  (void)table.Find(bytes.substr(0, 8));
  return 0;
}
