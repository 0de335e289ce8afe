// Trace files: the input is a trace's text, compressed here so that the line splitting, the
// header and the frame binding get exercised; input that already starts like gzip is written as
// it is, for the inflating side.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/Gzip.hpp"
#include "common/Json.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "sim/TraceFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  const auto text = fuzz::Text(data, size);
  const bool gzip = text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b';
  const auto path =
      fuzz::WriteTempFile("fuzz.awbtrace.gz", gzip ? std::string(text) : GzipCompress(text, 1));
  try {
    const auto trace = sim::TraceFiles::Read(path);
    (void)trace;
  } catch (const InvalidDataError&) {
  } catch (const JsonError&) {
  }
  return 0;
}
