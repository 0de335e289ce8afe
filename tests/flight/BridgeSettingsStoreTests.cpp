/*
 * Checks that bridge settings survive the way to settings.json and back, which texts are accepted
 * when reading, and what stays in force when a read, save or update fails. A store reads its file
 * on the first Get and keeps the result, so the tests make a second store whenever they want to
 * see what is really on disk. The fixture gives each test its own temporary folder and a captured
 * log, in which warnings are counted. The last tests cover the choice of data folder and the
 * defaults that MapRates and ProfileUse derive from absent settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "flight/BridgeSettingsStore.hpp"
#include "flight/MapRates.hpp"
#include "flight/ProfileUse.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDir.hpp"

namespace aislewing::flight {
namespace {

namespace fs = std::filesystem;
using aislewing::test::ReadFile;

// Every setting has a value, so a member lost in writing or reading shows up in a comparison. The
// identity holds characters that need escaping, and the keys "BA" and "ba" must stay two separate
// airline choices.
BridgeSettings FullSettings() {
  BridgeSettings settings;
  settings.SimBriefIdentity = "pilot <&> \xC3\xA9";
  settings.PaSources = PaSourceSettings{true, false, true};
  settings.CrewDemoMinutes = 5.5;
  settings.AirlineChoices.emplace();
  settings.AirlineChoices->InsertOrAssign("BA", "BAW");
  settings.AirlineChoices->InsertOrAssign("ba", "BAW/airline.shuttle");
  settings.BootLength = "long";
  settings.MapRate = "smooth";
  settings.Port = 7329;
  settings.IgnoreCabinSigns = false;
  settings.IgnorePowerState = true;
  return settings;
}

class BridgeSettingsStoreTest : public ::testing::Test {
 protected:
  // The folder is only named here, not created. Tests rely on this to see whether the store
  // creates it.
  fs::path DataDir() const { return temp_.Path() / "data"; }
  // Each call returns a store with nothing read yet, so its first Get goes to the disk.
  BridgeSettingsStore MakeStore() { return BridgeSettingsStore(DataDir(), log_.MakeLogger()); }
  void WriteSettingsFile(std::string_view text) { temp_.Write("data/settings.json", text); }
  // Counts over the whole test, so a test with several cases must compare the count before and
  // after each one.
  std::size_t Warnings() const {
    std::size_t count = 0;
    for (const auto& entry : log_.Entries()) count += entry.Level == LogLevel::Warning ? 1 : 0;
    return count;
  }

  aislewing::test::TempDir temp_;
  aislewing::test::CapturedLog log_;
};

TEST_F(BridgeSettingsStoreTest, SavedFileIsIndentedInMemberOrderWithStrictEscaping) {
  auto store = MakeStore();
  store.Save(FullSettings());
  EXPECT_EQ(ReadFile(store.SettingsPath()),
            "{\n"
            "  \"simBriefIdentity\": \"pilot \\u003C\\u0026\\u003E \\u00E9\",\n"
            "  \"paSources\": {\n"
            "    \"aislewing\": true,\n"
            "    \"sayIntentions\": false,\n"
            "    \"cabby\": true\n"
            "  },\n"
            "  \"crewDemoMinutes\": 5.5,\n"
            "  \"airlineChoices\": {\n"
            "    \"BA\": \"BAW\",\n"
            "    \"ba\": \"BAW/airline.shuttle\"\n"
            "  },\n"
            "  \"bootLength\": \"long\",\n"
            "  \"mapRate\": \"smooth\",\n"
            "  \"port\": 7329,\n"
            "  \"ignoreCabinSigns\": false,\n"
            "  \"ignorePowerState\": true\n"
            "}");
  // Nothing but the file itself is left in the folder.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(DataDir()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"settings.json"});
}

TEST_F(BridgeSettingsStoreTest, AllAbsentSettingsWriteEveryKeyAsNull) {
  auto store = MakeStore();
  store.Save(BridgeSettings{});
  // Absent settings are written as null and not left out, so the file shows every key that can be
  // set.
  EXPECT_EQ(ReadFile(store.SettingsPath()),
            "{\n"
            "  \"simBriefIdentity\": null,\n"
            "  \"paSources\": null,\n"
            "  \"crewDemoMinutes\": null,\n"
            "  \"airlineChoices\": null,\n"
            "  \"bootLength\": null,\n"
            "  \"mapRate\": null,\n"
            "  \"port\": null,\n"
            "  \"ignoreCabinSigns\": null,\n"
            "  \"ignorePowerState\": null\n"
            "}");
}

TEST_F(BridgeSettingsStoreTest, FileReadsBackAsTheSavedSettings) {
  MakeStore().Save(FullSettings());
  // Saving and reading use two different stores, so the result cannot come from memory.
  EXPECT_EQ(*MakeStore().Get(), FullSettings());
}

TEST_F(BridgeSettingsStoreTest, ReadingRules) {
  const auto withPort = [](std::int32_t port) {
    BridgeSettings settings;
    settings.Port = port;
    return settings;
  };
  const auto withSources = [](PaSourceSettings sources) {
    BridgeSettings settings;
    settings.PaSources = sources;
    return settings;
  };
  BridgeSettings identity;
  identity.SimBriefIdentity = "abc";
  BridgeSettings rate;
  rate.MapRate = "smooth";
  BridgeSettings minutes;
  minutes.CrewDemoMinutes = 7.5;
  BridgeSettings boot;
  boot.BootLength = "off";
  BridgeSettings choices;
  choices.AirlineChoices.emplace();
  choices.AirlineChoices->InsertOrAssign("Ba", "BAW");

  struct Case {
    std::string Text;
    BridgeSettings Expected;
    // True when the text must be refused as a whole: it gives one warning and settings that are
    // all absent.
    bool Unreadable;
  };
  // Key names match in any case, numbers may be given as strings, the last of two equal keys wins,
  // and unknown keys are skipped. PA sources that are not named count as on. A byte order mark is
  // allowed. The text null means "nothing set" and gives no warning, but an empty file is
  // unreadable. Trailing commas and comments are refused, as are 1.5 and 3000000000 for the port,
  // the latter being above the 32-bit limit of 2147483647.
  const std::vector<Case> cases{
      {R"({"SIMBRIEFIDENTITY":"abc"})", identity, false},
      {R"({"Port":"8080"})", withPort(8080), false},
      {R"({"port":1,"port":2})", withPort(2), false},
      {R"({"paSources":{}})", withSources({true, true, true}), false},
      {R"({"paSources":{"cabby":false}})", withSources({true, true, false}), false},
      {R"({"crewDemoMinutes":"7.5"})", minutes, false},
      {R"({"unknown":[1,{}],"mapRate":"smooth"})", rate, false},
      {R"({"airlineChoices":{"Ba":"BAW"}})", choices, false},
      {"\xEF\xBB\xBF{\"bootLength\":\"off\"}", boot, false},
      {"null", {}, false},
      {"", {}, true},
      {"not json", {}, true},
      {R"({"port":1,})", {}, true},
      {R"({/* note */"port":1})", {}, true},
      {R"({"ignoreCabinSigns":"true"})", {}, true},
      {R"({"paSources":{"cabby":null}})", {}, true},
      {R"({"port":1.5})", {}, true},
      {R"({"port":3000000000})", {}, true},
      {R"({"airlineChoices":{"BA":1}})", {}, true},
      {"[]", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    WriteSettingsFile(c.Text);
    const auto warningsBefore = Warnings();
    // One bad value discards the whole file: in the case with a trailing comma, the port of 1 is
    // not kept either.
    EXPECT_EQ(*MakeStore().Get(), c.Expected);
    EXPECT_EQ(Warnings() - warningsBefore, c.Unreadable ? 1u : 0u);
  }
}

