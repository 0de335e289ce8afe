#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/FakeSim.hpp"
#include "sim/SimConnectClient.hpp"
#include "support/CapturedLog.hpp"

namespace aislewing::sim::test {
namespace {

namespace sc = simconnect;
using ::testing::ElementsAre;

/// A message built byte by byte, little-endian.
std::vector<std::uint8_t> MessageOf(std::uint32_t id, std::size_t size) {
  // The size goes at byte 0 and the id at byte 8; bytes 4 to 7 stay zero. For a size of 300 the
  // first four bytes are 0x2C, 0x01, 0, 0. `size` has to be at least 12 to hold the id.
  std::vector<std::uint8_t> bytes(size, 0);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, static_cast<std::uint32_t>(size));
  put(8, id);
  return bytes;
}

void PutDouble(std::vector<std::uint8_t>& bytes, std::size_t at, double value) {
  // memcpy works at any offset, aligned or not; the caller makes sure that eight bytes from `at`
  // lie within the vector.
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

class SimConnectClientTest : public ::testing::Test {
 protected:
  aislewing::test::CapturedLog log_;
  std::unique_ptr<SimConnectClient> client_ = FakeSim::NewClient(log_.MakeLogger());
};

TEST_F(SimConnectClientTest, OpensOnceAndAnswersWithTheSimulatorsVersions) {
  FakeSim::Play(R"({"open": {"name": "SunRise", "version": [1, 2, 3, 4],
                             "simConnect": [12, 0, 62651, 3]}})");
  std::optional<OpenInfo> opened;
  client_->Opened().Subscribe([&](const OpenInfo& info) { opened = info; });
  ASSERT_TRUE(client_->Open("Aislewing"));
  // A second Open on an open client reports success without making another connection.
  EXPECT_TRUE(client_->Open("Aislewing"));
  EXPECT_EQ(FakeSim::Connections(), 1);
  FakeSim::Idle();
  EXPECT_EQ(opened, (OpenInfo{"SunRise", "1.2.3.4", "12.0.62651.3"}));
  client_->Close();
  EXPECT_FALSE(client_->IsOpen());
  EXPECT_EQ(FakeSim::Connections(), 0);
}

TEST_F(SimConnectClientTest, RefusedOpenGivesFalseAndCallsSayTheClientIsClosed) {
  // A simulator that is not running is an ordinary result, false, and not an exception; a call
  // that needs the connection throws.
  FakeSim::NotRunning();
  EXPECT_FALSE(client_->Open("Aislewing"));
  EXPECT_FALSE(client_->IsOpen());
  try {
    client_->Subscribe(1, "Pause_EX1");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "SimConnect isn't open");
  }
}

TEST_F(SimConnectClientTest, ExceptionsNameTheCallTheirPacketBelongsTo) {
  FakeSim::Play(R"({"exceptions": [
      {"afterCall": "SimConnect_AddToDataDefinition", "match": "TITLE", "code": 7, "index": 1},
      {"afterCall": "SimConnect_ClearDataDefinition", "code": 0, "index": 0},
      {"atMs": 50, "code": 45, "sendId": 999999, "index": 3}]})");
  std::vector<SimConnectError> errors;
  std::mutex mutex;
  client_->Error().Subscribe([&](const SimConnectError& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  });
  ASSERT_TRUE(client_->Open("Aislewing"));
  const std::vector<Datum> datums = {{"TITLE", std::nullopt, DataType::String256, 0},
                                     {"PLANE LATITUDE", "degrees", DataType::Float64, 0}};
  client_->Define(5, datums);
  // The first Define only adds its datums; the second clears definition 5 before adding them
  // again. So the errors come as TITLE, clear, TITLE, and the scripted one at 50 ms makes four.
  client_->Define(5, datums);
  FakeSim::Step();
  FakeSim::Idle();
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].Exception, "NAME_UNRECOGNIZED");
  EXPECT_EQ(errors[0].Index, 1u);
  EXPECT_EQ(errors[0].Context, "definition 5: TITLE []");
  EXPECT_EQ(errors[1].Exception, "NONE");
  EXPECT_EQ(errors[1].Context, "clear definition 5");
  EXPECT_EQ(errors[2].Context, "definition 5: TITLE []");
  // Code 45 has no name and packet 999999 matches none of the calls made, so the number is shown
  // instead and there is no context.
  EXPECT_EQ(errors[3], (SimConnectError{"#45", 999999, 3, std::nullopt}));
}

TEST_F(SimConnectClientTest, RefusedCallThrowsWithItsCodeAndDescription) {
  // -2147467259 is 0x80004005 read as a signed 32-bit number; the error text prints it as unsigned
  // hexadecimal.
  FakeSim::Play(R"({"fail": [{"function": "SimConnect_SubscribeToSystemEvent",
                              "match": "AircraftLoaded", "result": -2147467259}]})");
  ASSERT_TRUE(client_->Open("Aislewing"));
  client_->Subscribe(1, "Pause_EX1");
  try {
    client_->Subscribe(2, "AircraftLoaded");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "SimConnect call failed (0x80004005): subscribe AircraftLoaded");
  }
}

