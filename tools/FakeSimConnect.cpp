// A stand-in for the simulator's library on machines without the simulator: it plays a JSON
// script (named by AISLEWING_FAKE_SIM, or handed in through AislewingFakeSim_Control) or a
// recorded trace as the simulator, so that the bridge's SimConnect client and MSFS source run end
// to end. Without a script it acts as a simulator that is not running: every open is refused.
//
// Script (every member optional):
//   "refuseOpens": n             the first n opens are refused
//   "open": {"name": "SunRise", "version": [1,0,0,0], "simConnect": [12,0,0,0], "atMs": 0}
//                                the open answer, sent at once or at the first frame from atMs on
//   "frameMs": 50                one simulation frame every frameMs of stand-in time
//   "trace": "path"              a trace file whose samples give the variables over time
//   "variables": [{"atMs": 0, "set": {"PLANE LATITUDE": 47.4, "TITLE": "A320"}}]
//                                values held from atMs on (over the trace's)
//   "events": [{"atMs": 100, "name": "Pause_EX1", "data": 1},
//              {"atMs": 200, "name": "AircraftLoaded", "file": "x/aircraft.cfg"}]
//   "states": {"AircraftLoaded": [{"atMs": 0, "text": "x/aircraft.cfg"}]}
//   "fail": [{"function": "SimConnect_SubscribeToSystemEvent", "match": "Pause_EX1",
//             "result": -2147467259}]    a call whose texts contain "match" fails with "result"
//   "exceptions": [{"afterCall": "SimConnect_AddToDataDefinition", "match": "TITLE",
//                   "code": 7, "index": 1},          an exception about that call's packet
//                  {"atMs": 0, "code": 45, "sendId": 999999}]
//   "quitAtMs": 5000             the simulator quits
//   "raw": [{"atMs": 0, "hex": "0c000000..."}]       messages sent as given (malformed ones)
//   "facilities": {"KSEA": [{"type": 0, "values": {"LATITUDE": 47.4, "N_RUNWAYS": 1}},
//                           {"type": 17, "values": {"NAME": "A"}}, {"type": 1, "hex": "..."}]}
//                                facility items laid out by the registered facility fields of
//                                their kind, each with the simulator's width, or given as bytes
//
// Time: the wall clock from the first open, unless a test switched to manual time with the
// control entry ("manual"), after which only "step" moves it (and runs one frame).

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Json.hpp"
#include "common/JsonReader.hpp"
#include "sim/SimConnectApi.hpp"
#include "sim/TraceFiles.hpp"

namespace {

using aislewing::JsonReader;
using aislewing::JsonReadMode;
using aislewing::JsonValue;
namespace sc = aislewing::sim::simconnect;

// The bit pattern of -2147467259 as a signed 32-bit number, the same result ScriptedFailure falls
// back to when a "fail" entry names none.
constexpr SimConnectResult kFail = static_cast<SimConnectResult>(0x80004005u);
// Bounds the text taken from a script file: 64 << 20 = 67,108,864 bytes. Text handed in through
// the control entry is not cut.
constexpr std::size_t kMaxScriptBytes = 64u << 20;

// Reads a script value leniently: true is 1, false is 0 and text goes through strtod. The fallback
// answers only for a missing value, null, an object or an array; text without a number in it gives
// 0 instead.
double Number(const JsonValue* value, double fallback = 0) {
  if (!value) return fallback;
  if (value->IsNumber()) return std::strtod(value->NumberText().c_str(), nullptr);
  if (value->IsBool()) return value->AsBool() ? 1 : 0;
  // "NaN" and "Infinity" stand for the values JSON cannot hold.
  if (value->IsString()) return std::strtod(value->AsString().c_str(), nullptr);
  return fallback;
}

// A missing member and one of another type both read as empty text, so callers need no check of
// their own.
std::string TextOf(const JsonValue* value) {
  return value && value->IsString() ? value->AsString() : std::string();
}

// Takes the digits two by two, so the text must hold no spaces or separators: "0c00" gives the
// bytes 12 and 0. A last digit without a partner is dropped, so "0c0" gives only 12.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

/// A little-endian message under construction.
class Message {
 public:
  // A message starts with three 32-bit words: its size at 0, a fixed 1 at 4 and its id at 8. The
  // size must therefore be at least 12, since Put32 does no bounds check. The other bytes start as
  // zero, so a field nobody sets reads as 0.
  Message(std::uint32_t id, std::size_t size) : bytes_(size, 0) {
    Put32(0, static_cast<std::uint32_t>(size));
    Put32(4, 1);
    Put32(8, id);
  }
  // Writes the lowest byte first whatever the machine's own byte order: 300 = 0x12C becomes 2C 01
  // 00 00. The four bytes must already lie inside the message.
  void Put32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void PutFloat(std::size_t at, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Put32(at, bits);
  }
  // Writes no terminating zero. Callers pass the field's width less one, so a text that is too
  // long is cut and the last byte of the zero-filled field still ends it.
  void PutText(std::size_t at, const std::string& text, std::size_t width) {
    std::memcpy(bytes_.data() + at, text.data(), std::min(text.size(), width));
  }
  // Writes the size word again, so a message built as a bare head and then extended announces its
  // real length: a head of 40 bytes with 12 appended says 52.
  void Append(const std::vector<std::uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    Put32(0, static_cast<std::uint32_t>(bytes_.size()));
  }
  // Moves the bytes out, so nothing may be written to the message afterwards.
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One variable of a data definition. Type selects the encoding and width in Encode, where 4 is an
// 8-byte double.
struct DatumDefinition {
  std::string Name;
  std::int32_t Type = 4;
};

// A standing data request, stored under its request id. Step records in it what was sent and in
// which second, and decides from that whether the next frame sends again.
struct Request {
  std::uint32_t DefinitionId = 0;
  std::uint32_t Period = 0;
  std::uint32_t Flags = 0;
  // Empty until the first send: this marks a one-time request as still open and makes the first
  // comparison under FlagChanged come out as different.
  std::optional<std::vector<std::uint8_t>> LastSent;
  // -1 equals no real second, so a request with PeriodSecond is also served during second 0.
  std::int64_t LastSecond = -1;
};

// What is kept for one client between its open and its close, guarded by FakeSim's mutex. Library
// calls fill the definitions, requests and subscriptions, Step turns them into messages in Queue,
// and NextDispatch hands these out one at a time through Current.
struct Connection {
  int EventFd = -1;
  std::map<std::uint32_t, std::vector<DatumDefinition>> Definitions;
  std::map<std::uint32_t, Request> Requests;
  // From event name to the client's event id; subscribing to the same name again replaces the id.
  std::map<std::string, std::uint32_t> Subscriptions;
  std::map<std::uint32_t, std::vector<std::string>> FacilityDefinitions;
  // Number of the last accepted call, 1 for the first. Exceptions about a call carry it as their
  // send id, so the client can tell which call is meant.
  std::uint32_t LastPacket = 0;
  std::deque<std::vector<std::uint8_t>> Queue;
  std::vector<std::uint8_t> Current;  ///< readable until the next GetNextDispatch
  bool Drained = true;                ///< a dispatch found nothing after the last message
  // Lies below 0 so that entries with "atMs" 0 are new to the first frame: 0 > -1.
  double LastStepMs = -1;
  bool Quit = false;
  std::optional<std::vector<std::uint8_t>> HeldOpen;  ///< the open answer, until its frame
  double OpenAtMs = 0;
  // Its destructor asks the thread to stop and joins it. The thread takes FakeSim's mutex for each
  // frame, so a connection must not be destroyed while that mutex is held.
  std::jthread Clock;  ///< wall-clock frames; none under manual time
};

class FakeSim {
 public:
  static FakeSim& Instance() {
    static FakeSim* sim = new FakeSim();  // never destroyed: frame threads may outlive exit
    return *sim;
  }

