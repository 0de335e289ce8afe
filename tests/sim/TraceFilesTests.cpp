/*
 * Checks the trace format from both ends. A trace is gzip-compressed text with one JSON object per
 * line: a header, then frames that pair a time offset in milliseconds with a sample. The recorder
 * tests feed samples to a TraceRecorder under a manual clock and inspect the file, while the read
 * tests compress handmade text, often malformed, cut short or oversized, and pass it to
 * TraceFiles::Read. The last tests cover which names Resolve accepts and what List returns, using
 * real temporary folders.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/Gzip.hpp"
#include "common/Json.hpp"
#include "sim/SimTestSupport.hpp"
#include "sim/TraceFiles.hpp"
#include "sim/TraceRecorder.hpp"
#include "support/CapturingSink.hpp"
#include "support/TempDir.hpp"

namespace aislewing::sim {
namespace {

namespace fs = std::filesystem;
using aislewing::test::ReadFile;
using aislewing::test::TempDir;
using test::FakeSource;
using test::ManualClock;

std::string Decompressed(const fs::path& path) {
  return GzipDecompress(ReadFile(path), 1 << 20);
}

// Fills fractions, a negative number, both arrays and the map, and leaves the gear handle and
// flaps index unset so that they are written as null. The expected text in kFirstFrame depends on
// every value here.
SimTelemetry FirstSample() {
  SimTelemetry sample;
  // The last argument counts ticks of 100 ns: 1'250'000 of them are 0.125 s, written as ".125".
  sample.SimTimeUtc = DateTimeOffset::FromParts(2024, 6, 1, 8, 5, 0, 1'250'000);
  sample.Lat = 54.5;
  sample.Lon = -18.25;
  sample.AltFt = 489;
  sample.HeadingTrue = 90.5;
  sample.BodyVelocityZFps = -0.1;
  sample.OnGround = true;
  sample.SimRate = 1;
  sample.EngineCombustion =
      std::make_shared<const std::vector<bool>>(std::vector<bool>{false, true});
  sample.DoorsOpen = std::make_shared<const std::vector<double>>(std::vector<double>{0, 0.5});
  sample.BatteryMaster = true;
  sample.MainBusVolts = 28;
  sample.LVars = std::make_shared<const LVarMap>(LVarMap{{"L:AISLEWING_PA_ACTIVE", 1}});
  return sample;
}

// The counterpart of the first sample: no arrays, an empty map, a gear handle that is present but
// false, and the new flight flag set. Its time has no fraction, so none is written.
SimTelemetry SecondSample() {
  SimTelemetry sample;
  sample.SimTimeUtc = DateTimeOffset::FromParts(2024, 6, 1, 8, 5, 1);
  sample.GearHandleDown = false;
  sample.FlapsHandleIndex = 2;
  sample.NewFlight = true;
  sample.Paused = true;
  return sample;
}

// The expected line byte for byte, including member order and the CR LF end. There is no newFlight
// key, because it is written only when true.
const std::string kFirstFrame =
    R"({"rt":0,"f":{"simTimeUtc":"2024-06-01T08:05:00.125+00:00","lat":54.5,"lon":-18.25,)"
    R"("altFt":489,"aglFt":0,"headingTrue":90.5,"trackTrue":0,"groundSpeedKt":0,)"
    R"("trueAirspeedKt":0,"indicatedAirspeedKt":0,"verticalSpeedFpm":0,"pitchDeg":0,)"
    R"("bankDeg":0,"bodyVelocityZFps":-0.1,"outsideTempC":0,"windDirectionDeg":0,)"
    R"("windSpeedKt":0,"onGround":true,"paused":false,"simRate":1,)"
    R"("engineCombustion":[false,true],"doorsOpen":[0,0.5],"batteryMaster":true,)"
    R"("mainBusVolts":28,"seatbeltsSwitch":false,"noSmokingSwitch":false,)"
    R"("gearHandleDown":null,"flapsHandleIndex":null,"lVars":{"L:AISLEWING_PA_ACTIVE":1}}})"
    "\r\n";

// Here newFlight is true and appears just before lVars. The offset of 100 is the time the test
// lets pass between the two kept frames.
const std::string kSecondFrame =
    R"({"rt":100,"f":{"simTimeUtc":"2024-06-01T08:05:01+00:00","lat":0,"lon":0,"altFt":0,)"
    R"("aglFt":0,"headingTrue":0,"trackTrue":0,"groundSpeedKt":0,"trueAirspeedKt":0,)"
    R"("indicatedAirspeedKt":0,"verticalSpeedFpm":0,"pitchDeg":0,"bankDeg":0,)"
    R"("bodyVelocityZFps":0,"outsideTempC":0,"windDirectionDeg":0,"windSpeedKt":0,)"
    R"("onGround":false,"paused":true,"simRate":0,"engineCombustion":null,"doorsOpen":null,)"
    R"("batteryMaster":false,"mainBusVolts":0,"seatbeltsSwitch":false,"noSmokingSwitch":false,)"
    R"("gearHandleDown":false,"flapsHandleIndex":2,"newFlight":true,"lVars":{}}})"
    "\r\n";

class TraceRecorderTest : public ::testing::Test {
 protected:
  TraceRecorderTest() {
    // The path is filled in so that the tests can prove it stays out of the file.
    source_.aircraft =
        SimAircraft{"Aislewing Mock A320", "A320", "SP-MCK", "Livery", 2, "C:/secret/path"};
  }

  ManualClock clock_;
  TempDir dir_;
  FakeSource source_{"Mock flight EPGD \u2192 EHAM", SimSourceKind::Mock};
  // The "new" folder does not exist yet, so the recorder has to create it.
  fs::path path_ = dir_.Path() / "new" / "a.awbtrace.gz";
};

TEST_F(TraceRecorderTest, WritesTheExactFormat) {
  TraceRecorder recorder(path_, source_, clock_);
  recorder.Append(FirstSample());
  // Only 50 ms after the first frame, so the next append is dropped. Of the appends at 0, 50 and
  // 100 ms, those at 0 and 100 are kept.
  clock_.Advance(std::chrono::milliseconds(50));
  recorder.Append(FirstSample());
  clock_.Advance(std::chrono::milliseconds(50));
  recorder.Append(SecondSample());
  EXPECT_EQ(recorder.Frames(), 2);
  EXPECT_EQ(recorder.Elapsed(), std::chrono::milliseconds(100));
  // Ends the gzip stream; the file is complete and readable only after this.
  recorder.Dispose();
  recorder.Append(FirstSample());
  EXPECT_EQ(recorder.Frames(), 2) << "appends after disposal are ignored";

  const std::string header =
      R"({"format":"aislewing-trace","version":1,"source":"mock",)"
      R"("sourceName":"Mock flight EPGD \u2192 EHAM","recordedAt":"2024-06-01T12:00:00+00:00",)"
      R"("aircraft":{"title":"Aislewing Mock A320","atcModel":"A320","atcId":"SP-MCK",)"
      R"("livery":"Livery","engines":2}})"
      "\r\n";
  EXPECT_EQ(Decompressed(path_), header + kFirstFrame + kSecondFrame);
}

TEST_F(TraceRecorderTest, KeepsFramesAtLeast100MsApart) {
  TraceRecorder recorder(path_, source_, clock_);
  // Appends come at 0, 50, 100 and so on up to 450 ms. Those at 0, 100, 200, 300 and 400 are kept,
  // which makes five frames.
  for (int i = 0; i < 10; ++i) {
    recorder.Append(FirstSample());
    clock_.Advance(std::chrono::milliseconds(50));
  }
  recorder.Dispose();
  EXPECT_EQ(recorder.Frames(), 5);
  const auto [header, frames] = TraceFiles::Read(path_);
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Rt, static_cast<std::int64_t>(i) * 100);
  }
}

TEST_F(TraceRecorderTest, DropsASampleWithoutJsonForm) {
  TraceRecorder recorder(path_, source_, clock_);
  SimTelemetry broken = FirstSample();
  // JSON has no number for infinity, so this sample cannot be written.
  broken.AltFt = std::numeric_limits<double>::infinity();
  recorder.Append(broken);
  // Sent at the same instant as the broken sample. It is kept, so a dropped sample neither ends
  // the recording nor starts the 100 ms wait for the next frame.
  recorder.Append(FirstSample());
  recorder.Dispose();
  EXPECT_EQ(recorder.Frames(), 1);
  EXPECT_EQ(TraceFiles::Read(path_).second.size(), 1u);
}

TEST_F(TraceRecorderTest, ReadsBackWhatWasWritten) {
  {
    // The scope ends the recording through the destructor, with no explicit Dispose, before the
    // file is read.
    TraceRecorder recorder(path_, source_, clock_);
    recorder.Append(FirstSample());
    // Not a multiple of 100, to show that a frame stores its real offset and is not rounded to the
    // spacing.
    clock_.Advance(std::chrono::milliseconds(120));
    recorder.Append(SecondSample());
  }
  const auto [header, frames] = TraceFiles::Read(path_);
  EXPECT_EQ(header.Format, "aislewing-trace");
  EXPECT_EQ(header.Version, 1);
  EXPECT_EQ(header.Source, "mock");
  EXPECT_EQ(header.SourceName, source_.Name());
  EXPECT_EQ(header.RecordedAt, DateTimeOffset::FromParts(2024, 6, 1, 12, 0, 0));
  ASSERT_TRUE(header.Aircraft.has_value());
  EXPECT_FALSE(header.Aircraft->Path.has_value()) << "the aircraft's path is never written";
  EXPECT_EQ(header.Aircraft->AtcId, "SP-MCK");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].Rt, 120);
  EXPECT_EQ(test::SampleJson(frames[0].F), test::SampleJson(FirstSample()));
  EXPECT_EQ(test::SampleJson(frames[1].F), test::SampleJson(SecondSample()));
  EXPECT_TRUE(frames[1].F.NewFlight);
  EXPECT_FALSE(frames[0].F.NewFlight);
}

TEST_F(TraceRecorderTest, NeverReplacesAnExistingFile) {
  // Creates the file under the very name the recorder wants. The constructor must then throw and
  // leave the content as it was.
  dir_.Write("new/a.awbtrace.gz", "keep");
  try {
    TraceRecorder recorder(path_, source_, clock_);
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(ReadFile(path_), "keep");
}

TEST_F(TraceRecorderTest, TraceBeingRecordedCannotBeRead) {
  TraceRecorder recorder(path_, source_, clock_);
  EXPECT_THROW(TraceFiles::Read(path_), fs::filesystem_error);
  recorder.Dispose();
  // The same file reads without error once the recorder has let go of it, even though it holds a
  // header and no frames.
  EXPECT_NO_THROW(TraceFiles::Read(path_));
}

class TraceReadTest : public ::testing::Test {
 protected:
  // Compresses any text into a complete gzip file. The name is fixed, so each call within a test
  // replaces the previous trace.
  fs::path WriteTrace(std::string_view text) {
    return dir_.Write("t.awbtrace.gz", GzipCompress(text));
  }

  TempDir dir_;
};

// Has no line end, so that each test can add CR LF, a bare line feed or nothing, or put something
// in front of it.
const std::string kHeaderLine =
    R"({"format":"aislewing-trace","version":1,"source":"mock","sourceName":"M",)"
    R"("recordedAt":"2024-06-01T12:00:00+00:00","aircraft":null})";

TEST_F(TraceReadTest, RefusesBadTracesWithTheirOwnMessages) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  // The header is judged before any frame. "null" is valid JSON but no header, and a missing
  // format prints as nothing, which leaves the two spaces in "Unsupported trace:  v1".
  const Case cases[] = {
      {"", "Empty trace"},
      {"null\r\n", "Bad trace header"},
      {R"({"format":"aislewing-trace","version":2})", "Unsupported trace: aislewing-trace v2"},
      {R"({"format":"other","version":1})", "Unsupported trace: other v1"},
      {R"({"version":1})", "Unsupported trace:  v1"},
      {kHeaderLine + "\r\nnull\r\n", "Bad frame"},
  };
  for (const auto& c : cases) {
    const auto path = WriteTrace(c.Text);
    try {
      TraceFiles::Read(path);
      ADD_FAILURE() << "no error for " << c.Text;
    } catch (const InvalidDataError& error) {
      EXPECT_EQ(error.what(), c.Message) << c.Text;
    }
  }
}

TEST_F(TraceReadTest, LinesThatAreNotJsonFailWithTheParsersError) {
  // An empty line is not skipped in front of the header, though it is between frames. The third
  // text ends in half a line, but its gzip stream is complete, so it counts as an error and not as
  // a recording that was cut off.
  for (const std::string& text :
       {"\r\n" + kHeaderLine, std::string("not json"), kHeaderLine + "\r\n{\"rt\":1,"}) {
    EXPECT_THROW(TraceFiles::Read(WriteTrace(text)), JsonError) << text;
  }
}

TEST_F(TraceReadTest, AcceptsOlderAndLooselyWrittenHeaders) {
  // Version 0 or no version at all is accepted, as are member names in another case, a version
  // given as a string, unknown members and a leading UTF-8 byte order mark.
  const std::string headers[] = {
      R"({"format":"aislewing-trace","version":0})",
      R"({"format":"aislewing-trace"})",
      R"({"Format":"aislewing-trace","Version":"1","extra":[1,2]})",
      "\xEF\xBB\xBF" + kHeaderLine,
  };
  for (const auto& header : headers) {
    const auto [read, frames] = TraceFiles::Read(WriteTrace(header + "\r\n"));
    EXPECT_EQ(read.Format, "aislewing-trace") << header;
    EXPECT_TRUE(frames.empty()) << "a header alone has no frames";
  }
}

TEST_F(TraceReadTest, ReadsFramesSkippingEmptyLines) {
  // Mixes the tolerated forms: a number as a string, a member name in capitals, an unknown member,
  // empty lines with either line end, and a last frame with no line end.
  const auto path = WriteTrace(
      kHeaderLine + "\r\n" + R"({"rt":5,"f":{"lat":"1.5","ONGROUND":true,"unknown":3}})" +
      "\r\n\r\n\n" + R"({"rt":105,"f":{"newFlight":true,"lVars":null}})" + "\n" + R"({"rt":205})");
  const auto [header, frames] = TraceFiles::Read(path);
  EXPECT_FALSE(header.Aircraft.has_value());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Rt, 5);
  EXPECT_EQ(frames[0].F.Lat, 1.5);
  EXPECT_TRUE(frames[0].F.OnGround);
  EXPECT_FALSE(frames[0].F.NewFlight);
  EXPECT_TRUE(frames[0].F.LVars->empty());
  EXPECT_TRUE(frames[1].F.NewFlight);
  ASSERT_NE(frames[1].F.LVars, nullptr) << "a null map reads as the empty one";
  EXPECT_EQ(frames[2].F.Lat, 0) << "a frame without a sample holds the default sample";
}

TEST_F(TraceReadTest, ReadsLongTracesWhoseLinesCrossChunkBoundaries) {
  // Enough frames for many inflated chunks, with both line ends and no line feed at the end.
  constexpr int Frames = 5000;
  std::string text = kHeaderLine + "\r\n";
  for (int i = 0; i < Frames; ++i) {
    // Every latitude ends in .25, which a double holds exactly, so the comparison below can be
    // exact: frame 7 must read as 7.25.
    text += R"({"rt":)" + std::to_string(i) + R"(,"f":{"lat":)" + std::to_string(i) +
            R"(.25,"engineCombustion":[true,false],"doorsOpen":[0,0.5]}})";
    // Every third line ends in CR LF and the others in a bare line feed; the last gets no line
    // end.
    if (i + 1 < Frames) text += i % 3 == 0 ? "\r\n" : "\n";
  }
  const auto [header, frames] = TraceFiles::Read(WriteTrace(text));
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(Frames));
  for (int i = 0; i < Frames; ++i) {
    ASSERT_EQ(frames[i].Rt, i);
    ASSERT_EQ(frames[i].F.Lat, i + 0.25);
    ASSERT_EQ(*frames[i].F.EngineCombustion, (std::vector<bool>{true, false}));
    ASSERT_EQ(*frames[i].F.DoorsOpen, (std::vector<double>{0, 0.5}));
  }

  // A bad frame far into the trace still fails the read with its own message.
  text += "\nnull\n" + text.substr(text.find('\n') + 1);
  // The text now holds the 5000 good frames, a null line, and the same frames once more without a
  // second header. The error therefore comes after much has been read and with much still to
  // follow.
  try {
    TraceFiles::Read(WriteTrace(text));
    ADD_FAILURE() << "no error for a bad frame";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "Bad frame");
  }
}

TEST_F(TraceReadTest, TruncatedRecordingGivesItsCompleteLines) {
  std::ostringstream compressed;
  {
    GzipWriter writer(compressed);
    writer.Write(kHeaderLine + "\r\n" + R"({"rt":0,"f":{"lat":1}})" + "\r\n");
    // Pushes everything written so far into the stream, so the copy taken next holds both lines in
    // full but lacks the gzip trailer. The writer stays open, and closing it would add that
    // trailer.
    writer.Flush();
    // The process dies here: no trailer is ever written.
    const auto path = dir_.Write("cut.awbtrace.gz", compressed.str());
    const auto [header, frames] = TraceFiles::Read(path);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].F.Lat, 1);

    // Goes on with the same stream and stops in the middle of a frame.
    writer.Write(R"({"rt":100,"f":{"la)");
    writer.Flush();
    // The line the process was writing when it died is left out, with one warning.
    const auto midLine = dir_.Write("mid.awbtrace.gz", compressed.str());
    // A log manager of its own, so the single message counted below can only come from this read.
    LogManager manager;
    auto sink = std::make_shared<aislewing::test::CapturingSink>();
    manager.AddSink(sink);
    const auto [cutHeader, cutFrames] = TraceFiles::Read(midLine, Logger("Test", manager));
    ASSERT_EQ(cutFrames.size(), 1u);
    EXPECT_EQ(cutFrames[0].F.Lat, 1);
    ASSERT_EQ(sink->Messages().size(), 1u);
    EXPECT_NE(sink->Messages()[0].find("mid.awbtrace.gz ends in a cut line"), std::string::npos);
  }
  // A complete line that is not JSON still fails the read, cut stream or not.
  std::ostringstream bad;
  GzipWriter writer(bad);
  // The broken frame has its line end and so counts as complete. The half line after it, in a
  // stream without a trailer, must not make the reader overlook the broken one.
  writer.Write(kHeaderLine + "\r\n{\"rt\":0,\r\n" + R"({"rt":100,"f":{"la)");
  writer.Flush();
  EXPECT_THROW(TraceFiles::Read(dir_.Write("bad.awbtrace.gz", bad.str())), JsonError);
}

TEST_F(TraceReadTest, BombsFailAtTheirLimitWithoutInflatingThemWhole) {
  // One line far longer than a line may be (it compresses to a few kilobytes).
  const std::string longLine =
      kHeaderLine + "\r\n{\"rt\":1,\"x\":\"" + std::string(8 * 1024 * 1024, 'a') + "\"}\r\n";
  // Spaces before an object are valid JSON, so this header is refused for its length alone, which
  // shows that the limit covers the first line too.
  const std::string longHeader = std::string(3 * 1024 * 1024, ' ') + kHeaderLine + "\r\n";
  for (const auto& text : {longLine, longHeader}) {
    try {
      TraceFiles::Read(WriteTrace(text));
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& error) {
      EXPECT_STREQ(error.what(), "Line longer than 1048576 bytes");
    }
  }
  // Many tiny frames: the same check at a small limit (the real one is 2 000 000).
  EXPECT_EQ(TraceFiles::Limits().MaxFrames, 2'000'000u);
  std::string frames = kHeaderLine + "\r\n";
  // An empty object is a valid frame, so these eleven lines fail only because they are one more
  // than the limit of ten.
  for (int i = 0; i < 11; ++i) frames += "{}\n";
  TraceFiles::Limits limits;
  limits.MaxFrames = 10;
  try {
    TraceFiles::Read(WriteTrace(frames), Logger("Test"), limits);
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "Trace longer than 10 frames");
  }
  // Cuts the last "{}\n", which is three characters. Exactly ten frames remain, and a trace that
  // just reaches the limit is accepted.
  frames.resize(frames.size() - 3);
  EXPECT_EQ(TraceFiles::Read(WriteTrace(frames), Logger("Test"), limits).second.size(), 10u);
}

TEST_F(TraceReadTest, FoldersAndSpecialFilesAreNotTraces) {
  fs::create_directories(dir_.Path() / "folder.awbtrace.gz");
  ASSERT_EQ(::mkfifo((dir_.Path() / "fifo.awbtrace.gz").c_str(), 0600), 0);
  for (const char* name : {"folder.awbtrace.gz", "fifo.awbtrace.gz"}) {
    try {
      // A FIFO would block an ordinary open for ever.
      TraceFiles::Read(dir_.Path() / name);
      ADD_FAILURE() << "no error for " << name;
    } catch (const std::invalid_argument& error) {
      // The same error and message as for a name outside the folder, not the InvalidDataError used
      // for bad content.
      EXPECT_STREQ(error.what(), "Not a trace file in the trace folder") << name;
    }
  }
}

// A forked child records and then kills itself with SIGKILL. No destructor runs there, so nothing
// closes the gzip stream, and the parent reads what had reached the file by then.
TEST_F(TraceRecorderTest, RecordingKilledMidStreamKeepsAllButItsLastSecond) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TraceRecorder recorder(path_, source_, clock_);
    // One frame every 100 ms, 25 in all, so the offsets run from 0 to 2400.
    for (int i = 0; i < 25; ++i) {
      recorder.Append(FirstSample());
      clock_.Advance(std::chrono::milliseconds(100));
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  // The parent must wait until the child is gone, because a trace that is still being recorded
  // cannot be read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::filesystem::copy_file(path_, "/tmp/harden_killed.gz",
                             std::filesystem::copy_options::overwrite_existing);
  const auto [header, frames] = TraceFiles::Read(path_);
  EXPECT_EQ(header.SourceName, source_.Name());
  // Frames 0 to 2 400 ms were written; the last flush came with the frame at 2 000 ms.
  ASSERT_GE(frames.size(), 21u);
  // Frame 20 lies at 20 times 100 ms. With frame 0 that makes the 21 frames required above; later
  // ones may be lost.
  EXPECT_EQ(frames[20].Rt, 2000);
}

TEST_F(TraceReadTest, FileErrorsPassThrough) {
  EXPECT_THROW(TraceFiles::Read(dir_.Path() / "missing.awbtrace.gz"), fs::filesystem_error);
  // Holds a valid header under a valid name but is not compressed, so the content is at fault and
  // not the file access.
  const auto notGzip = dir_.Write("plain.awbtrace.gz", kHeaderLine + "\r\n");
  EXPECT_THROW(TraceFiles::Read(notGzip), InvalidDataError);
}

TEST(TraceFilesResolve, KeepsNamesInsideTheTraceFolder) {
  TempDir dir;
  const fs::path folder = dir.Path() / "traces";
  fs::create_directories(folder / "sub");
  // These two neighbours catch loose folder checks: "Traces" differs only in case, and "traces2"
  // begins with the folder's own name, so comparing text without the separator would let it
  // through.
  fs::create_directories(dir.Path() / "Traces");
  fs::create_directories(dir.Path() / "traces2");
  fs::create_directories(dir.Path() / "outside");
  // A name through this link looks as if it stayed inside but leads out, so links must be resolved
  // before the folder check.
  fs::create_directory_symlink(dir.Path() / "outside", folder / "link");
  // Resolve returns paths with links resolved, so the expected folder must be in the same form.
  const fs::path canonical = fs::canonical(folder);

  struct Case {
    std::string Name;
    bool Accepted;
  };
  // The ending may be in any case but must come last. Parent steps and absolute paths are fine as
  // long as the result lies inside the folder. None of these files exist, so accepting a name does
  // not depend on the file being there.
  const Case cases[] = {
      {"a.awbtrace.gz", true},
      {"sub/a.awbtrace.gz", true},
      {"A.AWBTRACE.GZ", true},
      {"sub/../a.awbtrace.gz", true},
      {"a.awbtrace.gz.bak", false},
      {"a.gz", false},
      {"", false},
      {"../a.awbtrace.gz", false},
      {"../Traces/a.awbtrace.gz", false},
      {"../traces2/a.awbtrace.gz", false},
      {"link/a.awbtrace.gz", false},
      {(dir.Path() / "outside" / "a.awbtrace.gz").string(), false},
      {(folder / "a.awbtrace.gz").string(), true},
  };
  for (const auto& c : cases) {
    if (c.Accepted) {
      const fs::path resolved = TraceFiles::Resolve(folder, c.Name);
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // path begins with the folder.
      EXPECT_EQ(resolved.parent_path().string().rfind(canonical.string(), 0), 0u) << c.Name;
      continue;
    }
    try {
      TraceFiles::Resolve(folder, c.Name);
      ADD_FAILURE() << "accepted " << c.Name;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Not a trace file in the trace folder") << c.Name;
    }
  }
  EXPECT_EQ(TraceFiles::Resolve(folder, "sub/../a.awbtrace.gz"), canonical / "a.awbtrace.gz");
}

TEST(TraceFilesList, ListsTraceFilesNewestFirst) {
  TempDir dir;
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(TraceFiles::List(dir.Path() / "missing").empty());

  const auto older = dir.Write("20240601-100000-mock.awbtrace.gz", "12345");
  const auto newer = dir.Write("20240601-110000-replay.awbtrace.gz", "123");
  dir.Write("notes.txt", "x");
  // Creates a folder whose name ends like a trace; it must not be listed.
  dir.Write("folder.awbtrace.gz/inner.txt", "x");
  const auto base = fs::file_time_type::clock::now();
  // Set by hand, because two files written right after each other could carry the same time and
  // leave the order open.
  fs::last_write_time(older, base - std::chrono::hours(2));
  fs::last_write_time(newer, base - std::chrono::hours(1));

  const auto list = TraceFiles::List(dir.Path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].File, "20240601-110000-replay.awbtrace.gz");
  EXPECT_EQ(list[0].SizeBytes, 3);
  EXPECT_EQ(list[1].File, "20240601-100000-mock.awbtrace.gz");
  EXPECT_EQ(list[1].SizeBytes, 5);
  EXPECT_EQ(list[0].Modified.OffsetMinutes, 0);
  // The times were set one hour apart, so the difference must be exactly 3600 seconds in ticks.
  EXPECT_EQ(list[0].Modified.UtcTicks() - list[1].Modified.UtcTicks(),
            3600 * DateTimeOffset::TicksPerSecond);
}

}  // namespace
}  // namespace aislewing::sim
