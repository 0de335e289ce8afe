/*
 * Sets up a ClientHub that a test can steer: the clock is manual, delayed actions wait in a list,
 * and seats talk to the hub through in-memory sockets. A test connects a seat, delivers text as
 * the peer, and reads what the hub sent, raw or decoded. Nothing handed to the scheduler runs
 * until the test calls RunPending.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "InMemoryWebSocket.hpp"
#include "common/JsonReader.hpp"
#include "hub/ClientHub.hpp"
#include "support/ManualClock.hpp"

namespace aislewing::hub::test {

/// Keeps delayed actions until the test runs them.
class ManualDelayScheduler final : public DelayScheduler {
 public:
  void After(std::chrono::milliseconds delay, std::function<void()> action) override {
    pending.emplace_back(delay, std::move(action));
  }
  /// Runs the actions waiting now (not those they schedule).
  void RunPending() {
    // The list is moved out first because an action may call After, which would otherwise grow the
    // vector being walked and invalidate the loop's iterators.
    auto now = std::move(pending);
    pending.clear();
    for (auto& item : now) item.second();
  }
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
};

/// One message as a seat sees it.
struct Message {
  std::string Type;
  JsonValue Body;
  std::int64_t Seq = 0;
};

// The text must be an object with type, body and seq, since each lookup is dereferenced directly.
inline Message Decode(const std::string& text) {
  const auto json = JsonReader::Parse(text);
  const auto& object = json.AsObject();
  return Message{object.Find("type")->AsString(), *object.Find("body"),
                 std::stoll(object.Find("seq")->NumberText())};
}

inline std::vector<Message> Decode(const std::vector<std::string>& texts) {
  std::vector<Message> messages;
  for (const auto& text : texts) messages.push_back(Decode(text));
  return messages;
}

inline std::vector<std::string> Types(const std::vector<std::string>& texts) {
  std::vector<std::string> types;
  for (const auto& text : texts) types.push_back(Decode(text).Type);
  return types;
}

/// A hub over a manual clock with helpers to connect in-memory seats.
class HubFixture : public ::testing::Test {
 protected:
  struct Seat {
    std::shared_ptr<InMemoryWebSocket> Socket;
    bool Ended = false;
    std::vector<std::string> Sent() const { return Socket->Sent(); }
    /// Messages after the first `skip`.
    std::vector<std::string> SentAfter(std::size_t skip) const {
      // Sent returns a copy, so both iterators must come from this one; min turns a skip past the
      // end, such as 5 of 2 messages, into an empty result.
      auto all = Socket->Sent();
      return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
  };

  std::shared_ptr<Seat> Connect(std::string remote = "10.0.0.7") {
    auto seat = std::make_shared<Seat>();
    seat->Socket = std::make_shared<InMemoryWebSocket>();
    // Copied before the call, because remote is moved from in the same argument list.
    auto address = remote;
    hub->RunSeatClient(seat->Socket, std::move(remote), std::move(address),
                       std::make_shared<const std::string>("snapshot"),
                       [seat] { seat->Ended = true; });
    return seat;
  }

  std::shared_ptr<Seat> ConnectAdmin() {
    auto seat = std::make_shared<Seat>();
    seat->Socket = std::make_shared<InMemoryWebSocket>();
    hub->RunAdmin(seat->Socket, "127.0.0.1", std::make_shared<const std::string>("admin-state"),
                  [seat] { seat->Ended = true; });
    return seat;
  }

  static std::string Hello(const std::string& deviceId, const std::string& extra = {}) {
    // Both parts are pasted in unescaped, so extra must be ready JSON members, such as
    // "seat":"2B", without a leading comma.
    return R"({"v":1,"type":"hello","body":{"deviceId":")" + deviceId + "\"" +
           (extra.empty() ? "" : "," + extra) + "}}";
  }

  /// Connects and says hello; returns the seat with its messages so far.
  std::shared_ptr<Seat> Join(const std::string& deviceId, const std::string& extra = {}) {
    auto seat = Connect();
    seat->Socket->Deliver(Hello(deviceId, extra));
    return seat;
  }

  aislewing::test::ManualClock clock;
  std::shared_ptr<ManualDelayScheduler> scheduler = std::make_shared<ManualDelayScheduler>();
  // Declared last, since Create uses the two members above and members are initialised in
  // declaration order.
  std::shared_ptr<ClientHub> hub = ClientHub::Create(clock, scheduler);
};

}  // namespace aislewing::hub::test