  SimConnectResult Open(SimConnectHandle* handle, SimConnectEventHandle eventFd) {
    std::unique_lock lock(mutex_);
    // The environment is looked at only if no script was handed in before the first open, so one
    // given through the control entry takes precedence.
    if (!scriptLoaded_) LoadScriptFromEnvironment();
    // The test for a script comes first, so opens without one are not counted. With "refuseOpens"
    // 2 the counter reads 0 and 1 at the refused opens and 2 at the first accepted one.
    if (!script_ || opens_++ < static_cast<int>(Number(script_->AsObject().Find("refuseOpens")))) {
      return kFail;
    }
    // The first accepted open is time 0 for "atMs" values. Later connections share this clock: one
    // opened at 3000 ms does not start again at 0.
    if (!manual_ && !clockStarted_) {
      clockStart_ = std::chrono::steady_clock::now();
      clockStarted_ = true;
    }
    auto connection = std::make_unique<Connection>();
    connection->EventFd = static_cast<int>(eventFd);
    Connection* raw = connection.get();
    const auto* open = script_->AsObject().Find("open");
    Message answer(sc::Open, 300);
    std::string name = "SunRise";
    if (open && open->IsObject()) {
      if (const auto* given = open->AsObject().Find("name")) name = TextOf(given);
      PutVersion(answer, sc::OpenAppVersionAt, open->AsObject().Find("version"));
      PutVersion(answer, sc::OpenSimConnectVersionAt, open->AsObject().Find("simConnect"));
    }
    answer.PutText(sc::OpenNameAt, name, sc::OpenNameWidth - 1);
    // Just having "atMs" in "open", even as 0, leaves the answer to a frame in Step. Without it
    // the answer is queued before this function returns, so the client can read it at once.
    const JsonValue* openAt = open && open->IsObject() ? open->AsObject().Find("atMs") : nullptr;
    if (openAt) {
      raw->HeldOpen = answer.Take();
      raw->OpenAtMs = Number(openAt);
    } else {
      Queue(*raw, answer.Take());
    }
    // Ids count up from 1 and are not used twice, so a handle is never null and a stale one finds
    // no connection.
    const std::uint64_t id = ++lastHandle_;
    connections_[id] = std::move(connection);
    *handle = reinterpret_cast<SimConnectHandle>(id);
    // A connection opened under manual time gets no frame thread, and a later "live" does not give
    // it one; its frames come from "step".
    if (!manual_) {
      const double frameMs = FrameMs();
      // The frame length is captured here, so a script loaded later does not change the pace of
      // this thread. The thread keeps the id rather than a pointer, because Close may take the
      // connection away between two frames.
      raw->Clock = std::jthread([this, id, frameMs](std::stop_token stop) {
        std::mutex sleepMutex;
        std::condition_variable_any sleep;
        std::unique_lock sleepLock(sleepMutex);
        while (!stop.stop_requested()) {
          // A sleep that a stop request can end early. The predicate stays false, so a wake-up
          // without cause does not shorten the frame, and the mutex is local because nothing else
          // shares this wait. With 50 ms the time-out is 50,000 microseconds.
          sleep.wait_for(sleepLock, stop,
                         std::chrono::microseconds(static_cast<long>(frameMs * 1000)),
                         [] { return false; });
          if (stop.stop_requested()) break;
          std::lock_guard frameLock(mutex_);
          // Looked up anew under the lock for each frame; once Close has erased the entry, a late
          // frame does nothing.
          auto found = connections_.find(id);
          if (found != connections_.end()) Step(*found->second, NowMs());
        }
      });
    }
    return 0;
  }

  // Takes the connection out of the map under the lock but destroys it after letting go.
  // Destroying it inside would wait for a frame thread that may itself be waiting for the same
  // lock. Closing a handle a second time fails, as its entry is gone.
  SimConnectResult Close(SimConnectHandle handle) {
    std::unique_ptr<Connection> gone;
    {
      std::lock_guard lock(mutex_);
      auto found = connections_.find(reinterpret_cast<std::uint64_t>(handle));
      if (found == connections_.end()) return kFail;
      gone = std::move(found->second);
      connections_.erase(found);
      // Unread messages of this connection no longer count, so a waiting "idle" has to check
      // again.
      changed_.notify_all();
    }
    gone.reset();  // joins the frame thread outside the lock it takes
    return 0;
  }

