/*
 * Checks how the program starts, from reading its command line to listening, serving requests and
 * quitting. The tests that start a bridge make a BridgeFolder, take a context from it with the
 * arguments under test and hand that to a Program, then look at the result through HTTP, a socket,
 * the captured log or the fakes the folder holds. The folder is declared before the Program, so it
 * outlives it. A few tests call Program's static functions directly and start nothing. The
 * quitting flag in DesktopHost is shared by the whole process, so the test that reads it sets it
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/Configuration.hpp"
#include "host/DesktopHost.hpp"
#include "host/TestBridge.hpp"
#include "hub/ProtocolInfo.hpp"
#include "registry/BoundaryTestShapes.hpp"
#include "registry/BoundaryWriter.hpp"
#include "registry/TzBundle.hpp"
#include "registry/TzifTestFiles.hpp"
#include "support/PackageWriter.hpp"

namespace aislewing::host {
namespace {

using test::BridgeFolder;

// Turns the outcome of a start into one string, so that callers can compare it with an exact
// message. A start that throws nothing gives "(started)", whatever Start returned, and so shows up
// as a plain mismatch instead of passing unnoticed.
std::string StartError(BridgeFolder& bridge, std::vector<std::string> args) {
  Program program(bridge.Context(std::move(args)));
  try {
    program.Start();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(started)";
}

TEST(Startup, RefusedValuesEndStartUpWithTheirExactMessage) {
  struct Case {
    std::vector<std::string> Args;
    std::string Error;
  };
  // The messages differ in how they quote the value. StartSource is matched by case and quoted as
  // typed, so "Mock" is refused although "mock" is allowed, while MockRoute is quoted in upper
  // case: "epgd-lhr" comes back as 'EPGD-LHR'. Logging:Connections is split at semicolons and only
  // the entry that fails is named, here 'nobody'.
  const Case cases[] = {
      {{"--Spikes", "yes"},
       "Failed to convert configuration value 'yes' at 'Spikes' to type 'System.Boolean'."},
      {{"--StartupDialogs", "1"},
       "Failed to convert configuration value '1' at 'StartupDialogs' to type "
       "'System.Boolean'."},
      {{"--UpdateResult", "0x1"},
       "Failed to convert configuration value '0x1' at 'UpdateResult' to type 'System.Int32'."},
      {{"--Port", "seven"},
       "Failed to convert configuration value 'seven' at 'Port' to type 'System.Int32'."},
      {{"--StartSource", "Mock"}, "Unknown StartSource 'Mock'. Use mock, msfs or none."},
      {{"--MockRoute", "epgd-lhr"}, "Unknown MockRoute 'EPGD-LHR'. Use EPGD-EHAM or EHAM-EPGD."},
      {{"--Wikimedia:Contact", "a (b"},
       "The configuration key Wikimedia:Contact does not fit in a User-Agent header: brackets "
       "must balance and control characters are not allowed"},
      {{"--Logging:Connections", "127.0.0.1;nobody"},
       "Failed to convert configuration value 'nobody' at 'Logging:Connections' to an IP "
       "address."},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps whatever one start leaves on disk away from the next.
    BridgeFolder bridge;
    EXPECT_EQ(StartError(bridge, c.Args), c.Error) << c.Args.front();
  }
}

TEST(Startup, AcceptedSpellingsOfTheStartKeysStart) {
  // Blanks around a boolean or a number are ignored, as is the case of a boolean or a route. An
  // empty StartSource is accepted, a negative UpdateResult is a valid number, and brackets in the
  // contact are fine as long as they balance.
  const std::vector<std::string> cases[] = {
      {"--Spikes", " FALSE ", "--StartSource", "none"},
      {"--StartSource", "", "--MockRoute", "eham-epgd", "--UpdateResult", " -3 "},
      {"--Wikimedia:Contact", "ops@example.org (night shift)"},
  };
  for (const auto& args : cases) {
    BridgeFolder bridge;
    Program program(bridge.Context(args));
    EXPECT_TRUE(program.Start()) << args.front();
  }
}

// Which command lines ask for the options, and which of their arguments set nothing the bridge
// reads: keys compare as the configuration compares them, nested keys with their section.
TEST(Startup, CommandLinesThatAskForHelpOrSetNothing) {
  struct Case {
    std::vector<std::string> Args;
    bool Help;
    std::vector<Program::UnreadArgument> Unread;  // when no help is asked for
  };
  // In an unread entry, true marks an option whose key the bridge does not know and false marks an
  // argument that sets nothing. "--Prot 8080" gives one entry because the unknown option still
  // takes 8080 as its value. "-Port 8080" gives two, because a single dash starts no option and
  // leaves 8080 on its own. A last "--Port" without a value also sets nothing. Entries carry the
  // key without its "=value" part, and a section name alone, such as "--Updates", is not a key.
  const Case cases[] = {
      {{}, false, {}},
      {{"--help"}, true, {}},
      {{"-h"}, true, {}},
      {{"--HELP"}, true, {}},
      {{"/?"}, true, {}},
      {{"-?"}, true, {}},
      {{"--Port", "8080", "--help"}, true, {}},
      {{"--help", "--Port", "8080"}, true, {}},
      {{"--help=yes"}, true, {}},
      // A value that reads "--help" is a value (a folder so named); a bare word is no switch.
      {{"--DataDir", "--help"}, false, {}},
      {{"help"}, false, {{"help", false}}},
      {{"--Port", "1", "--port=2", "/PORT", "3", "pOrT=4", "--urls", "http://0.0.0.0:5"},
       false,
       {}},
      {{"--Updates:Url", "http://u", "--updates:channel=beta", "/Pois:SparqlEndpoint", "https://q",
        "--WIKIMEDIA:CONTACT", "me", "--Photos:CacheDir="},
       false,
       {}},
      {{"--Prot", "8080"}, false, {{"--Prot", true}}},
      {{"--Updates:Uri=http://u", "/Sparql", "x", "Porte=1", "--Updates", "beta"},
       false,
       {{"--Updates:Uri", true}, {"/Sparql", true}, {"Porte", true}, {"--Updates", true}}},
      {{"-Port", "8080"}, false, {{"-Port", false}, {"8080", false}}},
      {{"stray", "--StartSource", "none", "--Port"}, false, {{"stray", false}, {"--Port", false}}},
  };
  for (const auto& c : cases) {
    // The whole list is printed because the first row is empty, where front() would be undefined.
    const auto shown = ::testing::PrintToString(c.Args);
    EXPECT_EQ(Program::AsksForHelp(c.Args), c.Help) << shown;
    if (!c.Help) {
      EXPECT_EQ(Program::UnreadArguments(c.Args), c.Unread) << shown;
    }
  }
}

TEST(Startup, HelpPrintsTheOptionsAndStartsNothing) {
  test::LogCapture log;
  BridgeFolder bridge;
  ::testing::internal::CaptureStdout();
  // Port 0 keeps this call from blocking should the help switch go unnoticed, since Main then
  // returns without serving. That also gives exit code 0, so it is the printed text that proves
  // the help path was taken.
  const int code = Program::Main(bridge.Context({"--Port", "0", "--help"}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(printed, Program::Help());
  // The leading line breaks in the option rows tie each one to the start of a line, so its indent
  // and column are checked along with its words.
  for (const char* line :
       {"Usage: aislewing [--Key value | --Key=value]...\n",
        "\n  --Port                 the port to listen on; 0 exits without serving (default: "
        "7328, or the port saved in the settings)\n",
        "\n  --Updates:Channel      the update channel; empty turns updates off (default: "
        "empty: no updates)\n",
        "\n  --help, -h             print this list and exit\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\nin\n" << printed;
  }
  // No data folder made, no outside host asked, nothing logged.
  EXPECT_FALSE(std::filesystem::exists(bridge.folder.Path() / "data"));
  EXPECT_TRUE(bridge.transport->Requests().empty());
  EXPECT_TRUE(log.Entries().empty());
}

TEST(Startup, ArgumentsThatSetNothingAreNamedInWarnings) {
  test::LogCapture log;
  BridgeFolder bridge;
  // Three cases in one line: "--Prot" takes 8080 with it and gives one warning, the channel key is
  // known in spite of its case and empty value and gives none, and "stray" belongs to no option.
  Program program(bridge.Context({"--Prot", "8080", "--updates:CHANNEL", "", "stray"}));
  ASSERT_TRUE(program.Start());
  std::vector<std::string> warnings;
  for (const auto& entry : log.Entries()) {
    // Only the two kinds of warning about arguments are kept, so other warnings from the start do
    // not disturb the exact comparison below.
    if (entry.Level == LogLevel::Warning && (entry.Message.starts_with("Unknown option") ||
                                             entry.Message.starts_with("The argument"))) {
      warnings.push_back(entry.Message);
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Unknown option --Prot: the bridge does not read it (--help lists the "
                          "options)",
                          "The argument stray sets nothing: options are --Key value or "
                          "--Key=value",
                      }));
}

// The client list is written with blanks around its entries and an IPv6 address first, so the test
// also needs the entries to be trimmed and the second one to be honoured.
TEST(Startup, TheClientsNamedForConnectionEndsHaveEachEndLogged) {
  test::LogCapture log;
  BridgeFolder bridge;
  Program program(
      bridge.Context({"--StartSource", "none", "--Logging:Connections", " ::1 ; 127.0.0.1 "}));
  ASSERT_TRUE(program.Start());
  EXPECT_EQ(test::HttpGet(program.Endpoints().at(0).Port, "/api/health").Status, 200);
  // The connection's end comes once the server has taken its client's close up.
  const auto logged = [&log] {
    // One local holds the entries so that both iterators come from the same sequence. The log is
    // read anew at each call, because the awaited line is written by the running server.
    const auto entries = log.Entries();
    return std::any_of(entries.begin(), entries.end(), [](const LogEntry& entry) {
      return entry.Message.starts_with("Connection 127.0.0.1 port ");
    });
  };
  // Waits up to 500 times 10 ms, about five seconds, and stops as soon as the line is there.
  for (int i = 0; i < 500 && !logged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged());
}

TEST(Startup, UnwritableDataFolderEndsStartUp) {
  BridgeFolder bridge;
  // A regular file stands where a parent folder would be needed, so "data" cannot be created below
  // it. Only the start of the message is compared, because the rest is the reason for the failure.
  const auto blocker = bridge.folder.Write("file", "not a folder");
  const std::string error = StartError(bridge, {"--DataDir", (blocker / "data").string()});
  EXPECT_TRUE(error.starts_with("Aislewing can't write to its data folder (" +
                                (blocker / "data").string() + "): "))
      << error;
}

// Port 0 is a normal way out and not an error: Start returns false instead of throwing, Main turns
// that into exit code 0, and neither run shows a message box.
TEST(Startup, PortZeroExitsQuietlyWithoutServing) {
  BridgeFolder bridge;
  Program program(bridge.Context({"--Port", "0"}));
  EXPECT_FALSE(program.Start());
  EXPECT_TRUE(program.Endpoints().empty());
  EXPECT_EQ(Program::Main(bridge.Context({"--Port", "0"})), 0);
  EXPECT_TRUE(bridge.messageBox->Texts().empty());
}

// "sim" is not one of the allowed sources. Main has to turn the failed start into an exit code and
// let no exception out.
TEST(Startup, FailedStartGivesExitCodeOne) {
  BridgeFolder bridge;
  EXPECT_EQ(Program::Main(bridge.Context({"--StartSource", "sim"})), 1);
}

TEST(Startup, BusyBindingEndsStartUp) {
  // Holds the port until the test ends, so the start below finds it taken.
  const aislewing::test::HeldPort taken;
  const auto port = std::to_string(taken.Port());
  BridgeFolder bridge;
  const std::string error = StartError(bridge, {"--urls", "http://127.0.0.1:" + port});
  EXPECT_NE(error.find("Failed to bind to address http://127.0.0.1:" + port), std::string::npos)
      << error;
}

// Runs the same requests with and without an index.html in the client folder. Only the root page
// and the clientRoot field may differ; the health route answers 200 in both cases.
TEST(Startup, WithoutAClientRootTheApiStillAnswers) {
  struct Case {
    bool WithClient;
    int RootStatus;
    const char* ClientRoot;
  };
  for (const auto& c : {Case{false, 404, "false"}, Case{true, 200, "true"}}) {
    BridgeFolder bridge;
    if (c.WithClient) bridge.folder.Write("program/client/index.html", "<html>seat</html>");
    Program program(bridge.Context());
    ASSERT_TRUE(program.Start());
    const auto port = program.Endpoints().at(0).Port;
    const auto health = test::HttpGet(port, "/api/health");
    EXPECT_EQ(health.Status, 200);
    EXPECT_NE(health.Body.find(std::string("\"clientRoot\":") + c.ClientRoot), std::string::npos)
        << health.Body;
    EXPECT_EQ(test::HttpGet(port, "/").Status, c.RootStatus);
    // With a client in place, a missing map file must still give 404 and not the client's page.
    EXPECT_EQ(test::HttpGet(port, "/mapdata/x.json").Status, 404);
  }
}

// An empty value counts as on, like "true"; only an explicit false, in whatever case, takes the
// routes away and gives 404.
TEST(Startup, SpikesKeyDecidesTheExperimentRoutes) {
  for (const auto& [value, status] :
       {std::pair{"", 200}, std::pair{"true", 200}, std::pair{"False", 404}}) {
    BridgeFolder bridge;
    Program program(bridge.Context({"--Spikes", value}));
    ASSERT_TRUE(program.Start());
    EXPECT_EQ(test::HttpGet(program.Endpoints().at(0).Port, "/api/spikes/media/trigger").Status,
              status)
        << value;
  }
}

TEST(Startup, ListensLogsTheChosenPortAndQuitsFromTheTray) {
  // The quitting flag is the process's: a bridge that an earlier test stopped left it set.
  DesktopHost::SetQuitting(false);
  test::LogCapture log;
  BridgeFolder bridge;
  Program program(bridge.Context({"--OpenBridgeWindow", "true"}));
  ASSERT_TRUE(program.Start());
  EXPECT_FALSE(DesktopHost::Quitting());
  // `urls` binds elsewhere; the log line, the window and the join addresses keep the chosen port.
  EXPECT_EQ(program.Port(), Program::DefaultPort);
  // The address carries the chosen port 7328, while the requests in these tests go to the port
  // found in Endpoints, where the server really listens.
  EXPECT_EQ(bridge.shell->Opened(), std::vector<std::string>{"http://localhost:7328/bridge"});
  const auto entries = log.Entries();
  const auto listening = std::find_if(entries.begin(), entries.end(), [](const LogEntry& entry) {
    return entry.Message.find("listening on port") != std::string::npos;
  });
  ASSERT_NE(listening, entries.end());
  EXPECT_EQ(listening->Category, "Aislewing.Bridge");
  EXPECT_EQ(listening->Message, "Aislewing " + std::string(hub::ProtocolInfo::BridgeVersion()) +
                                    " listening on port 7328");
  const auto join = test::HttpGet(program.Endpoints().at(0).Port, "/api/admin/join");
  EXPECT_EQ(join.Status, 200);
  EXPECT_NE(join.Body.find("\"port\":7328"), std::string::npos) << join.Body;

  std::optional<TrayActions> actions;
  {
    // The actions are copied out under the lock, so Quit is later called without holding it.
    std::lock_guard lock(bridge.trayMutex);
    actions = bridge.trayActions;
  }
  ASSERT_TRUE(actions && actions->Quit);
  // Run blocks this thread, so Quit has to come from another one. It may be called before Run is
  // entered, and Run must return in that case too or the test hangs.
  std::thread quit([&] { actions->Quit(); });
  program.Run();  // returns once the quit action asked for the stop
  // A thread that is still joinable when destroyed ends the process, and this one uses the local
  // actions by reference.
  quit.join();
  EXPECT_TRUE(DesktopHost::Quitting());
}

TEST(Startup, TimeZonesReadInTheBackgroundReachTheFlight) {
  test::LogCapture log;
  BridgeFolder bridge;
  // Both packages are written before the Program starts, so they are in place when it looks for
  // them.
  const auto packages = bridge.folder.Path() / "program" / "packages";
  aislewing::test::PackageWriter("core", "core")
      .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
      .WriteFolder(packages / "core");
  registry::test::TzifContent central;
  // 3600 seconds is one hour east of UTC, without summer time. The footer says the same in POSIX
  // form, where the sign is turned round: "CET-1" means UTC+1.
  central.Types = {{3600, false, "CET"}};
  central.Footer = "CET-1";
  // Both zones share this data, because the test looks only at which zone name each airport gets.
  // The boxes further down run from west and south to east and north: Gdansk, near 18.5 E 54.4 N,
  // falls in the first and Amsterdam, near 4.8 E 52.3 N, in the second.
  const auto cet = registry::test::MakeTzif(central);
  // The mock flight goes from Gdansk to Amsterdam.
  aislewing::test::PackageWriter("tz", "data")
      .Member("referenceData", R"({"timeZoneBoundaries":"zones.awtz","tzdb":"tzdb.bin"})")
      .File("zones.awtz", registry::BoundaryWriter::Write(
                              "2099z", 10000,
                              {{"Europe/Warsaw", {registry::test::Box(14, 49, 24, 55)}},
                               {"Europe/Amsterdam", {registry::test::Box(3, 50, 7, 54)}}}))
      .File("tzdb.bin", registry::TzBundle::Encode(
                            "2099z", {{"Europe/Warsaw", cet}, {"Europe/Amsterdam", cet}}))
      .WriteFolder(packages / "tz");

  Program program(bridge.Context());
  ASSERT_TRUE(program.Start());
  test::TestSocket seat(program.Endpoints().at(0).Port, "/ws");
  bool zoned = false;
  // The zones are read in the background, so early messages may lack them. Up to 100 messages are
  // looked at, and both names must stand in the same one. The loop ends early if the socket yields
  // no message.
  for (int i = 0; i < 100 && !zoned; ++i) {
    const auto message = seat.Next();
    if (!message) break;
    zoned = message->Text.find(R"("originTimeZone":"Europe/Warsaw")") != std::string::npos &&
            message->Text.find(R"("destinationTimeZone":"Europe/Amsterdam")") != std::string::npos;
  }
  EXPECT_TRUE(zoned);
  const auto entries = log.Entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& entry) {
    return entry.Message == "Time zones: 2 zones, boundaries 2099z, tz database 2099z";
  }));
}

// OpenBridgeWindow alone opens the window, as the tray test shows. UpdateResult given with it
// keeps the window shut, even with the value 0.
TEST(Startup, UpdateResultKeepsTheBridgeWindowClosed) {
  BridgeFolder bridge;
  Program program(bridge.Context({"--OpenBridgeWindow", "true", "--UpdateResult", "0"}));
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(bridge.shell->Opened().empty());
}

TEST(Startup, FolderCandidatesAreTriedInOrder) {
  aislewing::test::TempDir dir;
  const auto program = dir.Path() / "program";
  const auto work = dir.Path() / "work";
  // The files are empty because only their presence matters to the search.
  dir.Write("own/index.html", "");
  dir.Write("program/client/index.html", "");
  dir.Write("work/client/dist/index.html", "");
  dir.Write("program/mapdata/a.json", "");
  dir.Write("work/artifacts/mapdata/a.json", "");
  dir.Write("empty/readme.txt", "");

  EXPECT_EQ(Program::FindClientRoot((dir.Path() / "own").string(), program, work),
            dir.Path() / "own");
  // A configured folder without index.html is passed over; a relative one resolves against
  // the working folder.
  EXPECT_EQ(Program::FindClientRoot((dir.Path() / "empty").string(), program, work),
            program / "client");
  EXPECT_EQ(Program::FindClientRoot("client/dist", dir.Path() / "elsewhere", work),
            work / "client" / "dist");
  // Neither folder holds a client in the expected places, so the result is empty and not a guess.
  EXPECT_EQ(Program::FindClientRoot(std::nullopt, dir.Path() / "none", dir.Path()), std::nullopt);

  // A map data folder only has to exist. The same "empty" folder was passed over as a client root
  // above because it has no index.html.
  EXPECT_EQ(Program::FindMapDataDir((dir.Path() / "empty").string(), program, work),
            dir.Path() / "empty");
  // An empty setting counts as none, so the search goes on to the program folder and, if that has
  // no map data, to artifacts/mapdata in the working folder.
  EXPECT_EQ(Program::FindMapDataDir("", program, work), program / "mapdata");
  EXPECT_EQ(Program::FindMapDataDir(std::nullopt, dir.Path() / "none", work),
            work / "artifacts" / "mapdata");
  EXPECT_EQ(Program::FindMapDataDir("missing", dir.Path() / "none", dir.Path()), std::nullopt);
}

}  // namespace
}  // namespace aislewing::host
