/*
 * Checks how settings from appsettings.json, the environment and the command line become one table
 * of text values, and how these are read as booleans and integers. Nested sections turn into keys
 * joined by colons, letter case in keys is ignored, and a later source overrides an earlier one in
 * the order just named. A broken settings file already throws while the Configuration is built,
 * but a value of the wrong kind throws only when it is read with a type.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/Configuration.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using Strings = std::vector<std::string>;

class ConfigurationTest : public ::testing::Test {
 protected:
  // The file is read during construction, so WriteSettings must come first. The arguments come
  // without a program name, and the environment is a list of NAME=value texts instead of the
  // process's own.
  Configuration Make(const Strings& args, const Strings& environment = {}) const {
    return Configuration(args, environment, programDir_.Path());
  }
  void WriteSettings(std::string_view json) const { programDir_.Write("appsettings.json", json); }

 private:
  test::TempDir programDir_;
};

TEST_F(ConfigurationTest, SettingsFileIsFlattenedWithCommentsAndTrailingCommas) {
  WriteSettings(R"({
    // the host settings file
    "Port": 7328,
    "Ratio": 1.50,
    "Photos": { "CacheDir": "/var/cache/photos", },
    "PackageDirs": ["/a", "/b", { "Nested": true }, ],
    "Flag": false,
    "Nothing": null,
    "Empty": {},
    /* last */
  })");
  const Configuration config = Make({});
  // Numbers keep their spelling, so 1.50 does not become 1.5, while booleans become True and
  // False. A null is present as empty text, but an object has no value of its own, whether it has
  // members or not.
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"Port", "7328"},
      {"Ratio", "1.50"},
      {"Photos:CacheDir", "/var/cache/photos"},
      {"Photos", std::nullopt},
      {"PackageDirs:0", "/a"},
      {"PackageDirs:1", "/b"},
      {"PackageDirs:2:Nested", "True"},
      {"Flag", "False"},
      {"Nothing", ""},
      {"Empty", std::nullopt},
      {"Missing", std::nullopt},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(config.Get(key), value) << key;
  // The third element is an object without a value of its own, so only two are listed. Photos
  // gives nothing although Photos:CacheDir is set: named members are not listed.
  EXPECT_EQ(config.GetChildren("PackageDirs"), (Strings{"/a", "/b"}));
  EXPECT_TRUE(config.GetChildren("Photos").empty());
}

TEST_F(ConfigurationTest, MissingSettingsFileIsFineButABrokenOneEndsStartUp) {
  // No settings file has been written yet, so the argument is the only source.
  EXPECT_EQ(Make({"--Port", "1"}).Get("Port"), "1");
  // Besides bad syntax and a root that is not an object, keys that differ only in letter case
  // count as duplicates, also when they meet one level down as A:B and a:b.
  const char* broken[] = {
      R"({"Port": })",           R"(["not", "an", "object"])", R"("text")",
      R"({"Port": 1} trailing)", R"({"Port": 1, "port": 2})",  R"({"A": {"B": 1}, "a": {"b": 2}})",
  };
  for (const char* json : broken) {
    WriteSettings(json);
    EXPECT_THROW(Make({}), ConfigurationError) << json;
  }
}

TEST_F(ConfigurationTest, LaterSourcesWin) {
  WriteSettings(R"({"A": "json", "B": "json", "C": "json"})");
  // B is set in two sources and C in all three, so each step of the order is tested.
  const Configuration config = Make({"--C", "args"}, {"B=env", "C=env"});
  EXPECT_EQ(config.Get("A"), "json");
  EXPECT_EQ(config.Get("B"), "env");
  EXPECT_EQ(config.Get("C"), "args");
}

TEST_F(ConfigurationTest, CommandLineFormsAsTheHostReadsThem) {
  struct Case {
    Strings Args;
    const char* Key;
    std::optional<std::string> Expected;
  };
  // A name needs two dashes or a slash to take the next argument as its value; a bare name works
  // only with an equals sign, and a single dash not at all. Only the first equals sign splits, so
  // /x=y stays whole. A stray word is skipped without using up the argument after it, and of two
  // settings of one key the last wins.
  const Case cases[] = {
      {{"--Port", "8080"}, "Port", "8080"},
      {{"--Port=8080"}, "Port", "8080"},
      {{"/Port", "8080"}, "Port", "8080"},
      {{"/Port=8080"}, "Port", "8080"},
      {{"Port=8080"}, "Port", "8080"},
      {{"--Port="}, "Port", ""},
      {{"--UpdateResult", "-1"}, "UpdateResult", "-1"},  // the next argument is always the value
      {{"--Photos:CacheDir=/x=y"}, "Photos:CacheDir", "/x=y"},
      {{"--Port"}, "Port", std::nullopt},
      {{"-Port", "8080"}, "Port", std::nullopt},
      {{"-Port=8080"}, "Port", std::nullopt},
      {{"Port", "8080"}, "Port", std::nullopt},
      {{"stray", "--Port", "1", "--port", "2"}, "Port", "2"},
      {{"--Photos__CacheDir=/c"}, "Photos:CacheDir", std::nullopt},  // no "__" mapping here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.Args).Get(c.Key), c.Expected)
        << ::testing::PrintToString(c.Args) << " -> " << c.Key;
  }
}