  /// Runs one library call on the connection: counts its packet, applies a scripted failure,
  /// then `call`, then queues the scripted exceptions about it.
  template <typename Body>
  SimConnectResult Call(SimConnectHandle handle, const char* function,
                        std::initializer_list<const char*> texts, Body&& call) {
    std::lock_guard lock(mutex_);
    Connection* connection = Find(handle);
    if (!connection) return kFail;
    // A scripted failure returns before the packet is counted and before the body runs, so the
    // failed call uses up no number and leaves the connection as it was.
    if (const auto result = ScriptedFailure(function, texts)) return *result;
    ++connection->LastPacket;
    call(*connection);
    // Comes after the body, so an exception is queued behind an answer the call itself produced,
    // and the packet number still belongs to this call.
    QueueCallExceptions(*connection, function, texts);
    return 0;
  }

  // Does not go through Call, so asking for the number neither changes it nor can be made to fail
  // by the script. It is 0 before the first counted call.
  SimConnectResult LastPacket(SimConnectHandle handle, std::uint32_t* packet) {
    std::lock_guard lock(mutex_);
    Connection* connection = Find(handle);
    if (!connection) return kFail;
    *packet = connection->LastPacket;
    return 0;
  }

  SimConnectResult NextDispatch(SimConnectHandle handle, const std::uint8_t** message,
                                std::uint32_t* size) {
    std::lock_guard lock(mutex_);
    // Reading goes on after the simulator quit; otherwise the client could not fetch the quit
    // message or what was queued ahead of it.
    Connection* connection = Find(handle, true);
    if (!connection) return kFail;
    // An empty queue is reported as a failed call. That the reader came back for more also shows
    // that it has finished with the previous message, which is what "idle" waits for.
    if (connection->Queue.empty()) {
      connection->Drained = true;
      changed_.notify_all();
      return kFail;
    }
    // The bytes move into the connection so that the returned pointer outlives the queue entry.
    // The next successful dispatch replaces them, so the caller must be done with one message
    // before fetching another.
    connection->Current = std::move(connection->Queue.front());
    connection->Queue.pop_front();
    *message = connection->Current.data();
    *size = static_cast<std::uint32_t>(connection->Current.size());
    return 0;
  }

  // Runs as the body of a Call, with the mutex held. A state the script does not list is still
  // answered, with an empty text, so a client waiting for its request id is not left hanging.
  void RequestSystemState(Connection& connection, std::uint32_t requestId,
                          const std::string& name) {
    Message answer(sc::SystemState, sc::StateTextAt + sc::StateTextWidth);
    answer.Put32(sc::StateRequestIdAt, requestId);
    if (script_) {
      if (const auto* states = script_->AsObject().Find("states"); states && states->IsObject()) {
        if (const auto* timeline = states->AsObject().Find(name)) {
          answer.PutText(sc::StateTextAt, TextAt(*timeline, NowMs()), sc::StateTextWidth - 1);
        }
      }
    }
    Queue(connection, answer.Take());
  }

  // Queues one message for each item the script has for this code and then an end message, all
  // carrying the request id. Runs as the body of a Call, with the mutex held.
  void RequestFacility(Connection& connection, std::uint32_t definitionId,
                       std::uint32_t requestId, const std::string& icao) {
    const JsonValue* items = nullptr;
    if (const auto* facilities = script_->AsObject().Find("facilities");
        facilities && facilities->IsObject()) {
      items = facilities->AsObject().Find(icao);
    }
    if (items && items->IsArray()) {
      std::map<std::uint32_t, std::uint32_t> indexes;  // next item index by type
      std::map<std::uint32_t, std::uint32_t> counts;
      // Items are counted per type beforehand because each message states the length of its list.
      // For the types 0, 17, 17 the two of type 17 go out with index 0 and 1 and list size 2.
      for (const JsonValue& item : items->AsArray()) {
        if (item.IsObject()) ++counts[static_cast<std::uint32_t>(Number(item.AsObject().Find("type")))];
      }
      for (const JsonValue& item : items->AsArray()) {
        if (!item.IsObject()) continue;
        const auto type = static_cast<std::uint32_t>(Number(item.AsObject().Find("type")));
        Message data(sc::FacilityData, sc::FacilityDataAt);
        data.Put32(sc::FacilityRequestIdAt, requestId);
        data.Put32(sc::FacilityTypeAt, type);
        data.Put32(sc::FacilityItemIndexAt, indexes[type]++);
        data.Put32(sc::FacilityListSizeAt, counts[type]);
        // Bytes given as "hex" replace the laid-out record but keep the regular head, so a test
        // can send a record that disagrees with the registered fields.
        if (const auto* hex = item.AsObject().Find("hex")) {
          data.Append(FromHex(TextOf(hex)));
        } else {
          // A definition id nobody registered gives an empty field list here, and so a message
          // that ends after its head.
          data.Append(LayOut(connection.FacilityDefinitions[definitionId], type,
                             item.AsObject().Find("values")));
        }
        Queue(connection, data.Take());
      }
    }
    // Sent for an unknown code as well: the client then gets the end without any data. The request
    // id at 12 directly follows the three header words, which makes 16 bytes.
    Message end(sc::FacilityDataEnd, 16);
    end.Put32(12, requestId);
    Queue(connection, end.Take());
  }

