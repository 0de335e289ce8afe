/*
 * Supplies the version text and the counters' start value, each computed on the first call and
 * kept in a function-local static, which C++ initialises once even under concurrent calls.
 */
#include "hub/ProtocolInfo.hpp"

#include <random>
#include <string_view>

#include "common/BuildVersion.hpp"

namespace aislewing::hub {

const std::string& ProtocolInfo::BridgeVersion() {
  static const std::string version = FormatVersion(BuildVersion());
  return version;
}

std::int32_t ProtocolInfo::StartVersion() {
  static const std::int32_t start = [] {
    std::random_device seed;
    std::mt19937 random(seed());
    return std::uniform_int_distribution<std::int32_t>(1, MaxStartVersion)(random);
  }();
  return start;
}

std::string ProtocolInfo::FormatVersion(std::string_view version) {
  std::string fields[3] = {"0", "0", "0"};
  std::size_t field = 0;
  std::size_t start = 0;
  // Stops at the first empty or non-digit field and leaves the rest "0": "2.3-rc" gives "2.0.0",
  // as "3-rc" is rejected whole. After a trailing dot, start equals the size and the empty text
  // ends the loop.
  while (field < 3 && start <= version.size()) {
    const auto end = version.find('.', start);
    const auto text = version.substr(start, end == std::string_view::npos ? end : end - start);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) break;
    fields[field++] = std::string(text);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (field == 0) return "0.0.0";
  return fields[0] + "." + fields[1] + "." + fields[2];
}

}  // namespace aislewing::hub