TEST_F(ConfigurationTest, EnvironmentVariablesUseDoubleUnderscoreForSections) {
  // An entry without an equals sign sets nothing, while EMPTY= sets empty text. Dup and DUP are
  // one key, so the later value, 2, stays. The entry that starts with an equals sign must merely
  // do no harm to the others.
  const Configuration config =
      Make({}, {"Photos__CacheDir=/c", "Updates__Channel=beta", "WITH_EQUALS=a=b", "NOVALUE",
                "=C:=odd", "Dup=1", "DUP=2", "EMPTY="});
  EXPECT_EQ(config.Get("Photos:CacheDir"), "/c");
  EXPECT_EQ(config.Get("updates:channel"), "beta");
  EXPECT_EQ(config.Get("Photos__CacheDir"), std::nullopt);
  EXPECT_EQ(config.Get("WITH_EQUALS"), "a=b");
  EXPECT_EQ(config.Get("NOVALUE"), std::nullopt);
  EXPECT_EQ(config.Get("Dup"), "2");
  EXPECT_EQ(config.Get("EMPTY"), "");
}

TEST_F(ConfigurationTest, KeysIgnoreLetterCaseAcrossSources) {
  WriteSettings(R"({"startSource": "none", "photos": {"cachedir": "/json"}})");
  // Each source spells the keys differently, and the overrides must still meet: the argument beats
  // the file's startSource, and the environment beats its cachedir.
  const Configuration config = Make({"--STARTSOURCE=msfs"}, {"PHOTOS__CACHEDIR=/env"});
  EXPECT_EQ(config.Get("StartSource"), "msfs");
  EXPECT_EQ(config.Get("Photos:CacheDir"), "/env");
}

TEST_F(ConfigurationTest, BooleanConversion) {
  struct Case {
    const char* Value;
    bool Expected;
  };
  const Case accepted[] = {{"true", true},
                           {"TRUE", true},
                           {" False\t", false},
                           {"fAlSe", false},
                           {"\xC2\xA0true\xE3\x80\x80", true}};  // no-break and ideographic spaces
  for (const auto& c : accepted) {
    // The default is the opposite of the expected value, so falling back to it instead of reading
    // the text would fail the test.
    EXPECT_EQ(Make({std::string("--Spikes=") + c.Value}).GetBool("Spikes", !c.Expected), c.Expected)
        << c.Value;
  }
  EXPECT_TRUE(Make({}).GetBool("Spikes", true));
  EXPECT_FALSE(Make({"--Spikes="}).GetBool("Spikes", false));  // empty gives the default

  // A lone space is an error although empty text gives the default, and 1 is not taken for true.
  for (const char* value : {"yes", "1", "tru e", " ", "true!", "on"}) {
    try {
      Make({"--spikes", value}).GetBool("Spikes", true);
      ADD_FAILURE() << "accepted " << value;
    } catch (const ConfigurationError& error) {
      // The message names the key as the caller asked for it, not as the argument spelled it, and
      // quotes the value untrimmed.
      EXPECT_EQ(error.what(), "Failed to convert configuration value '" + std::string(value) +
                                  "' at 'Spikes' to type 'System.Boolean'.");
    }
  }
}

TEST_F(ConfigurationTest, IntegerConversion) {
  struct Case {
    const char* Value;
    std::int32_t Expected;
  };
  // Both ends of the 32-bit range are accepted. The lowest is written as a subtraction because
  // 2147483648 does not fit an int before the minus applies.
  const Case accepted[] = {{"42", 42},
                           {"+7", 7},
                           {" -13 ", -13},
                           {"007", 7},
                           {"\t0\n", 0},
                           {"2147483647", 2147483647},
                           {"-2147483648", -2147483647 - 1}};
  for (const auto& c : accepted) {
    EXPECT_EQ(Make({"--Port", c.Value}).GetInt32("Port"), c.Expected) << c.Value;
  }
  // There is no default here: a missing key and an empty value both give no number, so a caller
  // cannot tell them apart.
  EXPECT_EQ(Make({}).GetInt32("UpdateResult"), std::nullopt);
  EXPECT_EQ(Make({"--UpdateResult="}).GetInt32("UpdateResult"), std::nullopt);

  // The first two lie one past each end of the range and the third overflows 64 bits as well. The
  // others show that only plain decimal digits with at most one sign are read.
  for (const char* value : {"2147483648", "-2147483649", "99999999999999999999", "1.0", "0x10",
                            "1e3", " ", "+", "+-1", "1 2", "\xD9\xA1"}) {
    try {
      Make({"--port", value}).GetInt32("Port");
      ADD_FAILURE() << "accepted " << value;
    } catch (const ConfigurationError& error) {
      EXPECT_EQ(error.what(), "Failed to convert configuration value '" + std::string(value) +
                                  "' at 'Port' to type 'System.Int32'.");
    }
  }
}

}  // namespace
}  // namespace aislewing::host
