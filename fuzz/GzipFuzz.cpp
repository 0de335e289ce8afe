// Gzip: any bytes inflated under a cap, whole and line by line (tolerating a cut-off end); and
// the input itself compressed and inflated back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/Gzip.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  constexpr std::size_t Cap = 1 << 20;
  const auto bytes = fuzz::Text(data, size);
  try {
    const auto inflated = GzipDecompress(bytes, Cap);
    if (inflated.size() > Cap) std::abort();
  } catch (const InvalidDataError&) {
  }
  std::istringstream stream{std::string(bytes)};
  GzipReader reader(stream);
  reader.SetTolerateTruncation(true);
  try {
    std::string line;
    std::size_t total = 0;
    while (reader.ReadLine(line) && total < Cap) total += line.size() + 1;
  } catch (const InvalidDataError&) {
  }
  if (GzipDecompress(GzipCompress(bytes, 1), size) != bytes) std::abort();
  return 0;
}
