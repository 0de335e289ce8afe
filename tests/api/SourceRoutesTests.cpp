/*
 * Drives the admin routes for the sim source, its playback, the mock's commands, recording, the
 * trace list and the sign test, and checks both the answer and its effect. A test first brings
 * simHub, the flight's plan or the trace folder into a known state, posts JSON through the
 * fixture, then compares status and message and looks at the running source, or at the program log
 * for the sign test. The playback and jump tables run against one mock, so a row's expected state
 * builds on the rows before it. A replay needs its trace written to disk first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CoreRoutesFixture.hpp"
#include "api/SourceRoutes.hpp"
#include "common/Gzip.hpp"
#include "sim/MockSimSource.hpp"
#include "sim/TraceReplaySource.hpp"

namespace aislewing::api::test {
namespace {

using hub::test::SamplePlan;
using hub::test::ThreeWaypoints;

// SwitchesAnswerTheNameOfTheSourceNowRunning spells this name out in its JSON body and its
// expected message, so a change here has to be made there too.
constexpr const char* kTraceName = "20240601-120000-mock.awbtrace.gz";

class SourceRoutesTest : public CoreRoutesFixture {
 protected:
  /// A trace of three frames in the trace folder.
  std::filesystem::path WriteTrace(const std::string& name = kTraceName) {
    const std::string text =
        R"({"format":"aislewing-trace","version":1,"source":"mock",)"
        R"("sourceName":"Mock flight EPGD \u2192 EHAM","recordedAt":"2024-06-01T12:00:00+00:00",)"
        R"("aircraft":{"title":"T","atcModel":"A320","atcId":"SP-MCK","livery":"L","engines":2}})"
        "\r\n"
        R"({"rt":0,"f":{"lat":54}})"
        "\r\n"
        R"({"rt":1000,"f":{"lat":54.1}})"
        "\r\n";
    return temp.Write(std::filesystem::path("traces") / name, GzipCompress(text));
  }

  // The cast gives null both when nothing runs and when the running source is of another type, so
  // a non-null result also proves the kind. Replay() works the same way.
  std::shared_ptr<sim::MockSimSource> Mock() {
    return std::dynamic_pointer_cast<sim::MockSimSource>(simHub.Current());
  }
  std::shared_ptr<sim::TraceReplaySource> Replay() {
    return std::dynamic_pointer_cast<sim::TraceReplaySource>(simHub.Current());
  }
  std::string CurrentName() {
    const auto current = simHub.Current();
    return current ? current->Name() : "(none)";
  }

  const std::string kindMessage{SourceRoutes::KindMessage};
};

TEST_F(SourceRoutesTest, SourceRefusesAnythingButTheFourKindsAndKeepsTheRunningSource) {
  // A mock runs first, so that a refusal which stopped or replaced the source would show. The
  // pointers are compared, so another mock in its place fails too.
  simHub.UseMock();
  const auto running = simHub.Current();
  // Values of kind are matched exactly: neither the capital M nor the leading space is forgiven. A
  // replay whose file is missing, empty or null gets the same message as an unknown kind.
  const char* bodies[] = {
      R"({"kind":"Mock"})",
      R"({"kind":" mock"})",
      R"({"kind":null})",
      R"({})",
      R"({"kind":"replay"})",
      R"({"kind":"replay","file":""})",
      R"({"kind":"replay","file":null})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto answer = Post("/api/admin/source", body);
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(answer.Message(), kindMessage);
    EXPECT_EQ(simHub.Current(), running);
  }
  // A kind of the wrong JSON type is checked for its status alone, so it stays out of the loop,
  // which also demands kindMessage.
  EXPECT_EQ(Post("/api/admin/source", R"({"kind":true})").Status, 400);
  EXPECT_EQ(simHub.Current(), running);
}

// Unlike an unknown kind, which keeps the running source, a trace that cannot be replayed leaves
// the hub with none.
TEST_F(SourceRoutesTest, ABadTraceIsRefusedWithItsReasonAndLeavesNoSource) {
  WriteTrace();
  temp.Write("traces/broken.awbtrace.gz", "not gzip at all");
  // This file really exists one level above the trace folder, so the refusal of
  // ../outside.awbtrace.gz comes from where it lies and not from a missing file.
  temp.Write("outside.awbtrace.gz", "x");
  struct Case {
    const char* File;
    std::optional<std::string> Message;  // none: the platform's own wording
  };
  // The first two are refused for their names, with a fixed message. The last two have acceptable
  // names and fail later, one because the file is absent and one because its content is not gzip.
  const Case cases[] = {
      {"../outside.awbtrace.gz", "Not a trace file in the trace folder"},
      {"notes.txt", "Not a trace file in the trace folder"},
      {"missing.awbtrace.gz", std::nullopt},
      {"broken.awbtrace.gz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    // Started again for each case, because the case before left no source; otherwise the null
    // check at the end would prove nothing.
    simHub.UseMock();
    const auto answer =
        Post("/api/admin/source", std::string(R"({"kind":"replay","file":")") + c.File + "\"}");
    EXPECT_EQ(answer.Status, 400);
    EXPECT_FALSE(answer.Ok());
    // A reason has to be given even where its wording is left open.
    ASSERT_TRUE(answer.Message());
    if (c.Message) {
      EXPECT_EQ(answer.Message(), c.Message);
    }
    EXPECT_EQ(simHub.Current(), nullptr);
  }
}

TEST_F(SourceRoutesTest, SwitchesAnswerTheNameOfTheSourceNowRunning) {
  WriteTrace();
  int msfsSwitches = 0;
  // The msfs kind switches through this callback. The count, checked after the loop, shows that it
  // ran once for the msfs row and not for the mock, replay or none rows.
  useMsfs = [&] {
    ++msfsSwitches;
    simHub.Switch([this] { return source; });
  };
  // A plan of another source flies the configured route.
  flight.SetPlan(SamplePlan(ThreeWaypoints()), "SimBrief plan");
  auto plan = *flight.Plan();
  plan.Source = "manual";
  flight.SetPlan(plan, "Hand-made plan");

  struct Case {
    const char* Body;
    std::optional<std::string> Message;
  };
  // Property names are matched without regard to case (KIND, File), though the values are not. A
  // replay's name joins the file name with the sourceName from the trace's header, and none
  // ignores the file and answers a null message.
  const Case cases[] = {
      {R"({"kind":"mock"})", "Mock flight EPGD \u2192 EHAM"},
      {R"({"KIND":"replay","File":"20240601-120000-mock.awbtrace.gz"})",
       "Replay 20240601-120000-mock.awbtrace.gz (Mock flight EPGD \u2192 EHAM)"},
      {R"({"kind":"none","file":"ignored"})", std::nullopt},
      {R"({"kind":"msfs"})", "Fake simulator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    const auto answer = Post("/api/admin/source", c.Body);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_TRUE(answer.Ok());
    EXPECT_EQ(answer.Message(), c.Message);
  }
  EXPECT_EQ(msfsSwitches, 1);
}

TEST_F(SourceRoutesTest, ASwitchReadAfterItsClientLeftIsNotRunAndTheLogSaysSo) {
  simHub.UseMock();
  const auto running = simHub.Current();
  std::stop_source client;
  // Stopped before the request is posted, so the switch finds its client gone before it starts and
  // the outcome does not depend on timing.
  client.request_stop();
  clientAbort = client.get_token();
  EXPECT_EQ(Post("/api/admin/source", R"({"kind":"none"})").Status, 503);
  EXPECT_EQ(simHub.Current(), running);
  EXPECT_TRUE(log.Contains("Source switch not run: its client left before it started"));
}

TEST_F(SourceRoutesTest, MockFliesALoadedSimBriefPlanAndStartsAfresh) {
  auto plan = SamplePlan(ThreeWaypoints());
  // The swapped route gives EHAM to EPGD, the reverse of the mock's name in the switch test above,
  // so the message shows that the plan was used.
  std::swap(plan.Origin, plan.Destination);
  flight.SetPlan(plan, "SimBrief plan");

  EXPECT_EQ(Post("/api/admin/source", R"({"kind":"mock"})").Message(),
            "Mock flight EHAM \u2192 EPGD");
  // Holding this pointer keeps the first mock alive, so the second cannot be created at the same
  // address and the comparison below is sound.
  auto first = Mock();
  ASSERT_TRUE(first);
  // Each of these four values is moved away from what a new mock starts with, so anything carried
  // over to the second mock would show.
  first->SetPaused(true);
  first->SetRate(8);
  first->SetPa(true);
  first->Jump(sim::MockStep::Cruise);

  EXPECT_EQ(Post("/api/admin/source", R"({"kind":"mock"})").Status, 200);
  const auto second = Mock();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Paused());
  EXPECT_EQ(second->Rate(), 1);
  EXPECT_FALSE(second->Pa());
  EXPECT_EQ(second->Step(), sim::MockStep::ColdAndDark);
}

TEST_F(SourceRoutesTest, NoneStopsARunningRecording) {
  simHub.UseMock();
  ASSERT_EQ(Post("/api/admin/recording/start").Status, 200);
  // Without a recorder here, the null check after the switch would pass without showing that
  // anything was stopped.
  ASSERT_TRUE(simHub.Recorder());
  EXPECT_EQ(Post("/api/admin/source", R"({"kind":"none"})").Status, 200);
  EXPECT_EQ(simHub.Recorder(), nullptr);
  EXPECT_EQ(simHub.Current(), nullptr);
}

TEST_F(SourceRoutesTest, PlaybackOfTheMockChecksTheRateBeforeChangingAnything) {
  simHub.UseMock();
  const auto mock = Mock();
  const std::string mockRates = "Allowed rates: 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64, 128";
  struct Case {
    const char* Body;
    int Status;
    std::optional<std::string> Message;
    bool Paused;
    double Rate;
  };
  // All rows act on one mock, so each starts from what the last accepted row left. After "2" has
  // set the rate to 2, the refused rate 3 leaves it at 2, and paused true sent along with rate 3
  // leaves the mock unpaused: the rate is checked before either value is applied. A missing or
  // null value changes nothing, and a number in quotes is accepted.
  const Case cases[] = {
      {"{}", 200, std::nullopt, false, 1},
      {R"({"paused":null,"rate":null})", 200, std::nullopt, false, 1},
      {R"({"rate":128})", 200, std::nullopt, false, 128},
      {R"({"rate":0.25})", 200, std::nullopt, false, 0.25},
      {R"({"Rate":"2"})", 200, std::nullopt, false, 2},
      {R"({"rate":3})", 400, mockRates, false, 2},
      {R"({"paused":true,"rate":3})", 400, mockRates, false, 2},
      {R"({"paused":true})", 200, std::nullopt, true, 2},
      {R"({"paused":false,"rate":16,"unknown":"x"})", 200, std::nullopt, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    const auto answer = Post("/api/admin/playback", c.Body);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Message(), c.Message);
    EXPECT_EQ(mock->Paused(), c.Paused);
    EXPECT_EQ(mock->Rate(), c.Rate);
  }
}

TEST_F(SourceRoutesTest, PlaybackOfAReplayHasItsOwnRates) {
  WriteTrace();
  simHub.UseReplay(kTraceName);
  const auto replay = Replay();
  ASSERT_TRUE(replay);
  // The range is narrower than the mock's: 128 and 0.25, both accepted by the mock, are refused
  // here, while 64 and 0.5 pass.
  const struct {
    double Rate;
    int Status;
  } cases[] = {{64, 200}, {0.5, 200}, {128, 400}, {0.25, 400}, {3, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rate);
    const auto answer =
        Post("/api/admin/playback", R"({"paused":true,"rate":)" + FormatNumber(c.Rate) + "}");
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status == 400) {
      EXPECT_EQ(answer.Message(),
                "Specified argument was out of the range of valid values. (Parameter 'rate')");
    } else {
      EXPECT_EQ(replay->Rate(), c.Rate);
    }
  }
  EXPECT_TRUE(replay->Paused());
}

TEST_F(SourceRoutesTest, CommandsNeedTheSourceTheyControl) {
  const std::string noPlayback(SourceRoutes::NoPlaybackMessage);
  const std::string noMock(SourceRoutes::NoMockMessage);
  WriteTrace();
  struct Case {
    const char* Path;
    const char* Body;
  };
  // A null Body stands for a request sent with no body at all.
  const Case mockCommands[] = {{"/api/admin/mock/jump", R"({"step":"Cruise"})"},
                               {"/api/admin/mock/pa", R"({"active":true})"},
                               {"/api/admin/mock/restart", nullptr}};
  // No source, the simulator source, a replay.
  const std::function<void()> switches[] = {[&] { simHub.Switch(nullptr); },
                                            [&] { simHub.Switch([this] { return source; }); },
                                            [&] { simHub.UseReplay(kTraceName); }};
  // Goes by index because the expected playback answer depends on it: the first two switches leave
  // nothing that can be played back, the third leaves a replay, which accepts playback but still
  // refuses the mock's commands.
  for (std::size_t i = 0; i < std::size(switches); ++i) {
    SCOPED_TRACE(i);
    switches[i]();
    const auto playback = Post("/api/admin/playback", "{}");
    if (i < 2) {
      EXPECT_EQ(playback.Status, 400);
      EXPECT_EQ(playback.Message(), noPlayback);
    } else {
      EXPECT_EQ(playback.Status, 200);
    }
    for (const auto& c : mockCommands) {
      // The null has to become nullopt first, since a std::string must not be built from a null
      // pointer.
      const auto answer = Post(c.Path, c.Body ? std::optional<std::string>(c.Body) : std::nullopt);
      EXPECT_EQ(answer.Status, 400) << c.Path;
      EXPECT_EQ(answer.Message(), noMock) << c.Path;
    }
  }
}

TEST_F(SourceRoutesTest, MockJumpPaAndRestart) {
  simHub.UseMock();
  const auto mock = Mock();
  struct Case {
    const char* Body;
    int Status;
    std::optional<std::string> Message;
  };
  // Only the first row moves the mock; the others are refused and have to leave it at Cruise. Step
  // names are matched with their case, a number in quotes is not taken as a step, and a null or
  // missing step ends the message after the blank.
  const Case jumps[] = {
      {R"({"step":"Cruise"})", 200, "Cruise"},
      {R"({"step":"cruise"})", 400, "Unknown step cruise"},
      {R"({"step":"8"})", 400, "Unknown step 8"},
      {R"({"step":null})", 400, "Unknown step "},
      {R"({})", 400, "Unknown step "},
  };
  for (const auto& c : jumps) {
    SCOPED_TRACE(c.Body);
    const auto answer = Post("/api/admin/mock/jump", c.Body);
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Message(), c.Message);
    EXPECT_EQ(mock->Step(), sim::MockStep::Cruise);
  }

  EXPECT_EQ(Post("/api/admin/mock/pa", R"({"active":true})").Status, 200);
  EXPECT_TRUE(mock->Pa());
  // A missing active counts as false, so an empty object switches off the PA set just above, while
  // an explicit null is refused.
  EXPECT_EQ(Post("/api/admin/mock/pa", "{}").Status, 200);
  EXPECT_FALSE(mock->Pa());
  EXPECT_EQ(Post("/api/admin/mock/pa", R"({"active":null})").Status, 400);
  EXPECT_EQ(Post("/api/admin/mock/pa", R"({"active":"yes"})").Status, 400);

  const auto restart = Post("/api/admin/mock/restart");
  EXPECT_EQ(restart.Status, 200);
  EXPECT_EQ(restart.Body, R"({"ok":true,"message":null})");
  // Read through the pointer taken at the start, so the restart has to reset this same mock;
  // posting the mock kind again makes a new one instead.
  EXPECT_EQ(mock->Step(), sim::MockStep::ColdAndDark);
}

TEST_F(SourceRoutesTest, RecordingAnswersThePathOfTheNewTrace) {
  auto answer = Post("/api/admin/recording/start");
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.Message(), "No sim source to record");
  // Stopping with nothing being recorded is not an error.
  EXPECT_EQ(Post("/api/admin/recording/stop").Status, 200);

  simHub.UseMock();
  answer = Post("/api/admin/recording/start");
  EXPECT_EQ(answer.Status, 200);
  ASSERT_TRUE(simHub.Recorder());
  EXPECT_EQ(answer.Message(), simHub.Recorder()->Path().string());
  EXPECT_EQ(std::filesystem::path(*answer.Message()).parent_path(), simHub.TraceDir());

  answer = Post("/api/admin/recording/stop");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Message(), std::nullopt);
  EXPECT_EQ(simHub.Recorder(), nullptr);
}

TEST_F(SourceRoutesTest, TracesListsTheTraceFolderNewestFirst) {
  EXPECT_EQ(Get("/api/admin/traces").Body, "[]");
  // Names and times run in opposite directions: the file named 11:00 is dated 09:00 and the one
  // named 10:00 is dated 10:00. A list sorted by name instead of by time would come out the wrong
  // way round.
  const auto older = WriteTrace("20240601-110000-mock.awbtrace.gz");
  const auto newer = WriteTrace("20240601-100000-mock.awbtrace.gz");
  // Lies in the same folder but is no trace, so it must not be listed.
  temp.Write("traces/notes.txt", "x");
  const auto at = [](int hour) {
    const std::chrono::sys_seconds utc =
        std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::hours(hour);
    // The file clock may count from another epoch than the system clock, so the UTC time has to be
    // converted and not just copied.
    return std::filesystem::file_time_type::clock::from_sys(utc);
  };
  // Set once both files are written, because writing gives a file the current time.
  std::filesystem::last_write_time(older, at(9));
  std::filesystem::last_write_time(newer, at(10));
  // Both files hold the same text compressed, so one size serves for both entries.
  const auto size = std::to_string(std::filesystem::file_size(older));

  const auto result = Get("/api/admin/traces");
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(result.Body, R"([{"file":"20240601-100000-mock.awbtrace.gz","sizeBytes":)" + size +
                             R"(,"modified":"2024-06-01T10:00:00+00:00"},)"
                             R"({"file":"20240601-110000-mock.awbtrace.gz","sizeBytes":)" +
                             size + R"(,"modified":"2024-06-01T09:00:00+00:00"}])");
}

TEST_F(SourceRoutesTest, SignTestIsLoggedWithDefaultsEscapedAndCut) {
  // Ten characters over the limit: the log is expected to keep exactly MaxSignTestText of them and
  // then say that it was cut.
  const std::string longTable(SourceRoutes::MaxSignTestText + 10, 't');
  struct Case {
    std::string Body;
    std::string Logged;
  };
  // Missing fields are logged as unknown aircraft, no profile and none. Line breaks and control
  // characters inside a field are written as visible escapes, so the row break turns into a
  // backslash and an n, and a field cannot start what looks like a log line of its own; only the
  // report's own breaks remain.
  const Case cases[] = {
      {R"({"table":"T"})",
       "Sign test for unknown aircraft (no profile):\r\nT\r\nSuggested profile:\r\nnone"},
      {R"({"aircraft":"A320","profile":"fbw","table":"row 1\nrow 2","suggestion":"{}"})",
       "Sign test for A320 (fbw):\r\nrow 1\\nrow 2\r\nSuggested profile:\r\n{}"},
      {R"({"aircraft":"x\r\n2024-01-01 00:00:00.000 crit Fake: line","table":"\u001b[31m"})",
       "Sign test for x\\r\\n2024-01-01 00:00:00.000 crit Fake: line (no profile):\r\n"
       "\\x1b[31m\r\nSuggested profile:\r\nnone"},
      {R"({"table":")" + longTable + R"("})", "Sign test for unknown aircraft (no profile):\r\n" +
                                                  std::string(SourceRoutes::MaxSignTestText, 't') +
                                                  "\u2026 (cut)\r\nSuggested profile:\r\nnone"},
  };
  for (const auto& c : cases) {
    // Counted afresh for each case, so that each post has to add exactly one entry and the last
    // entry is the one it wrote.
    const auto before = programLog.Entries().size();
    const auto answer = Post("/api/admin/debug/sign-test", c.Body);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"({"ok":true,"message":null})");
    const auto entries = programLog.Entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().Category, "Program");
    EXPECT_EQ(entries.back().Level, LogLevel::Information);
    EXPECT_EQ(entries.back().Message, c.Logged);
  }
}

}  // namespace
}  // namespace aislewing::api::test
