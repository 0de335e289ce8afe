// A served-city cache file of any content: reading never fails the caller, and a save after it
// writes a file that reads back with the saved entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Clock.hpp"
#include "common/Log.hpp"
#include "destination/ServedCities.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  static const Logger quiet("Fuzz", [] () -> LogManager& {
    static LogManager manager;
    manager.SetMinimumLevel(LogLevel::None);
    return manager;
  }());
  const auto path = fuzz::WriteTempFile("destinations.json", fuzz::Text(data, size));
  destination::ServedCities cities(path, SystemClock::Instance(), quiet);
  (void)cities.Find("EDDF");
  pois::Poi city;
  city.Id = "Q1";
  cities.Remember("KJFK", city);
  destination::ServedCities again(path, SystemClock::Instance(), quiet);
  const auto read = again.Find("KJFK");
  if (!read || read->Id != "Q1") std::abort();
  return 0;
}
