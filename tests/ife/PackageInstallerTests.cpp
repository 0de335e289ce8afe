/*
 * Runs the package installer against archives, folders and interruptions made up by the tests, and
 * compares its answers word for word with the resulting folder tree. RawZip turns RawEntry values
 * into archive bytes, including malformed ones, and Entries supplies the files of a well-formed
 * package to mix with them. Fixture joins a temporary data folder, a package service that has
 * already loaded, and an installer working on both. The later tests add time: a clock that halts a
 * load, a child process killed halfway through a replace, and stop tokens, to check locking,
 * recovery and clean-up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Clock.hpp"
#include "common/Gzip.hpp"
#include "common/JsonBind.hpp"
#include "common/Text.hpp"
#include "flight/BridgeSettingsStore.hpp"
#include "ife/PackageInstaller.hpp"
#include "ife/PackageService.hpp"
#include "support/CapturedLog.hpp"
#include "support/PackageWriter.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

namespace fs = std::filesystem;
using test::PackageWriter;

/// One entry of a zip written byte by byte, so that it can lie: stated size and CRC, Unix mode,
/// flags, method and raw name bytes are whatever the test says.
struct RawEntry {
  // The setters below return the entry itself, so a test can chain them onto a temporary inside a
  // list. What isn't set is worked out from the data, which keeps an entry truthful except where
  // the test changes it.
  RawEntry(std::string name, std::string data) : Name(std::move(name)), Data(std::move(data)) {}
  RawEntry& Deflated() { return Deflate = true, *this; }
  RawEntry& States(std::uint32_t size) { return StatedSize = size, *this; }
  RawEntry& WithCrc(std::uint32_t crc) { return Crc = crc, *this; }
  RawEntry& Mode(std::uint32_t mode) { return UnixMode = mode, *this; }
  // Bit 0 of a zip entry's flags says that its data is encrypted. This assigns the flags while
  // MarkedUtf8 adds bit 11 to them, so a chain that wants both has to call this one first.
  RawEntry& Encrypted() { return Flags = 1, *this; }
  RawEntry& WithMethod(std::uint16_t method) { return Method = method, *this; }
  RawEntry& MarkedUtf8() { return Flags |= 0x800, *this; }
  RawEntry& NamedLocally(std::string name) { return LocalName = std::move(name), *this; }

  std::string Name;
  std::string Data;
  bool Deflate = false;
  std::optional<std::uint32_t> StatedSize;
  std::optional<std::uint32_t> Crc;
  std::optional<std::uint32_t> UnixMode;
  std::uint16_t Flags = 0;
  std::optional<std::uint16_t> Method;
  /// The name in the entry's own header, when it differs from the directory's.
  std::optional<std::string> LocalName;
};

// Zip fields are little-endian: the low byte goes first, so 0x0314 is written as 14 03. Higher
// bits of the value are dropped.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
std::uint32_t Get32(std::string_view in) {
  std::uint32_t value = 0;
  // Goes from the fourth byte down to the first, so that the first ends up lowest. The cast to
  // unsigned char keeps bytes of 0x80 and above from being sign-extended into the result.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// Builds the three parts of a zip: a header and data per entry, then the central directory, then
// the end record. The directory is collected in a string of its own during the one pass over the
// entries, because it has to follow the last entry's data.
std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string zip;
  std::string central;
  for (const auto& entry : entries) {
    // A gzip member is a raw deflate stream between a 10-byte head and a CRC-and-size trailer.
    const auto gzip = GzipCompress(entry.Data);
    // The trailer's eight bytes are the CRC-32 and then the size, so the first four of them are
    // the CRC of the uncompressed data. That is what a zip wants too, also for an entry stored
    // without compression.
    const std::uint32_t crc =
        entry.Crc.value_or(Get32(std::string_view(gzip).substr(gzip.size() - 8)));
    // The 18 bytes taken off are the 10 of the head and the 8 of the trailer; what is left is the
    // bare deflate stream.
    const std::string data = entry.Deflate ? gzip.substr(10, gzip.size() - 18) : entry.Data;
    // Method 8 is deflate and 0 is stored. A method set by the test changes just this number, not
    // how the data is written.
    const std::uint16_t method = entry.Method.value_or(entry.Deflate ? 8 : 0);
    const std::uint32_t size =
        entry.StatedSize.value_or(static_cast<std::uint32_t>(entry.Data.size()));
    // The run of fields that an entry's own header and its directory record share, in the same
    // order. The compressed size is the true one, so a reader can still find the next entry; the
    // uncompressed size and the CRC may be made up.
    auto common = [&](std::string& out, const std::string& name) {
      Put16(out, 20);
      Put16(out, entry.Flags);
      Put16(out, method);
      // The time is the low half and the date the high half. In the date the month counts 32 and
      // the day 1, so 1 January is 33, or 0x21, with zero years after 1980.
      Put32(out, 0x00210000);  // 1980-01-01 00:00
      Put32(out, crc);
      Put32(out, static_cast<std::uint32_t>(data.size()));
      Put32(out, size);
      Put16(out, static_cast<std::uint32_t>(name.size()));
      Put16(out, 0);
    };
    // Has to be read before the header is appended, as the directory record points to the header's
    // first byte.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    Put32(zip, 0x04034b50);
    const std::string localName = entry.LocalName.value_or(entry.Name);
    common(zip, localName);
    zip += localName + data;
    Put32(central, 0x02014b50);
    // The high byte names the system that made the entry. 3 is Unix, which tells a reader that the
    // upper half of the external attributes holds a file mode; without a mode it stays 0.
    Put16(central, entry.UnixMode ? 0x0314 : 0x0014);
    common(central, entry.Name);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // The Unix mode belongs in the upper 16 bits of the external attributes.
    Put32(central, entry.UnixMode.value_or(0) << 16);
    Put32(central, offset);
    central += entry.Name;
  }
  // Taken before the directory is appended, because the end record needs the position where it
  // starts.
  const auto centralOffset = static_cast<std::uint32_t>(zip.size());
  zip += central;
  Put32(zip, 0x06054b50);
  Put16(zip, 0);
  Put16(zip, 0);
  // Entry count on this disk and entry count in total, equal for an archive in one piece. Both
  // fields have 16 bits, enough for the 50001 entries of the largest archive below.
  Put16(zip, static_cast<std::uint32_t>(entries.size()));
  Put16(zip, static_cast<std::uint32_t>(entries.size()));
  Put32(zip, static_cast<std::uint32_t>(central.size()));
  Put32(zip, centralOffset);
  Put16(zip, 0);
  return zip;
}

PackageWriter Airline(std::string id, std::string version = "1.0.0", std::string name = "") {
  PackageWriter writer(id, "airline", std::move(version));
  // Without a name the manifest has no such member, and the installer then has to name the package
  // after its folder.
  if (!name.empty()) writer.Member("name", "\"" + name + "\"");
  // The registry's code is the first three letters of the ID in capitals: "lot" gives LOT and
  // "linked" gives LIN.
  const auto icao = Text::ToUpperInvariant(id).substr(0, 3);
  return writer.Registry("airlines.json", "airlines", R"([{"icao":")" + icao + R"(","name":"x"}])");
}

/// The entries of a package written under `prefix`.
std::vector<RawEntry> Entries(const PackageWriter& package, const std::string& prefix = "") {
  // The folder lasts until the function returns, so the files have to be read into the entries
  // before that.
  test::TempDir dir;
  package.WriteFolder(dir.Path() / "p");
  std::vector<RawEntry> entries;
  // The order in which a directory is walked isn't specified, so tests mustn't depend on the order
  // of a package's own entries. Folders get no entry and exist only through the names of their
  // files.
  for (const auto& file : fs::recursive_directory_iterator(dir.Path() / "p")) {
    if (!file.is_regular_file()) continue;
    entries.emplace_back(prefix + fs::relative(file.path(), dir.Path() / "p").string(),
                         test::ReadFile(file.path()));
  }
  return entries;
}

std::vector<RawEntry> operator+(std::vector<RawEntry> a, const std::vector<RawEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Every path below `root`, relative, sorted.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  // With an error code a missing root gives an empty list instead of an exception, so a test can
  // also ask about a folder that may not exist.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    paths.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

/// The HTTP answer's form.
template <typename T>
std::string Json(const T& value) {
  return ToJson(value, JsonWriteOptions{JsonEscaping::Relaxed, false});
}

/// The package service's load clock: once armed, the next load stops where it starts (holding the
/// service's load lock, before it reads a folder) until the test lets it go.
class LoadHoldingClock final : public Clock {
 public:
  // Arm the clock only after the Fixture is built. Its constructor loads on the test's own thread
  // and would wait there for a Release that nobody could send.
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  /// Waits until the armed load has stopped.
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  DateTimeOffset UtcNow() const override {
    std::unique_lock lock(mutex_);
    // Disarms in the same step as the check, so one load alone is stopped and later ones run
    // through. As released_ isn't set back, a clock can hold up a single load in its lifetime.
    if (std::exchange(armed_, false)) {
      held_ = true;
      changed_.notify_all();
      // Waiting gives up this mutex, so Release can get in, while the caller keeps whatever locks
      // it came with. Those are what the tests want held.
      changed_.wait(lock, [this] { return released_; });
    }
    return SystemClock::Instance().UtcNow();
  }
  Duration Monotonic() const override { return SystemClock::Instance().Monotonic(); }
  bool SleepUntil(Duration, std::stop_token) override { return true; }

 private:
  // The state is mutable because the load reads the time through a const method, which has to
  // change it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
  bool released_ = false;
};

// Sets up a service that has loaded one shipped core package and a data folder next to it. A test
// that needs a held load passes its clock here, and that clock has to outlive the fixture.
struct Fixture {
  explicit Fixture(const Clock* loadClock = nullptr) {
    PackageWriter("core", "core")
        .Registry("systems.json", "systems", R"([{"id":"generic","name":"Generic"}])")
        .WriteFolder(dir.Path() / "shipped" / "core");
    PackageService::Configuration options;
    options.ShippedPackages = (dir.Path() / "shipped").string();
    options.BridgeVersion = "1.0.0";
    options.LoadClock = loadClock;
    packages.emplace(options, settings, log.MakeLogger("Packages"));
    packages->Load();
  }

  // An empty stop token can't be stopped, so installs made through this helper run to their end.
  PackageInstallResult Install(std::string_view zip) { return installer.Install(zip, {}); }
  std::string InstallJson(std::string_view zip) { return Json(Install(zip)); }
  fs::path Data() const { return dir.Path() / "data"; }
  fs::path Installed() const { return Data() / "packages"; }
  // Looks in the service's current catalog, so the answer reflects the latest load; null means
  // that the ID isn't listed.
  const registry::PackageInfo* Find(std::string_view id) const {
    for (const auto& package : packages->Catalog()->Packages) {
      if (package.Id == id) return &package;
    }
    return nullptr;
  }

  test::TempDir dir;
  test::CapturedLog log;
  flight::BridgeSettingsStore settings{dir.Path() / "data"};
  std::optional<PackageService> packages;
  PackageInstaller installer{*packages, settings, log.MakeLogger("Installer")};
};

// The message goes into the JSON unescaped, so it mustn't contain quotes, backslashes or control
// characters.
std::string Refused(std::string message) {
  return R"({"ok":false,"message":")" + message + R"(","installed":[],"skipped":[]})";
}

TEST(PackageInstaller, HostileUploadsAreRefusedWholeAndLeaveNothingBehind) {
  // A good package goes into most of the archives below, so a refusal also shows that it wasn't
  // installed on its own beside the bad entry.
  const auto lot = Entries(Airline("lot"));
  struct Case {
    std::string Label;
    std::string Zip;
    std::string Json;
  };
  // Takes the name's bytes and the way the message shows them. A backslash is shown as a slash, a
  // NUL as a blank and the byte 1 as ☺, its sign in code page 437. The NUL name is built with an
  // explicit length, since a plain literal would end there.
  auto unsafe = [&](std::string raw, std::string shown) {
    return Case{
        "unsafe " + shown, RawZip(lot + std::vector<RawEntry>{RawEntry(raw, "{}")}),
        Refused("The zip has a file outside its folders (" + shown + "); nothing installed.")};
  };
  // Gives "a/a/a/" for three. A file name added to it lies that many folders deep, but taken as it
  // is, the last "a/" is the entry itself, so nested(66) is a folder inside 65 others.
  auto nested = [](std::size_t folders) {
    std::string name;
    for (std::size_t i = 0; i < folders; ++i) name += "a/";
    return name;
  };
  const std::string tooDeep = "Couldn't install: the zip nests a file more than 64 folders deep.";
  // One more than the limit. The names are made distinct, so that the count and not a repeated
  // name is the reason for the refusal.
  std::vector<RawEntry> many(50001, RawEntry("x.txt", ""));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].Name = std::to_string(i) + ".txt";
  // Several cases sit right at a limit. The two stated sizes of 104857600 and 104857601 add up to
  // one byte more than 200 times 1048576, though the real data is two bytes each. A body of
  // exactly 50 MB gets past the size check and fails later for not being a zip, while one byte
  // more is refused for its size. The bomb states 100 bytes but inflates to 1048576.
  const Case cases[] = {
      unsafe("", ""),
      unsafe("/a.json", "/a.json"),
      unsafe("C:a.json", "C:a.json"),
      unsafe("a//b.json", "a//b.json"),
      unsafe("./a.json", "./a.json"),
      unsafe("../a.json", "../a.json"),
      unsafe("a\\..\\b.json", "a/../b.json"),
      unsafe(std::string("evil\0.json", 10), "evil .json"),
      unsafe("a\x01.json", "a☺.json"),
      {"50001 entries", RawZip(many), Refused("The zip has more than 50000 files.")},
      {"stated sizes over 200 MB",
       RawZip(lot +
              std::vector<RawEntry>{RawEntry("a.json", "{}").Deflated().States(100u << 20),
                                    RawEntry("b.json", "{}").Deflated().States((100u << 20) + 1)}),
       Refused("The zip unpacks to more than 200 MB.")},
      {"a bomb yielding more than it states",
       RawZip(lot +
              std::vector<RawEntry>{
                  RawEntry("bomb.json", std::string(1 << 20, ' ')).Deflated().States(100)}),
       Refused("Couldn't install: bomb.json: it unpacks to more than its stated size")},
      {"a deflated entry shorter than it states",
       RawZip(lot + std::vector<RawEntry>{RawEntry("a.json", "{}").Deflated().States(10)}),
       Refused("Couldn't install: a.json: it is shorter than its stated size")},
      {"bad CRC", RawZip(lot + std::vector<RawEntry>{RawEntry("a.json", "{}").WithCrc(1234)}),
       Refused("Couldn't install: a.json: CRC error")},
      {"encrypted", RawZip(lot + std::vector<RawEntry>{RawEntry("a.json", "{}").Encrypted()}),
       Refused("Couldn't install: a.json: No password provided")},
      {"unknown method",
       RawZip(lot + std::vector<RawEntry>{RawEntry("a.json", "{}").WithMethod(99)}),
       Refused("That file isn't a zip.")},
      {"not a zip", "hello, this is text", Refused("That file isn't a zip.")},
      {"empty body", "", Refused("That file isn't a zip.")},
      {"50 MB + 1", std::string(50 * 1024 * 1024 + 1, 'x'),
       Refused("The file is larger than 50 MB.")},
      {"exactly 50 MB is read", std::string(50 * 1024 * 1024, 'x'),
       Refused("That file isn't a zip.")},
      {"a file 65 folders deep", RawZip(lot + std::vector<RawEntry>{{nested(65) + "x.json", "{}"}}),
       Refused(tooDeep)},
      {"a folder 65 folders deep", RawZip(lot + std::vector<RawEntry>{{nested(66), ""}}),
       Refused(tooDeep)},
      {"a file 20000 folders deep",
       RawZip(lot + std::vector<RawEntry>{{nested(20000) + "x.json", "{}"}}), Refused(tooDeep)},
      {"the same name twice",
       RawZip(lot + std::vector<RawEntry>{{"a/b.json", "{}"}, {"a/b.json", "[]"}}),
       Refused("Couldn't install: the zip has more than one file named a/b.json.")},
      {"a name marked as UTF-8 that isn't",
       RawZip(lot + std::vector<RawEntry>{RawEntry("a\xFF.json", "{}").MarkedUtf8()}),
       Refused("Couldn't install: the file name a\uFFFD.json is marked as UTF-8 but isn't valid "
               "UTF-8.")},
      {"a header naming its entry differently",
       RawZip(lot + std::vector<RawEntry>{RawEntry("a.json", "{}").NamedLocally("b.json")}),
       Refused("Couldn't install: the zip's directory names a file a.json but its own header "
               "names it b.json.")},
      {"no package", RawZip({RawEntry("a/readme.txt", "hi")}),
       Refused("No Aislewing package in the zip: none of its folders has "
               "aislewing-package.json.")},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that leftovers of one can't pass for those of another.
    Fixture f;
    EXPECT_EQ(f.InstallJson(c.Zip), c.Json) << c.Label;
    // The whole temporary directory is compared, not just the data folder, so a file that escaped
    // through a name such as "../a.json" would show up as well. Neither a staging folder nor "lot"
    // may be there.
    EXPECT_EQ(Tree(f.dir.Path()),
              (std::vector<std::string>{"data", "data/overrides", "data/packages", "shipped",
                                        "shipped/core", "shipped/core/aislewing-package.json",
                                        "shipped/core/systems.json"}))
        << c.Label;
  }
}

// Files are written on a thread of their own while later entries inflate: the failure that an
// entry-by-entry unpack meets first is the one told, whichever thread meets it.
TEST(PackageInstaller, TheFirstFailureInZipOrderIsToldWhenFilesCantBeWritten) {
  const auto lot = Entries(Airline("lot"));
  // "x.json" is a file, so "x.json/y.json" can't have it as its folder.
  const std::string blocked = "Couldn't install: Can't open the folder x.json: Not a directory";
  // Makes 300 compressed files of 4000 equal letters each, so that there is inflating to do while
  // earlier files are still being written.
  auto files = [](const std::string& folder) {
    std::vector<RawEntry> made;
    for (int i = 0; i < 300; ++i) {
      made.emplace_back(folder + "/f" + std::to_string(i) + ".json",
                        std::string(4000, static_cast<char>('a' + i % 26)));
      made.back().Deflated();
    }
    return made;
  };
  // Also used by the second install further down, where its number of files is the measure of a
  // complete unpack.
  const auto many = files("d");
  struct Case {
    std::string Label;
    std::vector<RawEntry> Zip;
    std::string Json;
  };
  // The same two faults in different orders. With x.json/y.json ahead of z.json the write failure
  // is told, even when the CRC error follows at once; with z.json first, the CRC error wins
  // although 300 good files lie between the two.
  const Case cases[] = {
      {"a folder that is a file",
       lot + std::vector<RawEntry>{{"x.json", "{}"}, {"x.json/y.json", "{}"}}, Refused(blocked)},
      {"the write failure before a bad CRC right after it",
       lot + std::vector<RawEntry>{{"x.json", "{}"},
                                   {"x.json/y.json", "{}"},
                                   RawEntry("z.json", "{}").WithCrc(1234)},
       Refused(blocked)},
      {"the write failure among many files",
       lot + many + std::vector<RawEntry>{{"x.json", "{}"}, {"x.json/y.json", "{}"}} + files("e"),
       Refused(blocked)},
      {"a bad CRC before the write failure after it",
       lot + std::vector<RawEntry>{RawEntry("z.json", "{}").WithCrc(1234)} + many +
           std::vector<RawEntry>{{"x.json", "{}"}, {"x.json/y.json", "{}"}},
       Refused("Couldn't install: z.json: CRC error")},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Works on one fixture twice: this install fails, and the next one below uses the same
    // installer and folders.
    EXPECT_EQ(f.InstallJson(RawZip(c.Zip)), c.Json) << c.Label;
    EXPECT_FALSE(fs::exists(f.Data() / "package-staging")) << c.Label;
    EXPECT_EQ(Tree(f.Installed()), std::vector<std::string>{}) << c.Label;
    // The failed install leaves nothing that stops the next one.
    const auto result = f.Install(RawZip(lot + many));
    ASSERT_TRUE(result.Ok) << c.Label << ": " << result.Message;
    // The folder "d" holds files and no subfolders, so the number of paths is the number of files.
    EXPECT_EQ(Tree(f.Installed() / "lot" / "d").size(), many.size()) << c.Label;
  }
}

TEST(PackageInstaller, LinksAndSpecialFilesInTheZipArePassedOver) {
  Fixture f;
  // The octal modes mean a symbolic link (0120777), a FIFO (0010644) and a regular file (0100644).
  // The FIFO's name starts with "../", which would have a regular file's zip refused, so success
  // shows that such entries are passed over before their names are judged.
  const auto zip = RawZip(Entries(Airline("lot")) +
                          std::vector<RawEntry>{RawEntry("link.json", "/etc/passwd").Mode(0120777),
                                                RawEntry("../fifo.json", "").Mode(0010644),
                                                RawEntry("plain.json", "{}").Mode(0100644)});
  const auto result = f.Install(zip);
  ASSERT_TRUE(result.Ok) << result.Message;
  // The hidden .aislewing-installed file isn't in the zip; the installer puts it there itself.
  EXPECT_EQ(Tree(f.Installed()),
            (std::vector<std::string>{"lot", "lot/.aislewing-installed", "lot/airlines.json",
                                      "lot/aislewing-package.json", "lot/plain.json"}));
}

TEST(PackageInstaller, EachPackageOfAZipIsCheckedOnItsOwn) {
  struct Case {
    std::string Label;
    std::vector<RawEntry> Zip;
    std::string Json;
  };
  // The answer is ok as soon as one package goes in, and the others are listed with a reason. A
  // package without a name is called by its folder, or "The zip's package" at the top. Folders are
  // compared without regard to letter case: the klm files under "q/" count as lying inside "Q",
  // and the second manifest in "p" makes that package ambiguous instead of replacing the first.
  // Some raw strings use the delimiter j because their text has a bracket right before a quote.
  const Case cases[] = {
      {"top plus nested", Entries(Airline("lot")) + Entries(Airline("klm"), "inner/"),
       R"({"ok":true,"message":"Installed 1 package, skipped 1.","installed":[)"
       R"({"id":"lot","name":"The zip's package","version":"1.0.0","action":"installed"}],)"
       R"("skipped":[{"what":"inner","reason":)"
       R"j("it's inside another package's folder (the zip's top)"}]})j"},
      {"type, id, version, twice",
       Entries(PackageWriter("sys", "system"), "a/") +
           Entries(PackageWriter("Bad_Id", "airline"), "b/") +
           Entries(PackageWriter("v", "airline", "1.x"), "c/") + Entries(Airline("lot"), "d/") +
           Entries(Airline("lot", "2.0.0", "Again"), "e/"),
       R"({"ok":true,"message":"Installed 1 package, skipped 4.","installed":[)"
       R"({"id":"lot","name":"d","version":"1.0.0","action":"installed"}],"skipped":[)"
       R"({"what":"a","reason":"it's a system package; only airline packages can be installed here"},)"
       R"({"what":"b","reason":"its ID 'Bad_Id' isn't lower-case letters, digits, dots and dashes"},)"
       R"({"what":"c","reason":"its version '1.x' isn't major.minor.patch"},)"
       R"({"what":"Again","reason":"the zip has it twice"}]})"},
      {"unreadable and empty manifests",
       std::vector<RawEntry>{{"a/aislewing-package.json", "{nope"},
                             {"b/aislewing-package.json", "null"},
                             RawEntry("c/aislewing-package.json", "{}").WithCrc(7)},
       R"({"ok":false,"message":"Nothing installed: 3 packages skipped.","installed":[],)"
       R"("skipped":[{"what":"a","reason":"its aislewing-package.json can't be read )"
       R"j((Invalid JSON at byte 1: syntax error.)"},)j"
       R"({"what":"b","reason":"its aislewing-package.json is empty"},)"
       R"({"what":"c","reason":"its aislewing-package.json can't be read )"
       R"j((c/aislewing-package.json: CRC error)"}]})j"},
      {"two manifests whose names differ in letter case",
       Entries(Airline("lot"), "p/") +
           std::vector<RawEntry>{
               {"p/AISLEWING-PACKAGE.JSON",
                R"({"schemaVersion":1,"id":"core","type":"core","version":"99.0.0"})"},
               {"Q/aislewing-package.json", R"({"schemaVersion":1,"id":"x","type":"airline"})"}} +
           Entries(Airline("klm"), "q/"),
       R"({"ok":false,"message":"Nothing installed: 3 packages skipped.","installed":[],)"
       R"j("skipped":[{"what":"q","reason":"it's inside another package's folder (Q)"},)j"
       R"({"what":"Q","reason":"it has more than one aislewing-package.json, with names that )"
       R"(differ only in letter case"},)"
       R"({"what":"p","reason":"it has more than one aislewing-package.json, with names that )"
       R"(differ only in letter case"}]})"},
      {"a package that doesn't load", Entries(Airline("lot").ListRegistry("missing.json"), "p/"),
       R"({"ok":false,"message":"Nothing installed: 1 package skipped.","installed":[],)"
       R"("skipped":[{"what":"p","reason":)"
       R"("missing.json: Registry file listed in the manifest doesn't exist."}]})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.InstallJson(RawZip(c.Zip)), c.Json) << c.Label;
    // Holds for the cases that install something as well as for those that don't.
    EXPECT_FALSE(fs::exists(f.Data() / "package-staging")) << c.Label;
  }
}

TEST(PackageInstaller, ReinstallKeepsFolderAndTimeUpdateAndOlderAreTold) {
  Fixture f;
  ASSERT_TRUE(f.Install(RawZip(Entries(Airline("lot", "1.0.0", "LOT")))).Ok);
  const auto folder = f.Installed() / "lot";
  ASSERT_EQ(f.Find("lot")->Path, folder.string());
  // Where a file clock starts counting is up to the library, so the value serves just as a mark
  // that a fresh write wouldn't produce. Whole seconds survive on file systems that store no
  // fractions.
  const auto old = fs::file_time_type(std::chrono::seconds(1000000));
  fs::last_write_time(folder, old);

  // The same version again is accepted and reported as "reinstalled", neither skipped nor counted
  // as an update.
  auto again = f.Install(RawZip(Entries(Airline("lot", "1.0.0", "LOT"))));
  EXPECT_EQ(Json(again.Installed),
            R"([{"id":"lot","name":"LOT","version":"1.0.0","action":"reinstalled"}])");
  EXPECT_EQ(f.Find("lot")->Path, folder.string());
  // Replacing the contents would normally give the folder a new time, so an equal one means that
  // the installer carried it over. The same is checked after the update.
  EXPECT_EQ(fs::last_write_time(folder), old);

  auto update = f.Install(RawZip(Entries(Airline("lot", "2.0.0", "LOT"))));
  EXPECT_EQ(update.Message, "Updated 1 package.");
  EXPECT_EQ(f.Find("lot")->Version, "2.0.0");
  EXPECT_EQ(fs::last_write_time(folder), old);

  // 1.5.0 lies between the two versions installed so far, so it is refused only if it is compared
  // with the current 2.0.0 and not with the first 1.0.0.
  auto older = f.Install(RawZip(Entries(Airline("lot", "1.5.0", "LOT"))));
  EXPECT_EQ(
      Json(older),
      R"({"ok":false,"message":"Nothing installed: 1 package skipped.","installed":[],)"
      R"("skipped":[{"what":"LOT","reason":"version 2.0.0 is installed, newer than 1.5.0"}]})");
  EXPECT_TRUE(f.log.Contains("Package install skipped LOT: version 2.0.0 is installed"));
  // The refused version leaves no second folder such as "lot-2" behind.
  EXPECT_EQ(Tree(f.Installed()),
            (std::vector<std::string>{"lot", "lot/.aislewing-installed", "lot/airlines.json",
                                      "lot/aislewing-package.json"}));
}

TEST(PackageInstaller, NewPackageTakesTheNextFreeNameAndOnlyTextFiles) {
  Fixture f;
  // The folder has no manifest and belongs to no known package, so the installer may neither
  // overwrite it nor merge into it.
  fs::create_directories(f.Installed() / "lot");  // an unrelated folder
  auto package = Airline("lot")
                     .File("logo.png", "PNG")
                     .File("README.MD", "# hi")
                     .File("docs/notes.txt", "n")
                     .File("run.sh", "echo");
  // The prefix "Pack/" puts the package one folder down in the zip; it must not appear in the
  // installed paths.
  const auto result = f.Install(RawZip(Entries(package, "Pack/")));
  ASSERT_TRUE(result.Ok) << result.Message;
  // The first "lot" stays empty and the package goes to "lot-2". The image and the script are left
  // out without failing the install, while README.MD shows that a file's extension is matched in
  // either letter case.
  EXPECT_EQ(
      Tree(f.Installed()),
      (std::vector<std::string>{"lot", "lot-2", "lot-2/.aislewing-installed", "lot-2/README.MD",
                                "lot-2/airlines.json", "lot-2/aislewing-package.json", "lot-2/docs",
                                "lot-2/docs/notes.txt"}));
  EXPECT_EQ(f.Find("lot")->Path, (f.Installed() / "lot-2").string());
}

TEST(PackageInstaller, TheManifestIsWrittenUnderTheNameTheCatalogReads) {
  Fixture f;
  // One manifest in other letters, and a file as deep as a package may nest one.
  std::string deep = "Pack/";
  // "Pack/" already counts as one folder, so the loop starts at 1 and the file ends up exactly as
  // deep as is still allowed.
  for (std::size_t i = 1; i < PackageInstaller::MaxFolderDepth; ++i) deep += "d/";
  std::vector<RawEntry> zip;
  for (auto entry : Entries(Airline("lot"), "Pack/")) {
    // Changes the folder's letters as well as the file's, so the manifest in "PACK" has to be
    // matched with the files still listed under "Pack".
    if (entry.Name == "Pack/aislewing-package.json") entry.Name = "PACK/Aislewing-Package.JSON";
    zip.push_back(entry);
  }
  zip.emplace_back(deep + "notes.txt", "n");
  const auto result = f.Install(RawZip(zip));
  ASSERT_TRUE(result.Ok) << result.Message;
  EXPECT_TRUE(fs::is_regular_file(f.Installed() / "lot" / "aislewing-package.json"));
  EXPECT_FALSE(fs::exists(f.Installed() / "lot" / "Aislewing-Package.JSON"));
  // Cutting off five characters removes "Pack/", the part of the path that isn't installed.
  EXPECT_TRUE(fs::is_regular_file(f.Installed() / "lot" / deep.substr(5) / "notes.txt"));
  ASSERT_NE(f.Find("lot"), nullptr);
  EXPECT_EQ(f.Find("lot")->Status, "loaded");
}

// A bridge stopped between moving an installed package aside and moving its new copy in leaves
// the job's note, the old copy in "old" and the new one in "packs"; the next start makes the
// package whole again and clears the rest.
TEST(PackageInstaller, AReplaceStoppedBetweenItsMovesIsFinishedAtTheNextStart) {
  // The flags say which copies the stop left in the job folder and whether its note points into
  // the packages folder. Version is the one expected after the restart; an empty one means that no
  // package may be found.
  struct Case {
    std::string Label;
    bool OldMoved;
    bool NewThere;
    bool NoteInside;
    std::string Version;
  };
  // With the old copy moved away, the new one is put in if it's there (2.0.0) and the old one is
  // put back if not (1.0.0). If the installed folder is still in its place it stays, even though a
  // 2.0.0 copy lies in the job. A note that names another folder is not acted on, so the package
  // is gone and the job is cleared all the same.
  const Case cases[] = {
      {"both copies in the job", true, true, true, "2.0.0"},
      {"only the old copy", true, false, true, "1.0.0"},
      {"stopped after the second move", false, true, true, "1.0.0"},
      {"a note naming a folder elsewhere", true, true, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Install(RawZip(Entries(Airline("lot", "1.0.0")))).Ok) << c.Label;
    const fs::path staging = f.Data() / "package-staging";
    const fs::path job = staging / "0123456789abcdef0123456789abcdef";
    fs::create_directories(job / "old");
    // Written first and taken away again where a case has no new copy, so that "packs" itself
    // exists in both situations.
    Airline("lot", "2.0.0").WriteFolder(job / "packs" / "lot");
    if (!c.NewThere) fs::remove_all(job / "packs" / "lot");
    // The old copy gets the name aa11 inside the job, which has to agree with the note below.
    if (c.OldMoved) fs::rename(f.Installed() / "lot", job / "old" / "aa11");
    // The note for the last case names the temporary directory itself. Acting on it would create
    // "lot" there, which is checked after the restart.
    const fs::path parent = c.NoteInside ? fs::canonical(f.Installed()) : f.dir.Path();
    // Four fields, each ended by a NUL: the parent folder, then lot, aa11 and lot. The NULs are
    // added as single characters because a string literal holding one would count as empty and add
    // nothing.
    f.dir.Write(job / "replacing",
                parent.string() + '\0' + "lot" + '\0' + "aa11" + '\0' + "lot" + '\0');
    // Other leftovers: a job stopped while unpacking, and a stray file.
    f.dir.Write(staging / "fedcba9876543210fedcba9876543210" / "packs" / "x" / "a.json", "{}");
    f.dir.Write(staging / "upload.zip", "PK");

    // A second installer on the same folders, followed by a load, stands in for the next start of
    // the bridge.
    PackageInstaller restarted(*f.packages, f.settings, f.log.MakeLogger("Restarted"));
    f.packages->Load();
    EXPECT_FALSE(fs::exists(staging)) << c.Label;
    EXPECT_FALSE(fs::exists(f.dir.Path() / "lot")) << c.Label;
    if (c.Version.empty()) {
      EXPECT_EQ(f.Find("lot"), nullptr) << c.Label;
    } else {
      ASSERT_NE(f.Find("lot"), nullptr) << c.Label;
      EXPECT_EQ(f.Find("lot")->Version, c.Version) << c.Label;
      EXPECT_EQ(f.Find("lot")->Path, (f.Installed() / "lot").string()) << c.Label;
    }
  }
}

// The same stop for real: a child process updates the package and is killed with SIGKILL where
// the installed copy is moved aside and the new one not yet in; a restart finds it whole.
TEST(PackageInstaller, AnInstallKilledBetweenTheMovesOfAReplaceIsWholeAfterARestart) {
  Fixture f;
  ASSERT_TRUE(f.Install(RawZip(Entries(Airline("lot", "1.0.0")))).Ok);
  // Built before the fork, so the child needs only to run the install.
  const std::string update = RawZip(Entries(Airline("lot", "2.0.0")));
  // The child reports over this pipe that it has reached the gap between the moves, so the parent
  // needn't guess with a delay.
  int reached[2];
  ASSERT_EQ(::pipe(reached), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works with its own copy of the fixture but on the same files. It leaves through
  // _exit or by the signal, so no destructor runs in it; the temporary directory's would otherwise
  // delete the folders that the parent still has to check.
  if (child == 0) {
    ::close(reached[0]);
    PackageInstaller::Hooks hooks;
    // Called with the old copy moved out and the new one not yet in. It reports once and then
    // sleeps for good, so the process can end here only by a signal and the second move can't
    // happen.
    hooks.BetweenReplaceMoves = [&] {
      const char mark = 'x';
      if (::write(reached[1], &mark, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    };
    PackageInstaller installer(*f.packages, f.settings, f.log.MakeLogger("Child"),
                               std::move(hooks));
    installer.Install(update, {});
    ::_exit(1);  // the install never got to its second move
  }
  ::close(reached[1]);
  char mark = 0;
  // Blocks until the mark arrives. As the parent has closed its own writing end, a child that ends
  // early gives end of file instead, so the read returns 0 and the test doesn't hang.
  const bool stopped = ::read(reached[0], &mark, 1) == 1;
  ::close(reached[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is waited for before its work is examined, so it can't change the folders any more.
  // The result of the read is asserted only afterwards, which means that a failure leaves no
  // zombie process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(stopped) << "the child ended with status " << status;
  // Rules out that the child ended by itself through one of its exit calls.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const fs::path staging = f.Data() / "package-staging";
  ASSERT_FALSE(fs::exists(f.Installed() / "lot"));  // killed between the moves indeed
  // The job with both copies has to have survived the kill, or the restart would have nothing to
  // finish.
  ASSERT_TRUE(fs::exists(staging));

  PackageInstaller restarted(*f.packages, f.settings, f.log.MakeLogger("Restarted"));
  f.packages->Load();
  EXPECT_FALSE(fs::exists(staging));
  ASSERT_NE(f.Find("lot"), nullptr);
  EXPECT_EQ(f.Find("lot")->Status, "loaded");
  EXPECT_EQ(f.Find("lot")->Version, "2.0.0");  // the new copy had passed its test load
  EXPECT_EQ(f.Find("lot")->Path, (f.Installed() / "lot").string());
  EXPECT_TRUE(f.log.Contains("Finished replacing"));
}

TEST(PackageInstaller, RemovalDeletesOnlyAnInstalledPackagesOwnFolder) {
  Fixture f;
  ASSERT_TRUE(f.Install(RawZip(Entries(Airline("lot", "1.0.0", "LOT Polish")))).Ok);
  // A package one level down, and a linked one whose folder lies elsewhere.
  Airline("klm").WriteFolder(f.Installed() / "group" / "klm");
  const auto elsewhere = Airline("linked").WriteFolder(f.dir.Path() / "elsewhere" / "linked");
  // The link lies in the packages folder while the files it leads to don't.
  fs::create_directory_symlink(elsewhere, f.Installed() / "linked");
  f.packages->Load();
  ASSERT_NE(f.Find("klm"), nullptr);
  ASSERT_NE(f.Find("linked"), nullptr);

  struct Case {
    std::optional<std::string> Path;
    std::string Json;
  };
  const std::string refused =
      R"({"ok":false,"message":"Only packages installed in the data folder can be removed."})";
  // The cases share one fixture and run in this order. "LOT" is refused because the path must
  // match in letter case, while "lot/../lot" is accepted as another spelling of the same folder
  // and needs "lot" to exist still. A missing path and a blank one get the same question back.
  const Case cases[] = {
      {std::nullopt, R"({"ok":false,"message":"Which package?"})"},
      {" ", R"({"ok":false,"message":"Which package?"})"},
      {"/tmp", refused},
      {(f.dir.Path() / "shipped" / "core").string(), refused},
      {(f.Installed() / "LOT").string(), refused},
      {(f.Installed() / "lot" / ".." / "lot").string(),
       R"({"ok":true,"message":"Removed LOT Polish."})"},
      {(f.Installed() / "linked").string(), R"({"ok":true,"message":"Removed linked."})"},
      {(f.Installed() / "group" / "klm").string(), R"({"ok":true,"message":"Removed klm."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(f.installer.Remove(c.Path, {})), c.Json) << c.Path.value_or("(none)");
  }
  // The packages folder ends up empty, so removing klm took away its parent "group" too, which had
  // nothing else in it.
  EXPECT_EQ(Tree(f.Installed()), std::vector<std::string>{});
  // Removing the linked package took away the link and left the folder behind it alone.
  EXPECT_TRUE(fs::exists(elsewhere / "aislewing-package.json"));
  EXPECT_TRUE(fs::exists(f.dir.Path() / "shipped" / "core"));
  EXPECT_EQ(f.Find("lot"), nullptr);
  EXPECT_TRUE(f.log.Contains("Removed package lot 1.0.0 from " + (f.Installed() / "lot").string()));
}

TEST(PackageInstaller, AStoppedRequestEndsTheCopyAndClearsItsJob) {
  Fixture f;
  std::stop_source stop;
  // Stopped before the install begins, so the outcome doesn't depend on timing.
  stop.request_stop();
  // The bytes aren't a zip, which would normally be told as a refusal. An exception instead shows
  // that the stop is noticed first.
  EXPECT_THROW(f.installer.Install(std::string(200000, 'x'), stop.get_token()), std::system_error);
  EXPECT_FALSE(fs::exists(f.Data() / "package-staging"));
}

TEST(PackageInstaller, AnInstallRacingAHeldReloadEndsWithItsPackageAndChangedOutsideTheLocks) {
  LoadHoldingClock clock;
  Fixture f(&clock);
  // Each Changed handler reads the catalog and asks for a load of its own: both locks are free
  // by then, or it would never return.
  std::mutex seenMutex;
  int changes = 0;
  f.packages->Changed().Subscribe([&] {
    f.packages->Catalog();
    // The function reports no change. The handler would otherwise set itself off again, and the
    // count of 2 below would not hold.
    f.packages->ChangeThenLoad([] { return false; });
    std::lock_guard lock(seenMutex);
    ++changes;
  });
  // A reload that has taken the load lock and not yet read the folders, then an install.
  clock.Arm();
  std::thread reload([&] { f.packages->Load(); });
  // The install is started only after this, so it's certain to meet a load lock that is already
  // taken.
  clock.WaitUntilHeld();
  // Written by the install thread and read after its join, which is why it needs no lock.
  PackageInstallResult installed;
  std::thread install([&] { installed = f.Install(RawZip(Entries(Airline("lot")))); });
  clock.Release();
  reload.join();
  install.join();
  ASSERT_TRUE(installed.Ok) << installed.Message;
  // The install's folders move only after the reload stored its catalog, so the newer catalog,
  // with the package, is the one kept.
  EXPECT_EQ(changes, 2);
  ASSERT_NE(f.Find("lot"), nullptr);
  EXPECT_EQ(f.Find("lot")->Path, (f.Installed() / "lot").string());
}

TEST(PackageInstaller, AWaiterThatIsStoppedLeavesWithoutTouchingAnything) {
  LoadHoldingClock clock;
  Fixture f(&clock);
  // The first install holds the gate while its reload waits behind a held load.
  clock.Arm();
  std::thread reload([&] { f.packages->Load(); });
  clock.WaitUntilHeld();
  PackageInstallResult first;
  std::thread holder([&] { first = f.Install(RawZip(Entries(Airline("lot")))); });
  // Its job folder shows that it holds the gate.
  while (Tree(f.Data() / "package-staging").empty()) std::this_thread::yield();

  // The first install can't finish before the clock is released, so a second one has to wait for
  // the gate.
  std::stop_source stop;
  bool cancelled = false;
  // The exception is caught inside the thread, because one that left the thread function would end
  // the whole program.
  std::thread waiter([&] {
    try {
      f.installer.Install(RawZip(Entries(Airline("klm"))), stop.get_token());
    } catch (const std::system_error& error) {
      cancelled = error.code() == std::errc::operation_canceled;
    }
  });
  // The stop may come before the waiter reaches the gate or while it waits there; both have to end
  // in the same cancelled error.
  stop.request_stop();
  // Joined while the clock still holds the first install. If the waiter needed the gate in order
  // to leave, the test would hang here.
  waiter.join();
  EXPECT_TRUE(cancelled);

  clock.Release();
  reload.join();
  holder.join();
  EXPECT_TRUE(first.Ok) << first.Message;
  // The first install isn't affected by the stop, and nothing of the second package was put in
  // place.
  EXPECT_NE(f.Find("lot"), nullptr);
  EXPECT_EQ(f.Find("klm"), nullptr);
  EXPECT_FALSE(fs::exists(f.Data() / "package-staging"));
  // The gate is free again: the stopped waiter neither held nor released it.
  EXPECT_EQ(f.Install(RawZip(Entries(Airline("klm")))).Message, "Installed 1 package.");
}

}  // namespace
}  // namespace aislewing::ife
