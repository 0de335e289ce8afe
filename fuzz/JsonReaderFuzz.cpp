// Feeds arbitrary bytes to the JSON reader in both modes and to the typed binding, and checks
// that whatever reads also writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace aislewing {
namespace {

// The same bytes are read three times: as an untyped tree in strict and then lenient mode, and as
// a FuzzBody, whose fields mix plain, optional, nested, list, map and raw JSON values. A JsonError
// on a first read just ends that pass. Reading back written text happens outside the try blocks,
// so an error there escapes and stops the run like a failed Check.
struct FuzzPoint {
  double Lat = 0;
  std::optional<std::int32_t> Alt;
  friend bool operator==(const FuzzPoint&, const FuzzPoint&) = default;
};
AISLEWING_JSON_FIELDS(FuzzPoint, Lat, Alt)

struct FuzzBody {
  std::int32_t V = 0;
  std::int64_t Seq = 0;
  bool Flag = false;
  std::optional<bool> MaybeFlag;
  std::string Type;
  std::optional<std::string> Detail;
  std::optional<DateTimeOffset> Time;
  std::vector<FuzzPoint> Route;
  OrderedMap<std::string, double> LVars;
  std::optional<FuzzPoint> Origin;
  JsonValue Body;
  friend bool operator==(const FuzzBody&, const FuzzBody&) = default;
};
AISLEWING_JSON_FIELDS(FuzzBody, V, Seq, Flag, MaybeFlag, Type, Detail, Time, Route, LVars, Origin,
                      Body)

using aislewing::fuzz::Check;

void FuzzTree(std::string_view text, JsonReadMode mode) {
  JsonValue tree;
  try {
    tree = JsonReader::Parse(text, mode);
  } catch (const JsonError&) {
    return;
  }
  // Both escapings are written compact and indented, and all four texts are read back without
  // naming a mode, so even a tree read leniently must be written as text the default mode accepts.
  for (auto escaping : {JsonEscaping::Strict, JsonEscaping::Relaxed}) {
    auto written = ToJson(tree, {escaping, false});
    Check(JsonReader::Parse(written) == tree);
    auto indented = ToJson(tree, {escaping, true});
    Check(JsonReader::Parse(indented) == tree);
  }
}

void FuzzBind(std::string_view text) {
  FuzzBody body;
  try {
    body = FromJson<FuzzBody>(text);
  } catch (const JsonError&) {
    return;
  }
  // JSON text has no undefined value, so an undefined Body becomes null before writing; otherwise
  // the comparison would expect undefined to survive the round trip.
  if (body.Body.IsUndefined()) body.Body = nullptr;
  auto written = ToJson(body);
  Check(FromJson<FuzzBody>(written) == body);
}

}  // namespace
}  // namespace aislewing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  aislewing::FuzzTree(text, aislewing::JsonReadMode::Strict);
  aislewing::FuzzTree(text, aislewing::JsonReadMode::Lenient);
  aislewing::FuzzBind(text);
  return 0;
}