TEST_F(SimConnectClientTest, RequestedDataArrivesDecodedByItsDefinition) {
  FakeSim::Play(R"({"variables": [{"atMs": 0, "set": {"PLANE LATITUDE": 47.25, "TITLE": "Kite",
                                                       "NUMBER OF ENGINES": 2}}]})");
  std::vector<std::vector<DatumValue>> frames;
  std::mutex mutex;
  client_->Data().Subscribe(
      [&](std::uint32_t request, std::uint32_t definition, const std::vector<DatumValue>& values) {
        std::lock_guard lock(mutex);
        if (request == 7 && definition == 5) frames.push_back(values);
      });
  ASSERT_TRUE(client_->Open("Aislewing"));
  client_->Define(5, {{"TITLE", std::nullopt, DataType::String256, 0},
                      {"PLANE LATITUDE", "degrees", DataType::Float64, 0},
                      {"NUMBER OF ENGINES", "number", DataType::Int32, 0}});
  client_->RequestData(7, 5, sc::PeriodSimFrame, sc::FlagChanged);
  FakeSim::Step();
  FakeSim::Step();  // unchanged: not sent again
  FakeSim::Idle();
  std::lock_guard lock(mutex);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 3u);
  EXPECT_EQ(frames[0][0].Text, "Kite");
  // A text has NaN as its number, and NaN does not equal itself, so this needs isnan. The Int32
  // value below arrives in the same Number field as the Float64 one.
  EXPECT_TRUE(std::isnan(frames[0][0].Number));
  EXPECT_EQ(frames[0][1], (DatumValue{std::nullopt, 47.25}));
  EXPECT_EQ(frames[0][2], (DatumValue{std::nullopt, 2}));
}

TEST_F(SimConnectClientTest, CloseFromAHandlerDoesNotWaitForThePump) {
  FakeSim::Play(R"({"quitAtMs": 100, "variables": [{"atMs": 0, "set": {"X": 1}}]})");
  std::mutex mutex;
  std::condition_variable done;
  int dataClosed = 0;
  bool quit = false;
  client_->Data().Subscribe([&](std::uint32_t, std::uint32_t, const std::vector<DatumValue>&) {
    // This handler runs on the pump, so a Close that waited for the pump to finish would wait for
    // itself for ever. The mutex is taken only after Close has returned.
    client_->Close();
    std::lock_guard lock(mutex);
    ++dataClosed;
    done.notify_all();
  });
  ASSERT_TRUE(client_->Open("Aislewing"));
  client_->Define(1, {{"X", "number", DataType::Float64, 0}});
  client_->RequestData(1, 1, sc::PeriodSimFrame, 0);
  FakeSim::Step();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return dataClosed == 1; }));
  EXPECT_FALSE(client_->IsOpen());
  // The second client's Quit handler needs this mutex, so it must not stay locked while the next
  // frame runs.
  lock.unlock();

  // A second client closes itself from its Quit handler.
  auto second = FakeSim::NewClient(log_.MakeLogger());
  second->Quit().Subscribe([&] {
    second->Close();
    std::lock_guard quitLock(mutex);
    quit = true;
    done.notify_all();
  });
  ASSERT_TRUE(second->Open("Aislewing"));
  FakeSim::Step(100);
  lock.lock();
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return quit; }));
  EXPECT_FALSE(second->IsOpen());
}

TEST(SimConnectClientDecoding, ReadsFixedWidthTextsAndShortDataAsTheyFit) {
  const std::vector<Datum> definition = {{"TITLE", std::nullopt, DataType::String8, 0},
                                         {"A", "number", DataType::Float64, 0},
                                         {"B", "number", DataType::Float64, 0},
                                         {"C", "number", DataType::Float64, 0},
                                         {"D", std::nullopt, DataType::String32, 0}};
  // Header, a string filling its 8 bytes without a zero, one number, and half of the next.
  auto message = MessageOf(sc::SimObjectData, sc::DataAt + 8 + 8 + 4);
  std::memcpy(message.data() + sc::DataAt, "ABCDEFGH", 8);
  PutDouble(message, sc::DataAt + 8, 2.5);
  const auto values = SimConnectClient::ParseData(message, definition);
  EXPECT_EQ(values[0].Text, "ABCDEFGH");
  EXPECT_EQ(values[1], (DatumValue{std::nullopt, 2.5}));
  EXPECT_EQ(values[2], DatumValue{});
  EXPECT_EQ(values[3], DatumValue{});
  EXPECT_EQ(values[4], DatumValue{});
  EXPECT_THROW(SimConnectClient::ParseData(message, {{"X", "n", DataType::Invalid, 0}}),
               std::invalid_argument);
}

