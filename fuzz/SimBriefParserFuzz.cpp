// SimBrief answers: any bytes as the body of the OFP answer.
#include <cstddef>
#include <cstdint>

#include "common/Json.hpp"
#include "flight/SimBriefException.hpp"
#include "flight/SimBriefParser.hpp"
#include "fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  try {
    const auto plan = flight::SimBriefParser::Parse(fuzz::Text(data, size));
    (void)plan;
  } catch (const JsonError&) {
  } catch (const flight::SimBriefException&) {
  }
  return 0;
}
