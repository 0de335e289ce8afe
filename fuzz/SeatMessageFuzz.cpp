// Seat messages: any bytes as a websocket text message, read as the envelope and then as each
// body a seat may send, the way the client hub reads them.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/JsonBind.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "hub/BootStatusBody.hpp"
#include "hub/HelloBody.hpp"
#include "hub/InboundEnvelope.hpp"
#include "hub/PingBody.hpp"
#include "ife/SafetyStatusBody.hpp"

namespace {

template <typename Body>
void ReadBody(const aislewing::JsonValue& body) {
  try {
    (void)aislewing::FromJsonValue<std::optional<Body>>(body);
  } catch (const aislewing::JsonError&) {
  } catch (const aislewing::JsonUndefinedError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  std::optional<hub::InboundEnvelope> envelope;
  try {
    envelope = FromJson<std::optional<hub::InboundEnvelope>>(fuzz::Text(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  if (!envelope) return 0;
  ReadBody<hub::HelloBody>(envelope->Body);
  ReadBody<hub::PingBody>(envelope->Body);
  ReadBody<ife::SafetyStatusBody>(envelope->Body);
  ReadBody<hub::BootStatusBody>(envelope->Body);
  return 0;
}
