#pragma once

// A whole bridge in the test process, and the clients that talk to it over loopback.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/Json.hpp"
#include "common/JsonReader.hpp"
#include "common/Log.hpp"
#include "host/Program.hpp"
#include "hub/ClientHub.hpp"
#include "sim/SimHub.hpp"
#include "support/AmsterdamWorld.hpp"
#include "support/CapturingSink.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/LoopbackClient.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host::test {

using namespace std::chrono_literals;
using aislewing::test::AmsterdamPlaceAnswer;
using aislewing::test::CommonsPhotoAnswer;
using aislewing::test::JpegFile;

class FreePorts final : public IPortTable {
 public:
  bool IsListening(std::uint16_t) override { return false; }
  std::optional<std::string> OwnerName(std::uint16_t) override { return std::nullopt; }
};

class RecordingMessageBox final : public IMessageBox {
 public:
  /// The button every box is answered with.
  std::atomic<int> answer = MessageBoxFlags::AnswerNo;

  int Show(std::string_view text, int) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    return answer;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingShell final : public IShell {
 public:
  void Open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class NoProcesses final : public IProcessList {
 public:
  std::vector<ProcessInfo> List() override { return {}; }
};

/// What the bridge showed at its notification-area icon; it outlives the icon.
class TrayRecord {
 public:
  void SetLabel(std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
  }
  std::optional<std::string> Label() const {
    std::lock_guard lock(mutex_);
    return label_;
  }
  void AddBalloon(std::string_view title, std::string_view text) {
    std::lock_guard lock(mutex_);
    balloons_.emplace_back(title, text);
  }
  std::vector<std::pair<std::string, std::string>> Balloons() const {
    std::lock_guard lock(mutex_);
    return balloons_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> label_;
  std::vector<std::pair<std::string, std::string>> balloons_;
};

/// A tray icon that keeps its install label and balloons in a record the test holds.
class FakeTray final : public ITrayIcon {
 public:
  explicit FakeTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
  void ShowBalloon(std::string_view title, std::string_view text) override {
    record_->AddBalloon(title, text);
  }
  void SetInstallLabel(std::optional<std::string> label) override {
    record_->SetLabel(std::move(label));
  }
  std::optional<std::string> InstallLabel() const override { return record_->Label(); }
  void Dispose() override { disposed = true; }
  bool disposed = false;

 private:
  std::shared_ptr<TrayRecord> record_;
};

/// Keeps the log entries the process writes while it lives.
class LogCapture {
 public:
  LogCapture() { LogManager::Instance().AddSink(sink_); }
  ~LogCapture() { LogManager::Instance().RemoveSink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const { return sink_->Entries(); }

 private:
  std::shared_ptr<aislewing::test::CapturingSink> sink_ =
      std::make_shared<aislewing::test::CapturingSink>();
};

/// The context of a bridge living in a temporary folder: its data there, its configuration on
/// the command line only (no environment, no settings file unless a test writes one), a free
/// default port and the server bound to 127.0.0.1 on a port of the system's choice.
class BridgeFolder {
 public:
  Program::Context Context(std::vector<std::string> args = {}) {
    Program::Context context;
    context.Args = {"--DataDir", (folder.Path() / "data").string(), "--urls", "http://127.0.0.1:0"};
    context.Args.insert(context.Args.end(), args.begin(), args.end());
    context.ProgramFolder = folder.Path() / "program";
    context.WorkingFolder = folder.Path() / "work";
    context.Desktop.MessageBox = messageBox;
    context.Desktop.Shell = shell;
    context.Desktop.Ports = std::make_shared<FreePorts>();
    context.Desktop.Processes = std::make_shared<NoProcesses>();
    context.Desktop.TrayIcon = [this](TrayActions actions) -> std::unique_ptr<ITrayIcon> {
      std::lock_guard lock(trayMutex);
      trayActions = std::move(actions);
      return std::make_unique<FakeTray>(tray);
    };
    context.HttpTransport = transport;
    return context;
  }

  aislewing::test::TempDir folder;
  std::shared_ptr<RecordingMessageBox> messageBox = std::make_shared<RecordingMessageBox>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<aislewing::test::FakeHttpTransport> transport =
      std::make_shared<aislewing::test::FakeHttpTransport>();
  std::mutex trayMutex;
  std::optional<TrayActions> trayActions;
  std::shared_ptr<TrayRecord> tray = std::make_shared<TrayRecord>();
};

/// A started bridge with no source at first (so no flight plan) whose outside services answer
/// through `answer`; a test then picks the mock flight.
class SourcelessBridge {
 public:
  explicit SourcelessBridge(aislewing::test::FakeHttpTransport::Handler answer) {
    folder.transport->SetFallback(std::move(answer));
    program.emplace(folder.Context({"--StartSource", "none"}));
    if (!program->Start()) throw std::runtime_error("the bridge did not start");
    port = program->Endpoints().at(0).Port;
  }

  BridgeFolder folder;
  std::optional<Program> program;
  std::uint16_t port = 0;
};

using aislewing::test::HttpAnswer;
using aislewing::test::HttpExchange;
using aislewing::test::HttpGet;

/// Waits in real time, polling, until `condition` holds; false when it still does not after
/// `within` (a guard against a hung test, never a timing goal).
inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds within = 10s) {
  const auto guard = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Whether Linux reports every thread of this process but the caller as sleeping.
inline bool OtherThreadsAsleep() {
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks) throw std::runtime_error("no /proc/self/task");
  const long self = gettid();
  while (const dirent* task = readdir(tasks.get())) {
    if (task->d_name[0] == '.' || std::atol(task->d_name) == self) continue;
    const int file = openat(dirfd(tasks.get()), (std::string(task->d_name) + "/stat").c_str(),
                            O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;  // ended meanwhile
    char stat[512];
    const ssize_t length = read(file, stat, sizeof stat);
    close(file);
    if (length <= 0) continue;
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const std::string_view text(stat, static_cast<std::size_t>(length));
    const auto name = text.rfind(')');
    if (name == std::string_view::npos || name + 2 >= text.size() || text[name + 2] != 'S') {
      return false;
    }
  }
  return true;
}

/// Waits (in real time, polling) until every other thread of the process is asleep twice in a
/// row: what the last move of a manual clock, or the last request, woke has run and waits again.
/// A thread that another one wakes is runnable from that moment, so a quiet process stays quiet
/// until the clock moves.
inline void SettleThreads() {
  const auto guard = std::chrono::steady_clock::now() + 10s;
  for (int quiet = 0; quiet < 2;) {
    if (std::chrono::steady_clock::now() > guard) {
      throw std::runtime_error("the bridge never settled");
    }
    quiet = OtherThreadsAsleep() ? quiet + 1 : 0;
    std::this_thread::yield();
  }
}

/// Checks that the photo route under `prefix` (".../photos/") answers each missing index with
/// 404, no body and "no-store", and that an index that is no number matches no route (404
/// without Cache-Control).
inline void ExpectNoPhotos(std::uint16_t port, const std::string& prefix,
                           std::initializer_list<const char*> indexes) {
  for (const char* index : indexes) {
    const auto missing = HttpGet(port, prefix + index);
    EXPECT_EQ(missing.Status, 404) << prefix << index;
    EXPECT_EQ(missing.Header("Cache-Control"), "no-store") << prefix << index;
    EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff") << prefix << index;
    EXPECT_EQ(missing.Body, "") << prefix << index;
  }
  const auto word = HttpGet(port, prefix + "abc");
  EXPECT_EQ(word.Status, 404) << prefix;
  EXPECT_EQ(word.Header("Cache-Control"), std::nullopt) << prefix;
}

/// One message as a seat reads it: the envelope's type and the whole tree.
struct Message {
  std::string Type;
  JsonValue Tree;
  std::string Text;
};

/// The body of a message's envelope.
inline const JsonObject& BodyOf(const Message& message) {
  return message.Tree.AsObject().Find("body")->AsObject();
}

/// A websocket client of the bridge that reads with a deadline, never blocking a test for good.
class TestSocket {
 public:
  TestSocket(std::uint16_t port, const std::string& path) : ws_(port, path) {}

  /// The next message, or none when none arrives within `within` (or the socket ended).
  std::optional<Message> Next(std::chrono::milliseconds within = 3000ms) {
    if (failed_) return std::nullopt;
    auto text = ws_.Receive(within);
    if (!text) {
      failed_ = true;
      return std::nullopt;
    }
    Message message;
    message.Text = std::move(*text);
    message.Tree = JsonReader::Parse(message.Text);
    message.Type = message.Tree.AsObject().Find("type")->AsString();
    return message;
  }

  /// Reads until a message of `type` arrives within `within`; every type read on the way is
  /// appended to `seen` when given.
  std::optional<Message> WaitFor(const std::string& type, std::chrono::milliseconds within = 3000ms,
                                 std::vector<std::string>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto message = Next(left);
      if (!message) return std::nullopt;
      if (seen) seen->push_back(message->Type);
      if (message->Type == type) return message;
    }
  }

  void Send(const std::string& text) { ws_.Send(text); }

 private:
  aislewing::test::LoopbackWebSocket ws_;
  bool failed_ = false;
};

}  // namespace aislewing::host::test
