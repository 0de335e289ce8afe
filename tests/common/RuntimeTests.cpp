/*
 * Tests events, gzip streams, atomic file replacement, clocks, linked stop tokens and wake
 * signals. The gzip tests work on strings in memory, with NoisyText as repeatable input and
 * ReadAllLines to drive a GzipReader to its end; the file tests each work in a TempDir of their
 * own. Most tests of waiting use a ManualClock: the test lets the other thread fall asleep, then
 * advances the time, so that an hour passes without a real wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/AtomicFile.hpp"
#include "common/Cancellation.hpp"
#include "common/Clock.hpp"
#include "common/Event.hpp"
#include "common/Gzip.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::ReadFile;
using test::TempDir;

/// Text that compresses poorly, so that it spans many inflate chunks.
std::string NoisyText(std::size_t size) {
  // The fixed seed gives the same text on every run. The characters run from '!' (33) to 'z'
  // (122), so the text has no line feed and reads as one line.
  std::mt19937 engine(42);
  std::string text(size, ' ');
  for (auto& c : text) c = static_cast<char>('!' + engine() % 90);
  return text;
}

// Collects lines until ReadLine reports the end. If the data is bad the exception passes through
// and the lines read so far are lost, so tests that need them set tolerate.
std::vector<std::string> ReadAllLines(const std::string& gzip, bool tolerate = false) {
  std::istringstream in(gzip);
  GzipReader reader(in);
  reader.SetTolerateTruncation(tolerate);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(line)) lines.push_back(line);
  return lines;
}

// --- Event ---------------------------------------------------------------------------------

TEST(Event, HandlersChangedDuringARaiseTakeEffectFromTheNextRaise) {
  Event<int> changed;
  std::vector<std::string> calls;
  // The first handler reads this by reference when it runs, by which time the second subscription
  // has set it.
  Event<int>::Token second = 0;
  Event<int>::Token added = 0;
  changed.Subscribe([&](int v) {
    calls.push_back("first " + std::to_string(v));
    // Without this condition each raise would add one more handler.
    if (v == 1) {
      changed.Unsubscribe(second);
      added = changed.Subscribe([&](int w) { calls.push_back("added " + std::to_string(w)); });
    }
  });
  second = changed.Subscribe([&](int v) { calls.push_back("second " + std::to_string(v)); });

  // The second handler is removed during this raise but is still called, and the one added during
  // it is not: a raise keeps to the handlers it started with.
  changed.Raise(1);
  changed.Raise(2);
  changed.Unsubscribe(added);
  changed.Unsubscribe(12345);  // unknown tokens are ignored
  changed.Raise(3);

  EXPECT_EQ(calls,
            (std::vector<std::string>{"first 1", "second 1", "first 2", "added 2", "first 3"}));
}

TEST(Event, RaisesFromSeveralThreadsReachEveryHandlerWhileOthersSubscribe) {
  Event<> tick;
  // Atomic because raises on different threads can run the handlers at the same time.
  std::atomic<int> count{0};
  tick.Subscribe([&] { ++count; });
  tick.Subscribe([&] { ++count; });
  constexpr int Threads = 4;
  constexpr int Raises = 1000;
  std::vector<std::jthread> raisers;
  for (int t = 0; t < Threads; ++t) {
    raisers.emplace_back([&] {
      for (int i = 0; i < Raises; ++i) tick.Raise();
    });
  }
  // Keeps changing the list of handlers while the others raise. Its handler does nothing, so the
  // count stays exact: 2 * 4 * 1000 = 8000.
  std::jthread churn([&] {
    for (int i = 0; i < Raises; ++i) tick.Unsubscribe(tick.Subscribe([] {}));
  });
  raisers.clear();
  churn.join();
  EXPECT_EQ(count.load(), 2 * Threads * Raises);
}

// --- Gzip ----------------------------------------------------------------------------------

TEST(Gzip, RoundTripsEmptySmallAndLargeData) {
  for (const std::string& text : {std::string(), std::string("a"), std::string("hello\n"),
                                  NoisyText(300'000), std::string(1'000'000, 'z')}) {
    const std::string packed = GzipCompress(text);
    // A gzip member has a header of at least ten bytes and a trailer of eight, so even empty text
    // packs to 18 bytes or more. The next two checks are for the format's magic number.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    // The cap equals the text's size, zero for the empty one, and output that just reaches it is
    // accepted.
    EXPECT_EQ(GzipDecompress(packed, text.size()), text);
  }
}

TEST(Gzip, ReadsConcatenatedMembersAndIgnoresPaddingAfterThem) {
  // The empty member in the middle must not be taken for the end of the data.
  const std::string packed = GzipCompress("first\n") + GzipCompress("") + GzipCompress("second\n");
  EXPECT_EQ(GzipDecompress(packed, 100), "first\nsecond\n");
  // Zero bytes after the last member are skipped and not read as the start of another.
  EXPECT_EQ(GzipDecompress(packed + std::string(10, '\0'), 100), "first\nsecond\n");
  EXPECT_EQ(ReadAllLines(packed), (std::vector<std::string>{"first", "second"}));
  // Input of no bytes at all gives empty text, although it has no gzip header.
  EXPECT_EQ(GzipDecompress("", 100), "");
}

TEST(Gzip, CorruptDataFails) {
  const std::string packed = GzipCompress(NoisyText(2000));
  std::string badBody = packed;
  // These bytes lie past the fixed ten-byte header and well before the trailer, so they damage the
  // compressed data.
  for (std::size_t i = 20; i < 40; ++i) badBody[i] = static_cast<char>(~badBody[i]);
  std::string badCrc = packed;
  // The trailer holds the CRC-32 in its first four bytes and the length in its last four: size - 6
  // falls in the checksum, and size - 2 below falls in the length.
  badCrc[badCrc.size() - 6] = static_cast<char>(~badCrc[badCrc.size() - 6]);
  std::string badLength = packed;
  badLength[badLength.size() - 2] = static_cast<char>(~badLength[badLength.size() - 2]);

  for (const std::string& data :
       {badBody, badCrc, badLength, std::string("plain text, not gzip")}) {
    EXPECT_THROW(GzipDecompress(data, 1'000'000), InvalidDataError);
    std::istringstream in(data);
    GzipReader reader(in);
    reader.SetTolerateTruncation(true);  // tolerance covers cut-off data, never corrupt data
    std::string line;
    // The loop reads on until something throws, because a wrong checksum or length can't be
    // noticed before the whole member is inflated.
    EXPECT_THROW(
        {
          while (reader.ReadLine(line)) {
          }
        },
        InvalidDataError);
  }
}

TEST(Gzip, DecompressStopsAtTheCap) {
  const std::string text(1000, 'a');
  const std::string packed = GzipCompress(text);
  EXPECT_EQ(GzipDecompress(packed, 1000), text);
  // One byte too many fails the whole call; no shortened text is returned.
  EXPECT_THROW(GzipDecompress(packed, 999), InvalidDataError);
  // A small file that would inflate to 64 MiB is refused well before that.
  const std::string bomb = GzipCompress(std::string(64 << 20, '\0'), 9);
  EXPECT_LT(bomb.size(), 100'000u);
  EXPECT_THROW(GzipDecompress(bomb, 1 << 20), InvalidDataError);
}

TEST(Gzip, TruncatedStreamFailsUnlessToleratedThenKeepsWhatWasFlushed) {
  std::ostringstream out;
  GzipWriter writer(out);
  writer.Write("{\"t\":1}\r\n{\"t\":2}\n");
  // Without the flush, the two lines could still be held in the compressor and missing from the
  // copy taken next.
  writer.Flush();
  const std::string flushed = out.str();  // a recording cut off by a crash: no trailer
  writer.Write("{\"t\":3}\n");
  // Ends the stream and writes the trailer, so it has to come before the complete text is taken.
  writer.Finish();
  const std::string whole = out.str();

  EXPECT_EQ(ReadAllLines(whole), (std::vector<std::string>{"{\"t\":1}", "{\"t\":2}", "{\"t\":3}"}));
  // The same bytes are an error for a strict reader, while a tolerant one keeps both finished
  // lines.
  EXPECT_THROW(ReadAllLines(flushed), InvalidDataError);
  EXPECT_EQ(ReadAllLines(flushed, true), (std::vector<std::string>{"{\"t\":1}", "{\"t\":2}"}));
  EXPECT_THROW(GzipDecompress(flushed, 1000), InvalidDataError);

  // Cut anywhere, a tolerant reader gives a prefix of the text and never fails.
  const std::string text = NoisyText(5000);
  const std::string packed = GzipCompress(text);
  // The cuts fall inside the header (1 and 5), just past its ten bytes (12), in the middle of the
  // data and inside the eight-byte trailer (the last two).
  for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{12}, packed.size() / 2,
                          packed.size() - 4, packed.size() - 1}) {
    std::istringstream in(packed.substr(0, cut));
    GzipReader reader(in);
    reader.SetTolerateTruncation(true);
    std::string got;
    // Smaller than the text, so a full read takes several calls; Read returns zero at the end.
    char buffer[1000];
    while (const std::size_t n = reader.Read(buffer, sizeof buffer)) got.append(buffer, n);
    // The comparison is as long as the output, so an empty result passes too: a cut inside the
    // header leaves nothing to inflate.
    EXPECT_EQ(got, text.substr(0, got.size())) << "cut at " << cut;
  }
}

TEST(Gzip, ReadLineSplitsOnLineFeedsDropsCarriageReturnsAndKeepsLongLines) {
  const std::string longLine = NoisyText(200'000);
  // The last line counts without a line feed and also loses its carriage return. Two line feeds in
  // a row give an empty line, but a line feed at the very end doesn't start another one.
  const std::string text = "a\r\nb\n\n\r\n" + longLine + "\nlast without line feed\r";
  EXPECT_EQ(ReadAllLines(GzipCompress(text)),
            (std::vector<std::string>{"a", "b", "", "", longLine, "last without line feed"}));
  EXPECT_EQ(ReadAllLines(GzipCompress("only\n")), (std::vector<std::string>{"only"}));
  EXPECT_TRUE(ReadAllLines(GzipCompress("")).empty());
}

// --- Atomic file ---------------------------------------------------------------------------

TEST(AtomicFile, WritesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  const auto target = dir.Path() / "settings.json";
  WriteFileAtomically(target, "{\"a\":1}");
  EXPECT_EQ(ReadFile(target), "{\"a\":1}");
  // Empty content is valid and must replace the old text, not leave it in place.
  WriteFileAtomically(target, "");
  EXPECT_EQ(ReadFile(target), "");
  WriteFileAtomically(target, "{\"a\":2}");
  EXPECT_EQ(ReadFile(target), "{\"a\":2}");
  // Counting the folder's entries finds a leftover under any name.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureNamesTheFileAndLeavesNothingBehind) {
  TempDir dir;
  // The parent folder doesn't exist and isn't created by the call, so the save fails; the error
  // has to carry the full path.
  const auto target = dir.Path() / "missing" / "cache.json";
  try {
    WriteFileAtomically(target, "x");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos) << error.what();
  }
  // Renaming onto a folder fails after the temporary file was written: it is removed.
  std::filesystem::create_directory(dir.Path() / "folder");
  EXPECT_THROW(WriteFileAtomically(dir.Path() / "folder", "x"), std::system_error);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // The one entry is the folder made above, so neither failed save left a file.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, StaleTemporariesOfAKilledSaveAreRemovedAndNothingElse) {
  TempDir dir;
  const auto target = dir.Path() / "settings.json";
  WriteFileAtomically(target, "{}");
  // A temporary is named after its target, followed by a dot, 16 lower-case hex digits and .tmp.
  const char* stale[] = {"settings.json.0123456789abcdef.tmp",
                         "settings.json.fedcba9876543210.tmp"};
  // Near misses that must survive: upper-case digits, too few digits, another target's name, a
  // longer suffix and a plain backup.
  const char* kept[] = {"settings.json.0123456789ABCDEF.tmp", "settings.json.0123.tmp",
                        "other.json.0123456789abcdef.tmp", "settings.json.0123456789abcdef.tmpx",
                        "settings.json.bak"};
  for (const char* name : stale) dir.Write(name, "half a save");
  for (const char* name : kept) dir.Write(name, "not ours");
  // A folder or a link with a temporary's name is left alone.
  std::filesystem::create_directory(dir.Path() / "settings.json.aaaaaaaaaaaaaaaa.tmp");
  // The link leads to an existing regular file, so a check that followed links would take it for a
  // temporary.
  std::filesystem::create_symlink(dir.Path() / "settings.json.bak",
                                  dir.Path() / "settings.json.bbbbbbbbbbbbbbbb.tmp");
  // The count covers the files removed, not the folder and the link that were passed over.
  EXPECT_EQ(RemoveStaleTemporaries(target), 2);
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(dir.Path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.Path() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "settings.json.aaaaaaaaaaaaaaaa.tmp"));
  // This looks at the link itself, where exists would follow it to the backup file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "settings.json.bbbbbbbbbbbbbbbb.tmp"));
  EXPECT_EQ(ReadFile(target), "{}");
}

TEST(AtomicFile, ConcurrentSaversAllCompleteAndLeaveOneWholeFile) {
  TempDir dir;
  const auto target = dir.Path() / "index.json";
  constexpr int Savers = 8;
  constexpr std::size_t Size = 64 * 1024;
  std::vector<std::jthread> savers;
  std::atomic<int> saved{0};
  for (int s = 0; s < Savers; ++s) {
    savers.emplace_back([&, s] {
      // Saver s writes 65536 + s copies of its own letter, so both length and letters tell whose
      // file it is, and a mix of two saves would show.
      const std::string content(Size + s, static_cast<char>('a' + s));
      for (int i = 0; i < 10; ++i) {
        WriteFileAtomically(target, content);
        ++saved;
      }
    });
  }
  savers.clear();
  EXPECT_EQ(saved.load(), Savers * 10);
  const std::string content = ReadFile(target);
  // Must stop the test if it fails, since the first character is read next.
  ASSERT_FALSE(content.empty());
  // Any saver may finish last, so the winner is taken from the text: 'c' means saver 2 and 65538
  // bytes.
  const int saver = content[0] - 'a';
  EXPECT_EQ(content, std::string(Size + saver, content[0]));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

// --- Clocks and cancellation ---------------------------------------------------------------

TEST(SystemClock, SleepEndsWithFalseWhenStopIsRequestedFromAnotherThread) {
  SystemClock& clock = SystemClock::Instance();
  std::stop_source stop;
  // A future can be waited for with a time limit, which joining the thread can't.
  std::promise<bool> result;
  auto finished = result.get_future();
  std::jthread sleeper(
      [&] { result.set_value(clock.SleepUntil(clock.Monotonic() + 1h, stop.get_token())); });
  // The request may come before or during the sleep; SleepUntil has to return false in both cases.
  stop.request_stop();
  // The guard only keeps a broken clock from hanging the run; a working one returns at once.
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(finished.get());

  EXPECT_FALSE(clock.SleepFor(1h, stop.get_token()));                        // already stopped
  EXPECT_TRUE(clock.SleepUntil(clock.Monotonic() - 1s, std::stop_token()));  // deadline passed
}

TEST(SystemClock, UtcNowFollowsTheSystemClockInTicks) {
  const auto before = std::chrono::system_clock::now();
  const DateTimeOffset now = SystemClock::Instance().UtcNow();
  const auto after = std::chrono::system_clock::now();
  // A tick is 100 ns, so each microsecond counts as ten.
  const auto toTicks = [](std::chrono::system_clock::time_point t) {
    return DateTimeOffset::UnixEpochTicks +
           std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 10;
  };
  EXPECT_EQ(now.OffsetMinutes, 0);
  // One microsecond of slack on each side covers what the conversions round off.
  EXPECT_GE(now.Ticks, toTicks(before) - 10);
  EXPECT_LE(now.Ticks, toTicks(after) + 10);
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadline) {
  ManualClock clock;
  const DateTimeOffset start = clock.UtcNow();
  std::atomic<int> wakes{0};
  // The jthread passes in its own stop token. A stop makes SleepFor return false, which ends the
  // loop without counting a wake.
  std::jthread loop([&](std::stop_token stop) {
    while (clock.SleepFor(1s, stop)) ++wakes;
  });

  // The thread must be asleep before time moves, or it would count its second from the later time
  // and wake later than expected.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(500ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(wakes.load(), 0);

  clock.Advance(500ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // asleep again on its next second
  EXPECT_EQ(wakes.load(), 1);

  // The sleeper was due at 2 s and the clock jumps from 1 s to 4 s. It wakes once and its next
  // second counts from 4 s.
  clock.Advance(3s);  // one wake per sleep, however far time jumps
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(wakes.load(), 2);

  // 0.5 + 0.5 + 3 s: advancing moves the wall clock along with the monotonic one.
  EXPECT_EQ(clock.UtcNow().Ticks - start.Ticks, 4 * DateTimeOffset::TicksPerSecond);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClock, SetUtcNowMovesOnlyTheWallClock) {
  ManualClock clock;
  const auto monotonic = clock.Monotonic();
  // Sleeps are measured on the monotonic clock, so a change of date must not move their deadlines.
  clock.SetUtcNow(DateTimeOffset::FromParts(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.UtcNow(), DateTimeOffset::FromParts(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.Monotonic(), monotonic);
  EXPECT_TRUE(clock.SleepUntil(monotonic, std::stop_token()));  // deadline already reached
  // With a limit of zero this just asks whether anyone sleeps now; the call above returned without
  // sleeping.
  EXPECT_FALSE(clock.WaitForSleepers(1, 0ms));
}

TEST(LinkedStop, StopsWhenEitherTokenStops) {
  // 0 stops the first source, 1 the second and 2 the link itself.
  for (int which = 0; which < 3; ++which) {
    std::stop_source first;
    std::stop_source second;
    LinkedStop linked(first.get_token(), second.get_token());
    EXPECT_FALSE(linked.Token().stop_requested());
    if (which == 0) first.request_stop();
    if (which == 1) second.request_stop();
    if (which == 2) linked.RequestStop();
    EXPECT_TRUE(linked.Token().stop_requested());
    EXPECT_EQ(first.stop_requested(), which == 0);  // the link runs one way only
  }
  std::stop_source stopped;
  stopped.request_stop();
  // A token that was stopped before the link was made counts as well. The other one has no source
  // and can never stop.
  EXPECT_TRUE(LinkedStop(stopped.get_token(), std::stop_token()).Token().stop_requested());
}

TEST(WakeSignal, EndsAClockWaitOnNotifyDeadlineOrStop) {
  ManualClock clock;
  WakeSignal signal;
  std::stop_source stop;
  std::vector<WakeReason> reasons;
  std::mutex reasonsMutex;
  std::jthread loop([&] {
    while (true) {
      // The deadline is taken anew in each round, an hour after the manual clock's time at that
      // moment.
      const WakeReason reason = signal.WaitUntil(clock, clock.Monotonic() + 1h, stop.get_token());
      std::lock_guard lock(reasonsMutex);
      reasons.push_back(reason);
      if (reason == WakeReason::Stopped) return;
    }
  });
  // The loop must have taken its deadline before the test goes on, since the hour counts from the
  // clock's time at the call.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  signal.Notify();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Exactly the length of the wait: reaching the deadline is enough, it needn't be passed.
  clock.Advance(1h);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  loop.join();
  EXPECT_EQ(reasons, (std::vector<WakeReason>{WakeReason::Notified, WakeReason::Deadline,
                                              WakeReason::Stopped}));

  // Notifications made while nobody waits end the next wait once.
  WakeSignal early;
  early.Notify();
  early.Notify();
  // The deadline is already reached, yet the waiting notification is reported first. Both calls
  // merged into one, so the second wait finds just the deadline.
  EXPECT_EQ(early.WaitUntil(clock, clock.Monotonic(), std::stop_token()), WakeReason::Notified);
  EXPECT_EQ(early.WaitUntil(clock, clock.Monotonic(), std::stop_token()), WakeReason::Deadline);
}

}  // namespace
}  // namespace aislewing
