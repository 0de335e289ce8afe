/*
 * Tests how start-up settles on a port, checks the data folder and reports a crash, with fakes in
 * place of the port table, message box, shell and HTTP transport. A port test sets the fakes
 * first, then calls Choose, which runs the host's decision; the result, the recorded boxes, opened
 * targets and probe requests, and the settings store show what was decided. An empty result means
 * that this process must not start a bridge. The static checks use their own fixture, because they
 * share a process-wide flag.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "host/DesktopHost.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

class FakePorts final : public IPortTable {
 public:
  bool IsListening(std::uint16_t port) override { return Busy.contains(port); }
  // A busy port other than OwnedPort has no known owner, which leads to the "another program"
  // wording in the message.
  std::optional<std::string> OwnerName(std::uint16_t port) override {
    if (port == OwnedPort) return Owner;
    return std::nullopt;
  }
  std::set<std::uint16_t> Busy;
  std::uint16_t OwnedPort = 0;
  std::optional<std::string> Owner;
};

class FakeMessageBox final : public IMessageBox {
 public:
  int Show(std::string_view text, int flags) override {
    Shown.emplace_back(std::string(text), flags);
    return Answer;
  }
  // Defaults to No, so a test that doesn't set an answer declines the offer.
  int Answer = MessageBoxFlags::AnswerNo;
  std::vector<std::pair<std::string, int>> Shown;
};

class FakeShell final : public IShell {
 public:
  void Open(const std::string& target) override { Opened.push_back(target); }
  std::vector<std::string> Opened;
};

class DesktopHostTest : public ::testing::Test {
 protected:
  // Each call builds a new Configuration but reuses the fixture's store, so a port saved by one
  // call is seen by the next call in the same test.
  std::optional<std::int32_t> Choose(std::vector<std::string> args, bool dialogs, bool openWindow) {
    const Configuration configuration(args, {}, folder.Path());
    return host.ChoosePort(configuration, store, 7328, dialogs, openWindow);
  }
  // Both ends are included: 7328 to 7378 marks 51 ports, the wanted one and the 50 after it.
  void BusyRange(std::uint16_t first, std::uint16_t last) {
    for (auto port = first; port <= last; ++port) ports.Busy.insert(port);
  }

  test::TempDir folder;
  flight::BridgeSettingsStore store{folder.Path()};
  FakePorts ports;
  FakeMessageBox messageBox;
  FakeShell shell;
  std::shared_ptr<test::FakeHttpTransport> probe = std::make_shared<test::FakeHttpTransport>();
  // Declared last because members are built in order and destroyed in reverse: the fakes exist
  // before the host is built from them and outlive it.
  DesktopHost host{messageBox, shell, ports, probe};
};

TEST_F(DesktopHostTest, FreeDefaultPortIsTakenWithoutQuestion) {
  EXPECT_EQ(Choose({}, true, true), 7328);
  EXPECT_TRUE(messageBox.Shown.empty());
  // Port 0 is passed through as given, not replaced by the default 7328.
  EXPECT_EQ(Choose({"--Port", "0"}, true, true), 0);
}

TEST_F(DesktopHostTest, BusyPortOfARunningBridgeOpensThatBridge) {
  ports.Busy = {7328};
  probe->AnswerUrl("http://127.0.0.1:7328/api/health",
                   test::FakeHttpTransport::Response(200, R"({"bridgeVersion":"1.2.3"})"));
  // Dialogs are off here, yet the running bridge is still found and opened: this path asks no
  // question.
  EXPECT_EQ(Choose({}, false, true), std::nullopt);
  EXPECT_EQ(shell.Opened, std::vector<std::string>{"http://localhost:7328/bridge"});
  ASSERT_EQ(probe->Requests().size(), 1u);
  EXPECT_EQ(probe->Requests()[0].Timeout, std::chrono::milliseconds(2000));
}

TEST_F(DesktopHostTest, BusyPortOfAnotherProgramOffersTheNextFreeOne) {
  // 7329 is busy too, so the search has to go past it to 7330.
  ports.Busy = {7328, 7329};
  ports.OwnedPort = 7328;
  ports.Owner = "nginx";
  // Status 200 alone doesn't make it a bridge; this body is not the JSON health answer, so the
  // port counts as taken by another program.
  probe->AnswerUrl("http://127.0.0.1:7328/api/health",
                   test::FakeHttpTransport::Response(200, "<html>not a bridge</html>"));
  messageBox.Answer = MessageBoxFlags::AnswerYes;
  EXPECT_EQ(Choose({}, true, true), 7330);
  ASSERT_EQ(messageBox.Shown.size(), 1u);
  EXPECT_EQ(messageBox.Shown[0].first,
            "Port 7328 is used by nginx.\n\nAislewing can use port 7330 instead. Seats that "
            "joined before have to join again with the QR code in the bridge window.\n\nUse port "
            "7330?");
  EXPECT_EQ(messageBox.Shown[0].second, 52);
  EXPECT_EQ(store.Get()->Port, 7330);
  // The saved port is wanted at the next start.
  EXPECT_EQ(Choose({}, true, true), 7330);
}

TEST_F(DesktopHostTest, BusyPortDecisionsWithoutAnswerYes) {
  ports.Busy = {7328};
  // No dialogs, or a configured port: the bind fails later.
  EXPECT_EQ(Choose({}, false, false), 7328);
  ports.Busy.insert(7400);
  EXPECT_EQ(Choose({"--Port", "7400"}, true, false), 7400);
  EXPECT_TRUE(messageBox.Shown.empty());
  // Declined: start-up is refused and nothing is saved.
  EXPECT_EQ(Choose({}, true, false), std::nullopt);
  // 39 is the length of the expected opening: 37 characters of sentence and two line breaks.
  EXPECT_EQ(messageBox.Shown.back().first.substr(0, 39),
            "Port 7328 is used by another program.\n\n");
  EXPECT_FALSE(store.Get()->Port);
  // Every port up to 7378 busy.
  BusyRange(7328, 7378);
  EXPECT_EQ(Choose({}, true, false), std::nullopt);
  EXPECT_EQ(messageBox.Shown.back(),
            std::make_pair(std::string("Port 7328 is used by another program, and so are the next "
                                       "50 ports. Aislewing can't start."),
                           16));
}

TEST_F(DesktopHostTest, BadPortValueEndsStartUp) {
  EXPECT_THROW(Choose({"--Port", "abc"}, false, false), ConfigurationError);
}

/// The quitting flag is the process's: a bridge that an earlier test stopped left it set.
class DesktopHostStatic : public ::testing::Test {
 protected:
  DesktopHostStatic() { DesktopHost::SetQuitting(false); }
  // Clears the flag again so that a test which sets it doesn't silence the crash box in later
  // tests.
  ~DesktopHostStatic() override { DesktopHost::SetQuitting(false); }
};

TEST_F(DesktopHostStatic, DataFolderThatCannotBeWrittenEndsStartUpWithItsMessage) {
  test::TempDir root;
  // A regular file stands where a parent folder is needed, so creating the inner folder fails
  // whatever rights the user running the tests has.
  const auto blocker = root.Write("data", "a file where the folder should be");
  try {
    DesktopHost::CheckDataFolder(blocker / "inner");
    FAIL() << "no error";
  } catch (const DataFolderError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("Aislewing can't write to its data folder (" +
                                 (blocker / "inner").string() + "): "))
        << text;
  }
  // Two missing levels are created in one call, and the trial file must be gone afterwards.
  DesktopHost::CheckDataFolder(root.Path() / "fresh" / "data");
  EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "fresh" / "data"));
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "fresh" / "data" / ".write-check"));
}

TEST_F(DesktopHostStatic, CrashReportIsLoggedAndShownUnlessQuitting) {
  test::TempDir root;
  test::ManualClock clock;
  // The converter returns UTC unchanged, so the expected stamps don't depend on the machine's time
  // zone.
  FileLogger log(root.Path(), clock, [](DateTimeOffset utc) { return utc; });
  FakeMessageBox box;
  const auto error = std::make_exception_ptr(std::runtime_error("disk on fire"));
  DesktopHost::OnUnhandledException(error, log, box);
  ASSERT_EQ(box.Shown.size(), 1u);
  EXPECT_EQ(
      box.Shown[0],
      std::make_pair(std::string("Aislewing stopped because of an error:\n\ndisk on fire"), 16));
  // From here a crash is still logged, with different wording, but the box count stays at 1.
  DesktopHost::SetQuitting();
  DesktopHost::OnUnhandledException(error, log, box);
  EXPECT_EQ(box.Shown.size(), 1u);
  // Binary mode keeps the "\r\n" line ends as written on platforms that would otherwise translate
  // them.
  std::ifstream in(log.FilePath(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The test never moves the clock, so one stamp fits both log lines.
  const std::string stamp = FileLogger::FormatTimestamp(log.LocalNow());
  EXPECT_EQ(text, stamp + " crit Aislewing stopped: " +
                      DescribeException(std::runtime_error("disk on fire")) + "\r\n" + stamp +
                      " crit Aislewing stopped while quitting: " +
                      DescribeException(std::runtime_error("disk on fire")) + "\r\n");
}

}  // namespace
}  // namespace aislewing::host