TEST_F(BridgeSettingsStoreTest, WithoutAFileSettingsAreAbsentAndNothingIsCreated) {
  auto store = MakeStore();
  EXPECT_EQ(store.DataDir(), DataDir());
  EXPECT_EQ(store.SettingsPath(), DataDir() / "settings.json");
  const auto settings = store.Get();
  EXPECT_EQ(*settings, BridgeSettings{});
  // Absent settings still lead to definite choices: the "performance" rate, and a profile whose
  // signs and power state are both ignored.
  EXPECT_EQ(MapRates::For(*settings), "performance");
  EXPECT_EQ(ProfileUse::From(*settings), (ProfileUse{true, true}));
  // Constructing a store and reading from it must not touch the disk; the folder appears only with
  // a save.
  EXPECT_FALSE(fs::exists(DataDir()));
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(BridgeSettingsStoreTest, UnreadableFileIsReportedOnceNamingItAndReplacedByTheNextSave) {
  WriteSettingsFile(R"({"port": 1,})");
  auto store = MakeStore();
  EXPECT_EQ(*store.Get(), BridgeSettings{});
  // The second call is answered from memory, so the file is not parsed again and the warning is
  // not repeated.
  EXPECT_EQ(*store.Get(), BridgeSettings{});
  ASSERT_EQ(Warnings(), 1u);
  EXPECT_NE(log_.Entries().back().Message.find(store.SettingsPath().string()), std::string::npos);
  // Reading leaves the bad file as it is, so the user can still repair it by hand until something
  // is saved.
  EXPECT_EQ(ReadFile(store.SettingsPath()), R"({"port": 1,})");

  store.Save(FullSettings());
  EXPECT_EQ(*MakeStore().Get(), FullSettings());
}

TEST_F(BridgeSettingsStoreTest, FolderSpecialOrHugeFileReadsAsUnreadableSettings) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Make;
  };
  // Each case is something a plain read would handle badly. Opening a fifo without a writer
  // blocks, and /dev/zero has no end. The huge file is valid JSON with a usable port, so only its
  // size of just over 1 MiB can be the reason to refuse it.
  const Case cases[] = {
      {"folder", [](const fs::path& path) { fs::create_directories(path); }},
      {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"huge",
       [](const fs::path& path) {
         std::ofstream(path) << "{\"port\":7329" << std::string(1024 * 1024, ' ') << "}";
       }},
  };
  for (const auto& c : cases) {
    // The previous case left a folder, fifo or link under the same name. The parent folder must
    // exist again before Make runs, since mkfifo and the link do not create it.
    fs::remove_all(DataDir());
    fs::create_directories(DataDir());
    c.Make(DataDir() / "settings.json");
    const std::size_t before = Warnings();
    auto store = MakeStore();
    EXPECT_EQ(*store.Get(), BridgeSettings{}) << c.Name;
    EXPECT_EQ(*store.Get(), BridgeSettings{}) << c.Name;
    // Two reads give one warning, so the refusal is remembered like a normal result.
    EXPECT_EQ(Warnings(), before + 1) << c.Name;
  }
  // Just under the limit is an ordinary file.
  fs::remove_all(DataDir());
  // This text is 1,000,013 bytes long, against 1,048,589 in the refused case above.
  WriteSettingsFile("{\"port\":7329" + std::string(1000 * 1000, ' ') + "}");
  EXPECT_EQ(MakeStore().Get()->Port, 7329);
}

