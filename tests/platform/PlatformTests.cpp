/*
 * Tests the Linux and headless versions of the platform services: finding who listens on a port,
 * listing processes, message boxes on a stream, opening addresses, and the tray icon with its
 * menu. Parsing is tested on fixed text, while other tests use a real listening port, this very
 * process and a small shell script run as the opener.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "platform/ConsoleMessageBox.hpp"
#include "platform/HeadlessTrayIcon.hpp"
#include "platform/ProcPortTable.hpp"
#include "platform/XdgShell.hpp"
#include "support/LoopbackClient.hpp"
#include "support/TempDir.hpp"

namespace aislewing::platform {
namespace {

TEST(ProcPortTable, ListeningRowsAreFoundByHexPortAndState) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 00000000:1CA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1CA0 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4343 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:1CA1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4444 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(ProcPortTable::ListeningInodes(table, 7328), std::vector<std::string>{"4242"});
  EXPECT_EQ(ProcPortTable::ListeningInodes(table, 7329), std::vector<std::string>{"4444"});
  EXPECT_TRUE(ProcPortTable::ListeningInodes(table, 80).empty());
}

TEST(ProcPortTable, FindsARealListenerAndItsProcess) {
  // Held in an optional so that the port can be closed halfway through and the same lookups
  // repeated without a listener.
  auto listener = std::make_optional<test::HeldPort>();
  const auto port = listener->Port();
  ProcPortTable ports;
  EXPECT_TRUE(ports.IsListening(port));
  EXPECT_EQ(ports.OwnerName(port), ProcProcessList().NameOf(getpid()));
  listener.reset();
  EXPECT_FALSE(ports.IsListening(port));
  EXPECT_FALSE(ports.OwnerName(port));
}

TEST(ProcProcessList, ListsThisProcess) {
  const auto list = ProcProcessList().List();
  const auto self = std::find_if(list.begin(), list.end(),
                                 [](const host::ProcessInfo& p) { return p.Pid == getpid(); });
  ASSERT_NE(self, list.end());
  EXPECT_FALSE(self->Name.empty());
}

TEST(ConsoleMessageBox, WritesTheTextAndAnswersAsConfigured) {
  std::ostringstream err;
  // The configured answer applies to yes/no questions and is written out as well. A box with just
  // an error icon returns Ok and adds no "answered" line.
  ConsoleMessageBox yes(host::MessageBoxFlags::AnswerYes, &err);
  EXPECT_EQ(yes.Show("Use port 7330?", host::MessageBoxFlags::YesNoWarning),
            host::MessageBoxFlags::AnswerYes);
  EXPECT_EQ(yes.Show("Aislewing can't start.", host::MessageBoxFlags::ErrorIcon),
            host::MessageBoxFlags::AnswerOk);
  EXPECT_EQ(err.str(),
            "Aislewing: Use port 7330?\nAislewing: answered Yes\nAislewing: Aislewing can't "
            "start.\n");
  ConsoleMessageBox no(host::MessageBoxFlags::AnswerNo, &err);
  EXPECT_EQ(no.Show("Install now?", host::MessageBoxFlags::YesNoWarning),
            host::MessageBoxFlags::AnswerNo);
}

TEST(XdgShell, WithoutADisplayNothingIsStarted) {
  // The program does not exist: starting it would throw.
  XdgShell headless([](const char*) { return std::nullopt; }, "/nonexistent/xdg-open");
  EXPECT_NO_THROW(headless.Open("http://localhost:7328/bridge"));
  // The counterpart to the case above: with DISPLAY set, the same missing program is really
  // started and throws, which shows that the silence before came from the missing display.
  XdgShell withDisplay(
      [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "DISPLAY" ? std::optional<std::string>(":0") : std::nullopt;
      },
      "/nonexistent/xdg-open");
  EXPECT_THROW(withDisplay.Open("http://localhost:7328/bridge"), std::runtime_error);
}

TEST(XdgShell, TargetTravelsAsOneArgument) {
  test::TempDir dir;
  const auto fifo = dir.Path() / "args.fifo";
  // The pipe must exist before the script runs. Otherwise its redirection would create an ordinary
  // file, which could be read before anything was written.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Prints a "|" after each argument, so a target split at its spaces would show several. A single
  // "|" at the end, with ";" and "$(id)" unchanged, means that no shell interpreted the target.
  const auto script =
      dir.Write("opener.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + fifo.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  XdgShell shell([](const char*) { return std::optional<std::string>(":0"); }, script.string());
  shell.Open("http://x/?a=1;touch /tmp/pwned $(id)");
  // Opening the pipe waits for the opener to write its arguments.
  std::ifstream in(fifo);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "http://x/?a=1;touch /tmp/pwned $(id)|");
}

TEST(HeadlessTrayIcon, MenuCommandsRunTheirActionsOffTheCaller) {
  // Lets the test wait for an action that runs on another thread. It is declared before the icon,
  // so it outlives it.
  std::promise<std::string> ran;
  host::TrayActions actions;
  actions.OpenWindow = [&] { ran.set_value("open"); };
  actions.Install = [] { throw std::runtime_error("install failed"); };
  HeadlessTrayIcon icon(actions);
  icon.RunCommand(4);  // no install label: no such item
  icon.SetInstallLabel("Install 1.2.3");
  EXPECT_EQ(icon.InstallLabel(), "Install 1.2.3");
  icon.RunCommand(4);  // its failure is swallowed
  // Still runs after the failed install, so one action's exception does not stop later commands.
  icon.RunCommand(1);
  EXPECT_EQ(ran.get_future().get(), "open");
  icon.ShowBalloon(std::string(100, 't'), "text");
  icon.Dispose();
  // Disposing twice must do no harm.
  icon.Dispose();
}

// Command ids are not positions: the install item has id 4 but sits at index 2. It pushes the
// entry with id 0 to index 3, while the ids themselves stay the same.
TEST(TrayMenu, InstallItemShowsOnlyWithALabel) {
  const auto without = host::TrayMenu(std::nullopt);
  ASSERT_EQ(without.size(), 4u);
  EXPECT_EQ(without[0], (host::TrayMenuItem{1, "Open bridge window", true}));
  EXPECT_EQ(without[3], (host::TrayMenuItem{3, "Quit Aislewing", false}));
  const auto with = host::TrayMenu("Install 1.2.3");
  ASSERT_EQ(with.size(), 5u);
  EXPECT_EQ(with[2], (host::TrayMenuItem{4, "Install 1.2.3", false}));
  EXPECT_EQ(with[3].CommandId, 0);
}

}  // namespace
}  // namespace aislewing::platform
