// Simulator messages: the input is one message as the library hands it over, decoded by the
// client's dispatch and, from byte 40 on, as object data of a definition of every datum type.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/Log.hpp"
#include "sim/SimConnectClient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using namespace aislewing::sim;
  static LogManager quiet;
  static SimConnectClient client(nullptr, nullptr, Logger("Fuzz", quiet));
  static const std::vector<Datum> definition = {
      {"A", "n", DataType::Int32, 0},      {"B", "n", DataType::Int64, 0},
      {"C", "n", DataType::Float32, 0},    {"D", "n", DataType::Float64, 0},
      {"E", std::nullopt, DataType::String8, 0}, {"F", std::nullopt, DataType::String260, 0}};
  const std::span<const std::uint8_t> message(data, size);
  client.Dispatch(message);
  const auto values = SimConnectClient::ParseData(message, definition);
  if (values.size() != definition.size()) std::abort();
  return 0;
}
