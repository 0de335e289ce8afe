/*
 * Checks the log file writer against a real temporary folder, with a clock the test moves by hand
 * and a fixed two-hour offset for local time. Entries go in through the logger and the tests read
 * back the exact bytes and the set of file names. They cover naming, line format, clearing out old
 * files on the first write, rolling over at a size cap, and what happens when the disk won't
 * cooperate. File names carry the local time and sort by age, which the clean-up and most
 * expectations rely on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "host/FileLogger.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

namespace fs = std::filesystem;
using aislewing::test::ReadFile;

// Lists the direct entries only, folders included, in sorted order. The folder must exist: the
// directory iterator throws otherwise.
std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Two digits keep the names sorting by their second, so a smaller number means an older file: 3
// gives "bridge-20240101-000003.log". These 26 characters and the terminator fit the buffer.
std::string OldName(int second) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "bridge-20240101-0000%02d.log", second);
  return buffer;
}

// Sets or clears the file system's immutable flag, which even root cannot delete past.
bool SetImmutable(const fs::path& path, bool on) {
  // The flags are read and set through an open descriptor, and read access is enough to get one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the one bit is changed, so other flags on the file survive. The call can fail for lack
    // of privilege or of file system support, and the caller then gets false.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class FileLoggerTest : public testing::Test {
 protected:
  // Local time is two hours ahead of UTC: the clock's 12:00 is 14:00 in the file.
  static DateTimeOffset ToLocal(DateTimeOffset utc) { return utc.ToOffset(120); }

  std::unique_ptr<FileLogger> MakeLogger() {
    return std::make_unique<FileLogger>(data_.Path(), clock_, &ToLocal);
  }

  // The entry brings its own time, 123.9999 ms after the clock's. Expected lines stamped .123 thus
  // come from entries, while .000 marks lines stamped from the clock.
  LogEntry Entry(LogLevel level, std::string message,
                 std::optional<std::string> exception = std::nullopt) const {
    // 123.9999 ms past the second: the file shows whole milliseconds, truncated.
    const DateTimeOffset at = DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0, 1'239'999);
    return {level, "Aislewing.Flight.FlightService", std::move(message), std::move(exception), at};
  }

  fs::path LogsFolder() const { return data_.Path() / "logs"; }
  fs::path NewFile() const { return LogsFolder() / "bridge-20240601-140000.log"; }

  test::TempDir data_;
  test::ManualClock clock_;  // 2024-06-01T12:00:00Z
};

TEST_F(FileLoggerTest, NamesItsFileAfterTheLocalStartAndTouchesNothingUntilTheFirstWrite) {
  // Twelve files are more than the clean-up would leave, so the unchanged count shows that neither
  // building nor destroying a logger deletes anything.
  for (int i = 0; i < 12; ++i) data_.Write(fs::path("logs") / OldName(i), "old\r\n");
  auto logger = MakeLogger();
  EXPECT_EQ(logger->FileName(), "bridge-20240601-140000.log");
  EXPECT_EQ(logger->FilePath(), NewFile());
  logger.reset();
  EXPECT_EQ(NamesIn(LogsFolder()).size(), 12u);

  test::TempDir empty;
  { FileLogger unused(empty.Path(), clock_, &ToLocal); }
  EXPECT_FALSE(fs::exists(empty.Path() / "logs"));
}

TEST_F(FileLoggerTest, WritesOneCrLfEntryPerCallWithLevelWordsAndExceptionText) {
  auto logger = MakeLogger();
  logger->Write(Entry(LogLevel::Trace, "t"));
  logger->Write(Entry(LogLevel::Debug, "d"));
  logger->Write(Entry(LogLevel::Information, "Cruise at FL350"));
  logger->Write(Entry(LogLevel::Warning, "w"));
  logger->Write(Entry(LogLevel::Error, "Couldn't fetch the plan", "std::runtime_error: timeout"));
  logger->Write(Entry(LogLevel::Critical, "c"));
  // Level None writes nothing, so the expected text below has no line for it.
  logger->Write(Entry(LogLevel::None, "never"));
  // WriteLine takes the text as it is and adds only the line ending, without a time or level of
  // its own.
  logger->WriteLine("2024-06-01 14:00:01.000 crit Aislewing stopped: std::logic_error: bug");

  // Builds the expected line for Entry's time and category. Exception text isn't part of it: it
  // follows on a line of its own, without a prefix.
  const auto line = [](std::string_view word, std::string_view message) {
    return "2024-06-01 14:00:00.123 " + std::string(word) +
           " Aislewing.Flight.FlightService: " + std::string(message) + "\r\n";
  };
  EXPECT_EQ(ReadFile(NewFile()),
            line("trce", "t") + line("dbug", "d") + line("info", "Cruise at FL350") +
                line("warn", "w") + line("fail", "Couldn't fetch the plan") +
                "std::runtime_error: timeout\r\n" + line("crit", "c") +
                "2024-06-01 14:00:01.000 crit Aislewing stopped: std::logic_error: bug\r\n");
}

TEST_F(FileLoggerTest, ServesAsASinkOfTheLoggingFrontEnd) {
  auto sink = std::shared_ptr<FileLogger>(MakeLogger());
  LogManager manager;
  // The manager stamps entries from this clock, which stands at the full second, hence .000 in the
  // expected line.
  manager.SetClock(&clock_);
  manager.AddSink(sink);
  Logger log("Aislewing.Pois.PoiService", manager);
  // 2.25 is exact in binary, so this is a true tie: F1 must round it away from zero to 2.3, where
  // rounding to even would give 2.2.
  log.Info("{Host} took {Seconds:F1} s to answer", "query.example", 2.25);
  log.Debug("filtered out by the default minimum level");
  EXPECT_EQ(ReadFile(NewFile()),
            "2024-06-01 14:00:00.000 info Aislewing.Pois.PoiService: query.example took 2.3 s "
            "to answer\r\n");
}

TEST_F(FileLoggerTest, FirstWriteKeepsTheNineNewestOlderFilesAndNothingElseIsTouched) {
  for (int i = 0; i < 12; ++i) data_.Write(fs::path("logs") / OldName(i), "old\r\n");
  // These names are dated before the old log files, so a clean-up that looked only at age would
  // take them first. Each differs from a log file in just one way: prefix, extension, trailing
  // suffix, or being a folder.
  const std::set<std::string> strangers = {
      "other-20230101-000000.log", "bridge-20230101-000000.txt", "bridge-20230101-000000.log.bak",
      "bridge-19990101-000000.log"};  // the last is a folder: not a log file
  data_.Write("logs/other-20230101-000000.log", "x");
  data_.Write("logs/bridge-20230101-000000.txt", "x");
  data_.Write("logs/bridge-20230101-000000.log.bak", "x");
  data_.Write("logs/bridge-19990101-000000.log/inside.txt", "x");

  auto logger = MakeLogger();
  logger->Write(Entry(LogLevel::Information, "first"));

  std::set<std::string> expected = strangers;
  // Twelve old files less the three oldest, 0 to 2, leaves the nine numbered 3 to 11; the new file
  // makes ten.
  for (int i = 3; i < 12; ++i) expected.insert(OldName(i));
  expected.insert("bridge-20240601-140000.log");
  EXPECT_EQ(NamesIn(LogsFolder()), expected);
}

TEST_F(FileLoggerTest, TwoStartsInOneSecondShareTheFile) {
  auto first = MakeLogger();
  first->Write(Entry(LogLevel::Information, "first start"));
  first.reset();
  // The clock hasn't moved, so the second logger computes the same name. It must append, or the
  // first start's entry would be lost.
  auto second = MakeLogger();
  second->Write(Entry(LogLevel::Information, "second start"));
  const std::string content = ReadFile(NewFile());
  EXPECT_NE(content.find("first start\r\n"), std::string::npos);
  EXPECT_NE(content.find("second start\r\n"), std::string::npos);
  EXPECT_LT(content.find("first start"), content.find("second start"));
}

TEST_F(FileLoggerTest, DisposedLoggerDropsEntriesQuietly) {
  auto logger = MakeLogger();
  logger->Write(Entry(LogLevel::Information, "kept"));
  logger->Dispose();
  EXPECT_NO_THROW(logger->Write(Entry(LogLevel::Information, "dropped")));
  EXPECT_NO_THROW(logger->WriteLine("dropped too"));
  EXPECT_EQ(ReadFile(NewFile()),
            "2024-06-01 14:00:00.123 info Aislewing.Flight.FlightService: kept\r\n");
}

TEST_F(FileLoggerTest, FileWhereTheFolderShouldBeTurnsFileLoggingOffForGood) {
  // A regular file holds the name "logs", so the folder can't be created. The write must neither
  // throw nor damage that file.
  data_.Write("logs", "not a folder");
  auto logger = MakeLogger();
  EXPECT_NO_THROW(logger->Write(Entry(LogLevel::Information, "lost")));
  EXPECT_EQ(ReadFile(LogsFolder()), "not a folder");

  // Off for the rest of the process, even once the obstacle is gone.
  fs::remove(LogsFolder());
  logger->Write(Entry(LogLevel::Information, "lost as well"));
  EXPECT_FALSE(fs::exists(LogsFolder()));
}

TEST_F(FileLoggerTest, OldFileThatCannotBeDeletedIsSkippedWithAWarning) {
  // Ten old files are one more than the nine kept, so only the oldest is due for deletion, and
  // that is the one made undeletable.
  for (int i = 0; i < 10; ++i) data_.Write(fs::path("logs") / OldName(i), "old\r\n");
  const fs::path stuck = LogsFolder() / OldName(0);
  if (!SetImmutable(stuck, true)) GTEST_SKIP() << "the file system has no immutable flag";
  // Clears the flag on every way out of the test. As a local it is destroyed before the fixture's
  // members, so the temporary folder can still be removed.
  struct Unstick {
    fs::path Path;
    ~Unstick() { SetImmutable(Path, false); }
  } unstick{stuck};

  auto logger = MakeLogger();
  logger->Write(Entry(LogLevel::Information, "carries on"));
  logger->Write(Entry(LogLevel::Information, "and on"));

  EXPECT_TRUE(fs::exists(stuck));
  // All ten old files plus the new one: the failed deletion doesn't make the logger delete another
  // file in its place.
  EXPECT_EQ(NamesIn(LogsFolder()).size(), 11u);
  // The warning comes ahead of the entry that triggered the clean-up, and stands there once: the
  // second write doesn't try again.
  EXPECT_EQ(ReadFile(NewFile()),
            "2024-06-01 14:00:00.000 warn Aislewing.Host.FileLogger: Couldn't delete the old log "
            "file bridge-20240101-000000.log: Operation not permitted\r\n"
            "2024-06-01 14:00:00.123 info Aislewing.Flight.FlightService: carries on\r\n"
            "2024-06-01 14:00:00.123 info Aislewing.Flight.FlightService: and on\r\n");
}

TEST_F(FileLoggerTest, AnEntryPastTheCapStartsANewerFileAndTheFolderKeepsTen) {
  for (int i = 0; i < 12; ++i) data_.Write(fs::path("logs") / OldName(i), "old\r\n");
  // 62 bytes a line: three lines fit under the cap, the fourth starts a new file.
  FileLogger logger(data_.Path(), clock_, &ToLocal, 200);
  // Sixty characters and CR LF make 62 bytes: three lines come to 186, within the cap of 200, and
  // a fourth would make 248.
  const std::string line(60, 'a');
  const std::string threeLines = line + "\r\n" + line + "\r\n" + line + "\r\n";
  for (int i = 0; i < 4; ++i) logger.WriteLine(line);
  EXPECT_EQ(ReadFile(NewFile()), threeLines);
  // Still the start's second: a name that sorts after the full one.
  EXPECT_EQ(logger.FileName(), "bridge-20240601-140000_001.log");
  clock_.Advance(std::chrono::seconds(1));
  // The _001 file already holds the fourth line. Two of these fill it to 186 bytes and the third
  // opens a file named after the new second. Moving the clock alone doesn't start a file.
  for (int i = 0; i < 3; ++i) logger.WriteLine(line);
  EXPECT_EQ(logger.FileName(), "bridge-20240601-140001.log");
  EXPECT_EQ(ReadFile(LogsFolder() / "bridge-20240601-140000_001.log"), threeLines);

  // An entry larger than the cap goes whole into a file of its own.
  const std::string large(300, 'b');
  // With its line ending this is 302 bytes, over the cap even in an empty file, and it isn't
  // split. The next line finds that file full and opens another.
  logger.WriteLine(large);
  EXPECT_EQ(ReadFile(logger.FilePath()), large + "\r\n");
  logger.WriteLine(line);
  EXPECT_EQ(ReadFile(logger.FilePath()), line + "\r\n");

  // The current file holds one line and takes two more. The other 28 need ten new files, nine of
  // them full and one with a single line. Those ten are all that is kept, so the 302-byte file is
  // gone and the size check below holds for every file left.
  for (int i = 0; i < 30; ++i) logger.WriteLine(line);
  const auto names = NamesIn(LogsFolder());
  EXPECT_EQ(names.size(), FileLogger::KeptOlderFiles + 1);
  // The last name in the set is the newest because "." sorts before "_", which puts a numbered
  // file after the plain one of the same second.
  EXPECT_EQ(*names.rbegin(), logger.FileName()) << "the file in use is the newest by name";
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("bridge-20240601-14000")) << name;
    EXPECT_LE(fs::file_size(LogsFolder() / name), 200u) << name;
  }
}

}  // namespace
}  // namespace aislewing::host