  /// A facility record's bytes: the registered fields of its kind (between "OPEN <KIND>" and the
  /// next "OPEN" or its "CLOSE"), each with the width the simulator gives it, values from `values`.
  static std::vector<std::uint8_t> LayOut(const std::vector<std::string>& fields,
                                          std::uint32_t type, const JsonValue* values) {
    // A type that is not in this table yields an empty record.
    static const std::map<std::uint32_t, std::string> kinds = {
        {0, "AIRPORT"}, {1, "RUNWAY"}, {14, "TAXI_POINT"}, {15, "TAXI_PARKING"},
        {16, "TAXI_PATH"}, {17, "TAXI_NAME"}};
    // Fields listed here take 8 bytes and those in the next table 4 as a float. NAME of a
    // TAXI_NAME takes 32 bytes, and the rest are 4-byte integers. The tables go by kind, so a new
    // field with a fraction has to be entered under its own kind or it is cut to a whole number.
    static const std::map<std::string, std::vector<std::string>> doubles = {
        {"AIRPORT",
         {"LATITUDE", "LONGITUDE", "ALTITUDE", "TOWER_LATITUDE", "TOWER_LONGITUDE",
          "TOWER_ALTITUDE"}},
        {"RUNWAY", {"LATITUDE", "LONGITUDE", "ALTITUDE"}}};
    static const std::map<std::string, std::vector<std::string>> floats = {
        {"RUNWAY", {"HEADING", "LENGTH", "WIDTH"}},
        {"TAXI_POINT", {"BIAS_X", "BIAS_Z"}},
        {"TAXI_PARKING", {"HEADING", "RADIUS", "BIAS_X", "BIAS_Z"}},
        {"TAXI_PATH", {"WIDTH"}}};
    const auto has = [](const auto& table, const std::string& kind, const std::string& field) {
      auto found = table.find(kind);
      return found != table.end() &&
             std::find(found->second.begin(), found->second.end(), field) != found->second.end();
    };
    std::vector<std::uint8_t> bytes;
    const auto kind = kinds.find(type);
    if (kind == kinds.end()) return bytes;
    // The definition is one flat list in which kinds nest. For "OPEN AIRPORT", "LATITUDE",
    // "N_RUNWAYS", "OPEN RUNWAY" an airport record is 8 + 4 = 12 bytes.
    bool inside = false;
    for (const std::string& field : fields) {
      if (field == "OPEN " + kind->second) {
        inside = true;
        continue;
      }
      if (!inside) continue;
      // Stops at a nested "OPEN" too, so a kind's own fields must be registered ahead of the kinds
      // inside it; those after a nested block are not laid out.
      if (field.rfind("OPEN ", 0) == 0 || field.rfind("CLOSE ", 0) == 0) break;
      const JsonValue* value = values && values->IsObject() ? values->AsObject().Find(field) : nullptr;
      std::uint8_t buffer[32] = {};
      std::size_t width = 4;
      if (has(doubles, kind->second, field)) {
        const double number = Number(value);
        // The assignment inside the call also sets how many bytes are appended below; the name
        // field does the same with 32.
        std::memcpy(buffer, &number, width = 8);
      } else if (has(floats, kind->second, field)) {
        const auto number = static_cast<float>(Number(value));
        std::memcpy(buffer, &number, sizeof number);
      } else if (kind->second == "TAXI_NAME" && field == "NAME") {
        const std::string text = TextOf(value);
        std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), width = 32));
      } else {
        // Goes through a signed 64-bit integer because converting a negative double straight to an
        // unsigned type is undefined. This way -1 becomes 0xFFFFFFFF.
        const auto number = static_cast<std::uint32_t>(static_cast<std::int64_t>(Number(value)));
        std::memcpy(buffer, &number, sizeof number);
      }
      bytes.insert(bytes.end(), buffer, buffer + width);
    }
    return bytes;
  }

  // Carries out one command from a test, with the mutex held. Connections stay open across
  // "script", "manual" and "live"; an unknown command returns -1.
  int Control(const std::string& command, const char* argument) {
    std::unique_lock lock(mutex_);
    if (command == "script") {
      LoadScript(argument ? std::optional<std::string>(argument) : std::nullopt);
      return 0;
    }
    if (command == "manual") {
      manual_ = true;
      manualMs_ = 0;
      return 0;
    }
    if (command == "live") {
      manual_ = false;
      return 0;
    }
    if (command == "step") {
      // One step is one frame whatever its length: a step of 5000 queues every entry that came due
      // in those 5000 ms at once, while periodic data is sent at most once for each request.
      manualMs_ += argument ? std::strtod(argument, nullptr) : FrameMs();
      for (auto& [id, connection] : connections_) Step(*connection, manualMs_);
      return 0;
    }
    if (command == "idle") {
      // Waits until every connection's reader found its queue empty after the last message, so
      // everything sent so far has been handled; 1 when the guard of 10 s ran out.
      const bool idle = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        // The wait gives up the mutex while it sleeps, so readers can go on dispatching. With no
        // connection open the loop finds nothing to object to and the result is idle.
        for (auto& [id, connection] : connections_) {
          if (!connection->Queue.empty() || !connection->Drained) return false;
        }
        return true;
      });
      return idle ? 0 : 1;
    }
    if (command == "connections") return static_cast<int>(connections_.size());
    return -1;
  }

  std::mutex& Mutex() { return mutex_; }

 private:
  FakeSim() = default;

  // An unset or empty variable and a file that can't be read all end as "no script", so opens are
  // refused rather than an error being raised.
  void LoadScriptFromEnvironment() {
    const char* path = std::getenv("AISLEWING_FAKE_SIM");
    if (!path || !*path) {
      LoadScript(std::nullopt);
      return;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    LoadScript(file ? std::optional<std::string>(text.str().substr(0, kMaxScriptBytes))
                    : std::nullopt);
  }

  // Replaces the script and starts its time and open count afresh. Text that is not valid JSON, or
  // not an object, counts as no script. The flag is set at the top, so after a failed load the
  // environment is not tried again.
  void LoadScript(const std::optional<std::string>& text) {
    scriptLoaded_ = true;
    opens_ = 0;
    // Makes the next accepted open restart the wall clock, so the new script's "atMs" values count
    // from there.
    clockStarted_ = false;
    manualMs_ = 0;
    script_.reset();
    trace_.clear();
    if (!text) return;
    try {
      script_ = JsonReader::Parse(*text, JsonReadMode::Lenient);
      if (!script_->IsObject()) script_.reset();
    } catch (const std::exception&) {
      script_.reset();
    }
    if (!script_) return;
    if (const auto* trace = script_->AsObject().Find("trace"); trace && trace->IsString()) {
      // A trace that can't be read leaves the rest of the script in force; variables then come
      // from "variables" alone.
      try {
        auto [header, frames] = aislewing::sim::TraceFiles::Read(trace->AsString());
        traceAircraft_ = header.Aircraft.value_or(aislewing::sim::SimAircraft{});
        trace_ = std::move(frames);
      } catch (const std::exception&) {
        trace_.clear();
      }
    }
  }

  // Fills up to four 32-bit words. A missing or shorter list leaves the remaining words at 0, and
  // further entries are ignored.
  static void PutVersion(Message& message, std::size_t at, const JsonValue* version) {
    if (!version || !version->IsArray()) return;
    for (std::size_t i = 0; i < 4 && i < version->AsArray().size(); ++i) {
      message.Put32(at + 4 * i, static_cast<std::uint32_t>(Number(&version->AsArray()[i])));
    }
  }

  double FrameMs() const {
    const double frame = script_ ? Number(script_->AsObject().Find("frameMs"), 50) : 50;
    // Zero, a negative number or NaN falls back to 50, which keeps the frame thread from spinning
    // without a pause.
    return frame > 0 ? frame : 50;
  }

  // Milliseconds on the scale of the script's "atMs". It is 0 until an open has started the wall
  // clock.
  double NowMs() const {
    if (manual_) return manualMs_;
    if (!clockStarted_) return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                     clockStart_)
        .count();
  }

  /// The connection, unless it is gone or (for anything but reading messages) the simulator quit.
  Connection* Find(SimConnectHandle handle, bool afterQuit = false) {
    // The map is searched with the handle's number and the handle is not dereferenced, so a closed
    // or made-up one yields null.
    auto found = connections_.find(reinterpret_cast<std::uint64_t>(handle));
    if (found == connections_.end() || (found->second->Quit && !afterQuit)) return nullptr;
    return found->second.get();
  }

  // Adds a message and wakes the client. Clearing Drained matters as much as the queue itself:
  // "idle" must hold until the reader has come back once more after this message.
  void Queue(Connection& connection, std::vector<std::uint8_t> message) {
    connection.Queue.push_back(std::move(message));
    connection.Drained = false;
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte integer and adds it to its counter, which makes the descriptor
    // readable for a client that waits on it.
    [[maybe_unused]] const auto written = write(connection.EventFd, &one, sizeof one);
  }

  static bool Matches(const JsonValue& entry, const char* function,
                      std::initializer_list<const char*> texts) {
    if (!entry.IsObject()) return false;
    const auto& object = entry.AsObject();
    // An entry uses either "function" or "afterCall", so joining the two gives the one that is
    // present. An exception entry with only "atMs" gives empty text, which equals no function
    // name, and is left to Step.
    const std::string wanted =
        TextOf(object.Find("function")) + TextOf(object.Find("afterCall"));
    if (wanted != function) return false;
    const std::string match = TextOf(object.Find("match"));
    if (match.empty()) return true;
    // One text containing the wanted part is enough; upper and lower case count. Null texts are
    // skipped, and a call that passes no texts matches only entries without "match".
    for (const char* text : texts) {
      if (text && std::string(text).find(match) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<SimConnectResult> ScriptedFailure(const char* function,
                                                  std::initializer_list<const char*> texts) {
    if (!script_) return std::nullopt;
    const auto* fail = script_->AsObject().Find("fail");
    if (!fail || !fail->IsArray()) return std::nullopt;
    // The first matching entry decides, and it applies to every such call, not just the first.
    for (const JsonValue& entry : fail->AsArray()) {
      if (Matches(entry, function, texts)) {
        // Passes through a 64-bit integer so that scripts can write results as signed decimals:
        // -2147467259 ends up as the bits of kFail.
        return static_cast<SimConnectResult>(
            static_cast<std::int64_t>(Number(entry.AsObject().Find("result"), -2147467259.0)));
      }
    }
    return std::nullopt;
  }

  void QueueException(Connection& connection, std::uint32_t code, std::uint32_t sendId,
                      std::uint32_t index) {
    Message exception(sc::Exception, 24);
    exception.Put32(sc::ExceptionCodeAt, code);
    exception.Put32(sc::ExceptionSendIdAt, sendId);
    exception.Put32(sc::ExceptionIndexAt, index);
    Queue(connection, exception.Take());
  }

  void QueueCallExceptions(Connection& connection, const char* function,
                           std::initializer_list<const char*> texts) {
    const auto* exceptions = script_ ? script_->AsObject().Find("exceptions") : nullptr;
    if (!exceptions || !exceptions->IsArray()) return;
    // Queues an exception for each matching entry, in script order. If adding "TITLE" was the
    // connection's third counted call, its exception carries send id 3.
    for (const JsonValue& entry : exceptions->AsArray()) {
      if (!Matches(entry, function, texts)) continue;
      QueueException(connection, static_cast<std::uint32_t>(Number(entry.AsObject().Find("code"))),
                     connection.LastPacket,
                     static_cast<std::uint32_t>(Number(entry.AsObject().Find("index"))));
    }
  }

  /// The value of a timeline [{"atMs", "text"}] at `nowMs`: its last entry not after it.
  static std::string TextAt(const JsonValue& timeline, double nowMs) {
    std::string text;
    if (!timeline.IsArray()) return text;
    for (const JsonValue& entry : timeline.AsArray()) {
      // Later entries in the list overwrite earlier ones, so a timeline must be written in order
      // of time. With entries at 0 and 500, asking at 400 gives the first.
      if (!entry.IsObject() || Number(entry.AsObject().Find("atMs")) > nowMs) continue;
      text = TextOf(entry.AsObject().Find("text"));
    }
    return text;
  }

  /// A variable's value at `nowMs`: the script's latest setting, else the trace's frame.
  JsonValue ValueAt(const std::string& name, double nowMs) const {
    JsonValue value;
    if (const auto* variables = script_->AsObject().Find("variables");
        variables && variables->IsArray()) {
      for (const JsonValue& entry : variables->AsArray()) {
        // Settings add up name by name: if the entry at 0 sets latitude and title and the one at
        // 100 only latitude, the title from 0 still holds at 150. As in TextAt, list order
        // decides, not the larger "atMs".
        if (!entry.IsObject() || Number(entry.AsObject().Find("atMs")) > nowMs) continue;
        if (const auto* set = entry.AsObject().Find("set"); set && set->IsObject()) {
          if (const auto* given = set->AsObject().Find(name)) value = *given;
        }
      }
    }
    if (value.IsUndefined() && !trace_.empty()) value = TraceValue(name, nowMs);
    return value;
  }

  // Answers for a simulator variable from the recorded frame in force at this time, translating
  // names and units to what the client asks for. The trace must not be empty, which ValueAt checks
  // beforehand.
  JsonValue TraceValue(const std::string& name, double nowMs) const {
    std::size_t index = 0;
    // Finds the last frame not later than now: with frames at 0, 100 and 200, time 150 picks the
    // one at 100. Before the start the first frame is used, and after the end the last one stays
    // in force. Frames must be in order of time.
    while (index + 1 < trace_.size() && static_cast<double>(trace_[index + 1].Rt) <= nowMs) {
      ++index;
    }
    const auto& f = trace_[index].F;
    const auto n = [](double number) { return JsonValue::FromDouble(number); };
    const std::int64_t ticks = f.SimTimeUtc.UtcTicks();
    const auto parts = f.SimTimeUtc.ToUniversalTime().ToParts();
    const std::int64_t yearStart =
        aislewing::DateTimeOffset::FromParts(parts.Year, 1, 1, 0, 0, 0).UtcTicks();
    constexpr std::int64_t perDay = aislewing::DateTimeOffset::TicksPerDay;
    // Variables that are a plain number in the telemetry, each tied to its field by a member
    // pointer; those needing conversion or an index are handled one by one below.
    static const std::map<std::string, double aislewing::sim::SimTelemetry::*> plain = {
        {"PLANE LATITUDE", &aislewing::sim::SimTelemetry::Lat},
        {"PLANE LONGITUDE", &aislewing::sim::SimTelemetry::Lon},
        {"PLANE ALTITUDE", &aislewing::sim::SimTelemetry::AltFt},
        {"PLANE ALT ABOVE GROUND", &aislewing::sim::SimTelemetry::AglFt},
        {"PLANE HEADING DEGREES TRUE", &aislewing::sim::SimTelemetry::HeadingTrue},
        {"GPS GROUND TRUE TRACK", &aislewing::sim::SimTelemetry::TrackTrue},
        {"GROUND VELOCITY", &aislewing::sim::SimTelemetry::GroundSpeedKt},
        {"AIRSPEED TRUE", &aislewing::sim::SimTelemetry::TrueAirspeedKt},
        {"AIRSPEED INDICATED", &aislewing::sim::SimTelemetry::IndicatedAirspeedKt},
        {"VERTICAL SPEED", &aislewing::sim::SimTelemetry::VerticalSpeedFpm},
        {"PLANE PITCH DEGREES", &aislewing::sim::SimTelemetry::PitchDeg},
        {"PLANE BANK DEGREES", &aislewing::sim::SimTelemetry::BankDeg},
        {"VELOCITY BODY Z", &aislewing::sim::SimTelemetry::BodyVelocityZFps},
        {"AMBIENT TEMPERATURE", &aislewing::sim::SimTelemetry::OutsideTempC},
        {"AMBIENT WIND DIRECTION", &aislewing::sim::SimTelemetry::WindDirectionDeg},
        {"AMBIENT WIND VELOCITY", &aislewing::sim::SimTelemetry::WindSpeedKt},
        {"SIMULATION RATE", &aislewing::sim::SimTelemetry::SimRate},
        {"ELECTRICAL MAIN BUS VOLTAGE", &aislewing::sim::SimTelemetry::MainBusVolts},
    };
    if (auto found = plain.find(name); found != plain.end()) return n(f.*(found->second));
    if (name == "ZULU TIME") {
      // Seconds since midnight UTC: 01:00:00 gives 3600.
      return n(static_cast<double>(ticks % perDay) / aislewing::DateTimeOffset::TicksPerSecond);
    }
    // Whole days since 1 January plus one, as days of the year count from 1: 1 February is 31 + 1
    // = 32.
    if (name == "ZULU DAY OF YEAR") return n(static_cast<double>((ticks - yearStart) / perDay + 1));
    if (name == "ZULU YEAR") return n(parts.Year);
    if (name == "SIM ON GROUND") return n(f.OnGround ? 1 : 0);
    if (name == "CAMERA STATE") return n(2);
    if (name == "ELECTRICAL MASTER BATTERY") return n(f.BatteryMaster ? 1 : 0);
    if (name == "CABIN SEATBELTS ALERT SWITCH") return n(f.SeatbeltsSwitch ? 1 : 0);
    if (name == "CABIN NO SMOKING ALERT SWITCH") return n(f.NoSmokingSwitch ? 1 : 0);
    // A value the recording lacks reads as 0, as does the flaps index below.
    if (name == "GEAR HANDLE POSITION") return n(f.GearHandleDown.value_or(false) ? 1 : 0);
    if (name == "FLAPS HANDLE INDEX") return n(f.FlapsHandleIndex.value_or(0));
    if (name == "NUMBER OF ENGINES") {
      return n(f.EngineCombustion ? static_cast<double>(f.EngineCombustion->size()) : 0);
    }
    const auto indexAfter = [&](std::string_view prefix) -> std::optional<std::size_t> {
      if (name.rfind(prefix, 0) != 0) return std::nullopt;
      // The number after the colon; without digits strtoul gives 0.
      return std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
    };
    if (auto engine = indexAfter("GENERAL ENG COMBUSTION:")) {
      // Engines are numbered from 1, so "GENERAL ENG COMBUSTION:1" reads element 0. Index 0 and
      // numbers past the list read as off.
      const bool on = f.EngineCombustion && *engine >= 1 &&
                      *engine <= f.EngineCombustion->size() && (*f.EngineCombustion)[*engine - 1];
      return n(on ? 1 : 0);
    }
    if (auto door = indexAfter("INTERACTIVE POINT OPEN:")) {
      // Doors are numbered from 0, unlike the engines, and a missing one reads as 0.
      return n(f.DoorsOpen && *door < f.DoorsOpen->size() ? (*f.DoorsOpen)[*door] : 0);
    }
    if (f.LVars) {
      if (const double* value = f.LVars->Find(name.rfind("L:", 0) == 0 ? name : "")) {
        return n(*value);
      }
    }
    if (name == "TITLE") return JsonValue(traceAircraft_.Title);
    if (name == "ATC MODEL") return JsonValue(traceAircraft_.AtcModel);
    if (name == "ATC ID") return JsonValue(traceAircraft_.AtcId);
    if (name == "LIVERY NAME") return JsonValue(traceAircraft_.Livery);
    // An unknown name stays undefined, which Encode turns into 0 or an empty text.
    return JsonValue();
  }

  // Lays the values one after another in the order the variables were added, without padding, so
  // the client finds each by adding up the widths before it. A double followed by a text of type 8
  // takes 8 + 128 = 136 bytes.
  std::vector<std::uint8_t> Encode(const std::vector<DatumDefinition>& definition,
                                   double nowMs) const {
    std::vector<std::uint8_t> bytes;
    for (const auto& datum : definition) {
      const JsonValue value = ValueAt(datum.Name, nowMs);
      const double number = Number(&value);
      std::uint8_t buffer[260] = {};
      std::size_t width = 0;
      switch (datum.Type) {
        case 1: {
          const auto v = static_cast<std::int32_t>(number);
          std::memcpy(buffer, &v, width = 4);
          break;
        }
        case 2: {
          const auto v = static_cast<std::int64_t>(number);
          std::memcpy(buffer, &v, width = 8);
          break;
        }
        case 3: {
          const auto v = static_cast<float>(number);
          std::memcpy(buffer, &v, width = 4);
          break;
        }
        case 4: std::memcpy(buffer, &number, width = 8); break;
        default: {
          static constexpr std::size_t widths[] = {8, 32, 64, 128, 256, 260};
          // Types 5 to 10 are texts of fixed width: type 7 picks widths[2] = 64. Another type
          // number adds no bytes. The widest text, 260, is also the size of the buffer.
          width = datum.Type >= 5 && datum.Type <= 10 ? widths[datum.Type - 5] : 0;
          const std::string text = value.IsString() ? value.AsString() : std::string();
          // Cuts the text at the width and leaves the rest zero; a text that fills the width has
          // no zero at its end.
          std::memcpy(buffer, text.data(), std::min(text.size(), width));
          break;
        }
      }
      bytes.insert(bytes.end(), buffer, buffer + width);
    }
    return bytes;
  }

  /// One simulation frame on a connection at `nowMs`: requested data, then due events, raw
  /// messages, exceptions and the quit.
  void Step(Connection& connection, double nowMs) {
    if (connection.Quit) return;
    // A frame covers the time after the previous frame up to and including now. Keeping the old
    // value before overwriting it is what makes each timed entry go out once.
    const double last = connection.LastStepMs;
    connection.LastStepMs = nowMs;
    // Goes ahead of the data and events of the same frame, so the client reads the open answer
    // before them.
    if (connection.HeldOpen && connection.OpenAtMs <= nowMs) {
      Queue(connection, std::move(*connection.HeldOpen));
      connection.HeldOpen.reset();
    }
    const auto due = [&](const JsonValue& entry) {
      const double at = Number(entry.AsObject().Find("atMs"));
      // With the last frame at 100 and now at 150, an entry at 150 is due and one at 100 is not.
      // An entry without "atMs" counts as 0 and belongs to the first frame.
      return at <= nowMs && at > last;
    };
    // A period other than never, second or once is served on every frame.
    for (auto& [requestId, request] : connection.Requests) {
      if (request.Period == sc::PeriodNever) continue;
      const auto definition = connection.Definitions.find(request.DefinitionId);
      // A request whose definition is missing or was cleared is passed over but kept; it sends
      // again once the definition exists.
      if (definition == connection.Definitions.end()) continue;
      if (request.Period == sc::PeriodSecond) {
        // Sends on the first frame within each whole second: 1950 ms is second 1 and 2000 ms is
        // second 2. The second is noted even if FlagChanged then holds the data back, so the next
        // attempt comes a second later.
        const auto second = static_cast<std::int64_t>(nowMs / 1000);
        if (second == request.LastSecond) continue;
        request.LastSecond = second;
      }
      if (request.Period == sc::PeriodOnce && request.LastSent) continue;
      auto values = Encode(definition->second, nowMs);
      // Compares encoded bytes, not numbers, so a variable that stays NaN counts as unchanged
      // although NaN does not equal itself.
      if ((request.Flags & sc::FlagChanged) && request.LastSent == values) continue;
      request.LastSent = values;
      Message data(sc::SimObjectData, sc::DataAt);
      data.Put32(sc::DataRequestIdAt, requestId);
      data.Put32(sc::DataDefinitionIdAt, request.DefinitionId);
      // The number of variables in the definition, not of bytes.
      data.Put32(36, static_cast<std::uint32_t>(definition->second.size()));
      data.Append(values);
      Queue(connection, data.Take());
    }
    const auto& script = script_->AsObject();
    if (const auto* events = script.Find("events"); events && events->IsArray()) {
      for (const JsonValue& entry : events->AsArray()) {
        if (!entry.IsObject() || !due(entry)) continue;
        // An event nobody subscribed to at this moment is lost; subscribing later does not bring
        // it back.
        const auto subscribed = connection.Subscriptions.find(TextOf(entry.AsObject().Find("name")));
        if (subscribed == connection.Subscriptions.end()) continue;
        const auto* file = entry.AsObject().Find("file");
        // An entry with "file" becomes the longer message with a name field, one without it the
        // 24-byte form.
        Message event(file ? sc::EventFilename : sc::Event,
                      file ? sc::FilenameAt + sc::FilenameWidth + 4 : 24);
        event.Put32(12, 0xFFFFFFFFu);
        event.Put32(sc::EventIdAt, subscribed->second);
        event.Put32(sc::EventDataAt, static_cast<std::uint32_t>(Number(entry.AsObject().Find("data"))));
        if (file) event.PutText(sc::FilenameAt, TextOf(file), sc::FilenameWidth - 1);
        Queue(connection, event.Take());
      }
    }
    if (const auto* raw = script.Find("raw"); raw && raw->IsArray()) {
      for (const JsonValue& entry : raw->AsArray()) {
        if (entry.IsObject() && due(entry)) {
          Queue(connection, FromHex(TextOf(entry.AsObject().Find("hex"))));
        }
      }
    }
    if (const auto* exceptions = script.Find("exceptions"); exceptions && exceptions->IsArray()) {
      for (const JsonValue& entry : exceptions->AsArray()) {
        // Entries tied to a call have no "atMs" and are handled by QueueCallExceptions; without
        // this test they would count as due at 0.
        if (!entry.IsObject() || !entry.AsObject().Find("atMs") || !due(entry)) continue;
        QueueException(connection, static_cast<std::uint32_t>(Number(entry.AsObject().Find("code"))),
                       static_cast<std::uint32_t>(Number(entry.AsObject().Find("sendId"))),
                       static_cast<std::uint32_t>(Number(entry.AsObject().Find("index"))));
      }
    }
    // Comes last so that what fell due in the same frame is queued ahead of the quit message. From
    // then on frames do nothing and calls fail, but the queue can still be read.
    if (const auto* quit = script.Find("quitAtMs"); quit && Number(quit) <= nowMs) {
      Queue(connection, Message(sc::Quit, sc::HeaderSize).Take());
      connection.Quit = true;
    }
  }

  std::mutex mutex_;
  // Signalled when a reader finds its queue empty and when a connection closes, the two events
  // that can make "idle" true.
  std::condition_variable_any changed_;
  // Tells "not looked yet" from "looked and found no script", which an empty script_ alone can't.
  bool scriptLoaded_ = false;
  std::optional<JsonValue> script_;
  std::vector<aislewing::sim::TraceFrame> trace_;
  aislewing::sim::SimAircraft traceAircraft_;
  // Counts refused and accepted opens since the script was loaded.
  int opens_ = 0;
  // LoadScript leaves this alone, so manual time stays in force when a test swaps scripts.
  bool manual_ = false;
  double manualMs_ = 0;
  bool clockStarted_ = false;
  std::chrono::steady_clock::time_point clockStart_;
  std::uint64_t lastHandle_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

FakeSim& Sim() {
  return FakeSim::Instance();
}

}  // namespace

extern "C" {

SimConnectResult SimConnect_Open(SimConnectHandle* handle, const char*, void*, std::uint32_t,
                                 SimConnectEventHandle eventHandle, std::uint32_t) {
  if (!handle) return kFail;
  return Sim().Open(handle, eventHandle);
}

SimConnectResult SimConnect_Close(SimConnectHandle handle) {
  return Sim().Close(handle);
}

// Variable and unit names are both offered to "match". Variables are appended, so the order of
// these calls fixes the order of the bytes Encode sends.
SimConnectResult SimConnect_AddToDataDefinition(SimConnectHandle handle,
                                                std::uint32_t definitionId, const char* datumName,
                                                const char* unitsName, std::int32_t datumType,
                                                float, std::uint32_t) {
  return Sim().Call(handle, "SimConnect_AddToDataDefinition", {datumName, unitsName},
                    [&](Connection& connection) {
                      connection.Definitions[definitionId].push_back(
                          {datumName ? datumName : "", datumType});
                    });
}

// Requests using the definition are kept. Clearing lets a client build it anew under the same id
// instead of appending to the old list.
SimConnectResult SimConnect_ClearDataDefinition(SimConnectHandle handle,
                                                std::uint32_t definitionId) {
  return Sim().Call(handle, "SimConnect_ClearDataDefinition", {},
                    [&](Connection& connection) { connection.Definitions.erase(definitionId); });
}

SimConnectResult SimConnect_RequestDataOnSimObject(SimConnectHandle handle,
                                                   std::uint32_t requestId,
                                                   std::uint32_t definitionId, std::uint32_t,
                                                   std::uint32_t period, std::uint32_t flags,
                                                   std::uint32_t, std::uint32_t, std::uint32_t) {
  return Sim().Call(handle, "SimConnect_RequestDataOnSimObject", {},
                    [&](Connection& connection) {
                      // Replaces an earlier request of the same id together with its send history,
                      // so the next frame serves it again even if the values are unchanged or it
                      // was a one-time request. PeriodNever ends a request this way.
                      connection.Requests[requestId] = Request{definitionId, period, flags, {}, -1};
                    });
}

SimConnectResult SimConnect_SubscribeToSystemEvent(SimConnectHandle handle, std::uint32_t eventId,
                                                   const char* eventName) {
  return Sim().Call(handle, "SimConnect_SubscribeToSystemEvent", {eventName},
                    [&](Connection& connection) {
                      connection.Subscriptions[eventName ? eventName : ""] = eventId;
                    });
}

SimConnectResult SimConnect_RequestSystemState(SimConnectHandle handle, std::uint32_t requestId,
                                               const char* stateName) {
  return Sim().Call(handle, "SimConnect_RequestSystemState", {stateName},
                    [&](Connection& connection) {
                      // Reaches back into the simulator from inside Call, which already holds the
                      // mutex; the method called must therefore not lock it.
                      Sim().RequestSystemState(connection, requestId, stateName ? stateName : "");
                    });
}

SimConnectResult SimConnect_GetNextDispatch(SimConnectHandle handle, const std::uint8_t** message,
                                            std::uint32_t* size) {
  if (!message || !size) return kFail;
  return Sim().NextDispatch(handle, message, size);
}

SimConnectResult SimConnect_AddToFacilityDefinition(SimConnectHandle handle,
                                                    std::uint32_t definitionId,
                                                    const char* fieldName) {
  return Sim().Call(handle, "SimConnect_AddToFacilityDefinition", {fieldName},
                    [&](Connection& connection) {
                      // Keeps the "OPEN" and "CLOSE" markers as ordinary entries in call order;
                      // LayOut relies on that order to tell which kind a field belongs to.
                      connection.FacilityDefinitions[definitionId].push_back(
                          fieldName ? fieldName : "");
                    });
}

// The airport code is the text "match" is compared with, so a script can fail the request for one
// airport and serve the others.
SimConnectResult SimConnect_RequestFacilityData(SimConnectHandle handle,
                                                std::uint32_t definitionId,
                                                std::uint32_t requestId, const char* icao,
                                                const char*) {
  return Sim().Call(handle, "SimConnect_RequestFacilityData", {icao},
                    [&](Connection& connection) {
                      Sim().RequestFacility(connection, definitionId, requestId,
                                            icao ? icao : "");
                    });
}

SimConnectResult SimConnect_GetLastSentPacketID(SimConnectHandle handle, std::uint32_t* packetId) {
  if (!packetId) return kFail;
  return Sim().LastPacket(handle, packetId);
}

/// The test's handle on the stand-in: "script" (argument: JSON text, or null for no simulator),
/// "manual" (stand-in time moves only by "step"), "live" (the wall clock again), "step" (argument: milliseconds, default one
/// frame), "idle" (waits until every message sent was read and a read found nothing more; 0 when
/// so), "connections" (the number of open connections).
int AislewingFakeSim_Control(const char* command, const char* argument) {
  if (!command) return -1;
  return Sim().Control(command, argument);
}

}  // extern "C"