TEST_F(BridgeSettingsStoreTest, FileIsReadOnceAndLaterEditsAreNotSeen) {
  WriteSettingsFile(R"({"bootLength":"long"})");
  auto store = MakeStore();
  EXPECT_EQ(store.Get()->BootLength, "long");
  // The store is not told about this edit. Settings are meant to change through Save or Update,
  // not through the file while the store is in use.
  WriteSettingsFile(R"({"bootLength":"off"})");
  EXPECT_EQ(store.Get()->BootLength, "long");
}

TEST_F(BridgeSettingsStoreTest, ReadErrorReachesTheCallerAndTheNextGetTriesAgain) {
  fs::create_directories(DataDir());
  // A link that points at itself cannot be opened, not even by root.
  fs::create_symlink("settings.json", DataDir() / "settings.json");
  auto store = MakeStore();
  // Failing to open the file is different from finding bad content in it: the error is thrown and
  // no defaults are put in its place.
  EXPECT_THROW(store.Get(), fs::filesystem_error);

  fs::remove(DataDir() / "settings.json");
  WriteSettingsFile(R"({"mapRate":"smooth"})");
  // The failed read was not remembered, so the same store reads the repaired file.
  EXPECT_EQ(store.Get()->MapRate, "smooth");
}

TEST_F(BridgeSettingsStoreTest, FailedSaveKeepsTheCurrentSettings) {
  // A plain file takes the folder's name, so the folder cannot be created and the save must fail.
  temp_.Write("data", "a file where the folder should be");
  auto store = MakeStore();
  BridgeSettings settings;
  settings.Port = 9000;
  EXPECT_THROW(store.Save(settings), fs::filesystem_error);
  // The port of 9000 must not show up: settings in memory may change only after the file has been
  // written, or the two would disagree.
  EXPECT_EQ(*store.Get(), BridgeSettings{});
}