TEST(SimConnectClientDecoding, DropsMessagesShorterThanTheirFieldsAndLogsEachKindOnce) {
  aislewing::test::CapturedLog log;
  SimConnectClient client(nullptr, nullptr, log.MakeLogger());
  int raised = 0;
  client.Error().Subscribe([&](const SimConnectError&) { ++raised; });
  client.Opened().Subscribe([&](const OpenInfo&) { ++raised; });
  client.SystemState().Subscribe(
      [&](std::uint32_t, std::uint32_t, float, const std::string&) { ++raised; });
  std::vector<FacilityItem> items;
  client.FacilityData().Subscribe([&](const FacilityItem& item) { items.push_back(item); });

  struct Case {
    std::vector<std::uint8_t> Bytes;
  };
  const std::vector<Case> shortOnes = {
      {{1, 2, 3}},                          // not even a header
      {MessageOf(sc::Exception, 23)},       // exception needs 24 bytes
      {MessageOf(sc::Exception, 20)},       // the same kind again: not logged twice
      {MessageOf(sc::Open, 299)},           // open needs 300
      {MessageOf(sc::SystemState, 23)},     // system state needs 24
      {MessageOf(sc::FacilityData, 39)},    // facility data needs 40
  };
  // Dispatch returns true for a dropped message too, just as it does for the complete ones and the
  // unknown id below.
  for (const auto& [bytes] : shortOnes) EXPECT_TRUE(client.Dispatch(bytes));
  EXPECT_EQ(raised, 0);
  EXPECT_TRUE(items.empty());
  int logged = 0;
  for (const auto& message : log.Messages()) {
    if (message.find("shorter than its fields") != std::string::npos) ++logged;
  }
  // Six messages but five log lines: the two exceptions are one kind, and the three bytes without
  // a header count as a kind of their own.
  EXPECT_EQ(logged, 5);

  // A system state whose text runs to the message's end, and a 40-byte facility message.
  auto state = MessageOf(sc::SystemState, sc::StateTextAt + 3);
  std::memcpy(state.data() + sc::StateTextAt, "abc", 3);
  std::string text;
  client.SystemState().Subscribe(
      [&](std::uint32_t, std::uint32_t, float, const std::string& value) { text = value; });
  EXPECT_TRUE(client.Dispatch(state));
  EXPECT_EQ(text, "abc");
  // One byte more than the facility message dropped above: the fixed fields now fit, and the data
  // after them is empty, not null.
  EXPECT_TRUE(client.Dispatch(MessageOf(sc::FacilityData, 40)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].Data->empty());
  EXPECT_TRUE(client.Dispatch(MessageOf(77, 12)));  // unknown ids are ignored
}

TEST(SimConnectClientLoading, MissingLibraryOrOpenFunctionIsALoadError) {
  // The first path names no file; the second is zlib, which loads but has no SimConnect open
  // function. Both make Open throw, whereas a simulator that is not running makes it return false.
  for (const char* path : {"/nonexistent/libSimConnect.so", "libz.so.1"}) {
    SimConnectClient client(std::make_shared<platform::DlSimConnectLibrary>(
                                std::vector<std::filesystem::path>{path}),
                            std::make_shared<platform::WakeEvent>(), Logger("Test"));
    EXPECT_THROW(client.Open("Aislewing"), SimConnectLoadError) << path;
    EXPECT_FALSE(client.IsOpen());
  }
}

TEST(SimConnectRecords, PrintedForms) {
  // Code 44 still has a name; 45 and the largest 32-bit value do not and print as their number,
  // unsigned, so the latter does not show as -1.
  const std::pair<std::uint32_t, const char*> names[] = {
      {0, "NONE"},
      {1, "ERROR"},
      {7, "NAME_UNRECOGNIZED"},
      {13, "WEATHER_INVALID_PORT"},
      {17, "WEATHER_UNABLE_TO_REMOVE_STATION"},
      {24, "OPERATION_INVALID_FOR_OBJECT_TYPE"},
      {33, "OBJECT_OUTSIDE_REALITY_BUBBLE"},
      {38, "JETWAY_DATA"},
      {43, "SET_INPUT_EVENT_FAILED"},
      {44, "EVENT_NAME_RESERVED"},
      {45, "#45"},
      {4294967295u, "#4294967295"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(ExceptionName(code), name) << code;
  std::ostringstream text;
  // One third shows the number limited to ten significant digits; the second value has a text,
  // which is printed without its NaN.
  text << DatumValue{std::nullopt, 1.0 / 3} << "|" << DatumValue{"A320", NAN};
  EXPECT_EQ(text.str(), "0.3333333333|A320");
}

}  // namespace
}  // namespace aislewing::sim::test
