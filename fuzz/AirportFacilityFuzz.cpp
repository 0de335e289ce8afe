// Facility records and layout building: the input is a run of items, each a type byte, an index
// byte, a length byte and that many data bytes; the collected records are built into a layout
// and written out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/JsonBind.hpp"
#include "ife/AirportFacility.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  ife::AirportFacility::Collected records;
  std::size_t at = 0;
  while (at + 3 <= size) {
    sim::FacilityItem item;
    item.Type = static_cast<sim::FacilityDataType>(data[at] % 20);
    item.ItemIndex = data[at + 1];
    const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    item.Data =
        std::make_shared<const std::vector<std::uint8_t>>(data + at + 3, data + at + 3 + length);
    records.Add(item);
    at += 3 + length;
  }
  const auto layout = ife::AirportFacility::Build("EPGD", records, DateTimeOffset{});
  if (layout) {
    try {
      (void)ToJson(*layout);
    } catch (const JsonWriteError&) {
      // Numbers that are not finite: the service neither keeps nor saves such a layout.
    }
  }
  return 0;
}