TEST_F(BridgeSettingsStoreTest, ConcurrentUpdatesLoseNothing) {
  auto store = MakeStore();
  constexpr int threads = 8;
  constexpr int updatesPerThread = 20;
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < updatesPerThread; ++i) {
        // Each update copies the current choices and adds one key of its own. If reading and
        // storing were not one locked step, two threads could start from the same copy and one key
        // would be lost.
        store.Update([&](const BridgeSettings& current) {
          auto next = current;
          auto choices = current.AirlineChoices.value_or(OrderedMap<std::string, std::string>{});
          choices.InsertOrAssign("A" + std::to_string(t) + "-" + std::to_string(i), "X");
          next.AirlineChoices = std::move(choices);
          return next;
        });
      }
    });
  }
  // Destroying the jthreads joins them, so all updates are done before the counts are read.
  writers.clear();
  EXPECT_EQ(store.Get()->AirlineChoices->size(), std::size_t{threads * updatesPerThread});
  // The file must also hold all 160 choices (8 threads with 20 updates each), which fails if an
  // older state is written after a newer one.
  EXPECT_EQ(MakeStore().Get()->AirlineChoices->size(), std::size_t{threads * updatesPerThread});
}

TEST_F(BridgeSettingsStoreTest, UpdateThatFailsChangesNothing) {
  auto store = MakeStore();
  store.Save(FullSettings());
  // The exception from the callback reaches the caller, and neither the settings in memory nor the
  // file may have changed.
  EXPECT_THROW(
      store.Update([](const BridgeSettings&) -> BridgeSettings { throw std::runtime_error("no"); }),
      std::runtime_error);
  EXPECT_EQ(*store.Get(), FullSettings());
  EXPECT_EQ(*MakeStore().Get(), FullSettings());
}

TEST(BridgeSettingsDataDir, ComesFromTheConfigurationWithVariablesExpanded) {
  const fs::path program = "/opt/aislewing";
  // The lookup is passed in, so the test does not depend on or change the variables of the real
  // process.
  const auto environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "DATA_ROOT") return "/srv/bridge";
    if (name == "SUB") return "one";
    return std::nullopt;
  };
  const auto cwd = fs::current_path();
  struct Case {
    std::optional<std::string> Configured;
    fs::path Expected;
  };
  // An empty setting counts as unset and gives the folder beside the program. A variable with no
  // value stays in the path as text, so "%UNSET%/data" becomes a relative path. Relative paths
  // start at the current directory, not at the program folder. Parts such as "." and ".." are
  // resolved.
  const std::vector<Case> cases{
      {std::nullopt, "/opt/aislewing/bridge-data"},
      {"", "/opt/aislewing/bridge-data"},
      {"%DATA_ROOT%/data", "/srv/bridge/data"},
      {"%DATA_ROOT%/%SUB%", "/srv/bridge/one"},
      {"%UNSET%/data", cwd / "%UNSET%/data"},
      {"relative/dir", cwd / "relative/dir"},
      {"/abs/./x/../y", "/abs/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Configured.value_or("(unset)"));
    EXPECT_EQ(BridgeSettingsStore::DataDir(c.Configured, program, environment), c.Expected);
  }
}

TEST(MapRates, OnlyAnAllowedRateIsTakenAsWritten) {
  // The comparison is exact, so "Smooth" is not accepted as "smooth". Any other text gives the
  // default rate.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "performance"}, {"smooth", "smooth"},    {"performance", "performance"},
      {"Smooth", "performance"},     {"fast", "performance"},
  };
  for (const auto& [rate, expected] : cases) {
    BridgeSettings settings;
    settings.MapRate = rate;
    EXPECT_EQ(MapRates::For(settings), expected);
  }
}

TEST(ProfileUse, AbsentSwitchesIgnoreTheProfile) {
  BridgeSettings settings;
  settings.IgnoreCabinSigns = false;
  // Only an explicit false makes the profile count, and each switch works alone: the power state
  // is still ignored here because its setting is absent.
  EXPECT_EQ(ProfileUse::From(settings), (ProfileUse{false, true}));
  settings.IgnorePowerState = false;
  EXPECT_EQ(ProfileUse::From(settings), (ProfileUse{false, false}));
}

}  // namespace
}  // namespace aislewing::flight
