/*
 * Drives UpdateService with signed update files from a fake transport, a manual clock and settable
 * flight conditions. The fixture owns these parts and Make() builds a service from them. Serve()
 * sets the answer for the update address, and Check() fetches and verifies it and turns it into an
 * offer, which the tests read back through Body(), InstallLabel(), the log and the saved token.
 * Start() brings in the service's own loop, so those tests hold the answers back or wait until the
 * loop sleeps before they assert. Tables cover the rules for downloading, installing at start and
 * naming what an installation interrupts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Text.hpp"
#include "host/FakeUpdateConditions.hpp"
#include "host/UpdateService.hpp"
#include "host/UpdateSigningKey.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using aislewing::test::FakeHttpTransport;

// Used both as the service's address and as the address Serve() answers for; the two must be equal
// or the fake has no answer.
const std::string FileUrl = "https://updates.test/aislewing/updates/stable.json";

using FakeConditions = aislewing::test::FakeUpdateConditions;

// Binary mode keeps a byte-order mark or odd line endings visible to the comparison. A missing
// file reads as an empty string.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members are destroyed in reverse order, so service_ goes before the client, conditions, clock
// and log it was given. Keep it declared after them.
class UpdateServiceTest : public ::testing::Test {
 protected:
  aislewing::test::SigningKey key_;
  aislewing::test::TempDir data_;
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  // Built from transport_, which therefore has to be declared earlier.
  HttpClient client_{transport_, "1.2.3"};
  FakeConditions conditions_;
  aislewing::test::ManualClock clock_;
  aislewing::test::CapturedLog log_;
  std::unique_ptr<UpdateService> service_;
  // Counts Changed notifications over the whole test; Make() does not reset it.
  int changes_ = 0;

  // Calling it again replaces the service but keeps the data folder, so files left by one round
  // are seen by the next. Without a channel updates are off; without an address it is derived from
  // the channel.
  void Make(std::optional<std::string> channel = "stable",
            std::optional<std::string> url = FileUrl) {
    service_ =
        std::make_unique<UpdateService>(UpdateService::Options{channel,
                                                               url,
                                                               "1.2.3",
                                                               data_.Path(),
                                                               {key_.PublicText()},
                                                               nullptr,
                                                               UpdateService::DefaultStallLimit},
                                        client_, conditions_, clock_, log_.MakeLogger());
    service_->Changed.Subscribe([this] { ++changes_; });
  }

  // The two spaces on either side of the token are there to be trimmed. The default hash has the
  // 64 characters of a SHA-256 in hex, but matches no real installer.
  std::string FileFor(const std::string& version, const std::string& sha = std::string(64, 'a'),
                      const std::string& channel = "stable") const {
    return R"({"update":"  )" +
           key_.Token(aislewing::test::PayloadFor(key_, version, sha, channel)) + R"(  "})";
  }

  // The answer stays in place for later checks until another one is set for the address.
  void Serve(int status, std::string body) {
    transport_->AnswerUrl(FileUrl, FakeHttpTransport::Response(status, std::move(body)));
  }

  std::filesystem::path Saved() const { return data_.Path() / "updates" / "update.txt"; }
};

// A missing channel switches updates off even though an address is given. Check() then returns a
// message instead of nullopt, and neither it nor Start() sends a request or creates the folder.
TEST_F(UpdateServiceTest, OffWithoutChannel) {
  Make(std::nullopt, FileUrl);
  EXPECT_FALSE(service_->Enabled());
  EXPECT_EQ(service_->Check({}), "App updates are off in this build.");
  service_->Start(std::nullopt, [] {}, {});
  EXPECT_TRUE(log_.Contains("App updates are off: no update channel"));
  EXPECT_EQ(service_->Body().State, "off");
  EXPECT_TRUE(transport_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_.Path() / "updates"));
}

TEST_F(UpdateServiceTest, AddressFromChannelAndConfiguredAddress) {
  Make("beta", std::nullopt);
  EXPECT_EQ(service_->UpdateUrl(), "https://updates.aislewing.app/aislewing/updates/beta.json");
  Make("beta", "https://mirror.test/f.json");
  EXPECT_EQ(service_->UpdateUrl(), "https://mirror.test/f.json");
  // The constructor throws before the assignment in Make(), so service_ still holds the mirror's
  // service.
  EXPECT_THROW(Make("beta", "relative/f.json"), std::invalid_argument);
}

TEST_F(UpdateServiceTest, CheckOffersANewerVersionAndWithdrawsIt) {
  Make();
  // Check() runs without Start() here, so the test itself makes the folder in which the offer is
  // saved.
  std::filesystem::create_directories(data_.Path() / "updates");

  // A 404 means that nothing is published. It counts as a clean check, unlike the 500 in the next
  // test.
  Serve(404, "");
  EXPECT_EQ(service_->Check({}), std::nullopt);
  auto body = service_->Body();
  EXPECT_EQ(body.State, "current");
  EXPECT_EQ(body.Version, "1.2.3");
  EXPECT_EQ(body.Checked, clock_.UtcNow());
  // That message belongs to the withdrawal of an offer, and there has been none yet.
  EXPECT_FALSE(log_.Contains("No newer version"));
  EXPECT_EQ(changes_, 1);

  // Versions compare by number, part by part: 1.10.0 is newer than 1.2.3 because 10 is above 2,
  // although it sorts earlier as text.
  const std::string file = FileFor("1.10.0");
  Serve(200, file);
  EXPECT_EQ(service_->Check({}), std::nullopt);
  body = service_->Body();
  EXPECT_EQ(body.State, "available");
  EXPECT_EQ(body.Next, "1.10.0");
  EXPECT_EQ(body.Size, 1000);
  EXPECT_EQ(service_->InstallLabel(), "Install update 1.10.0");
  EXPECT_TRUE(log_.Contains("Aislewing 1.10.0 is out on stable (1,000 bytes)"));
  // The expected token is taken from the served file and trimmed, so the saved copy must have lost
  // the spaces FileFor() put around it.
  const std::string token(Text::Trim(ExtractUpdate(file)));
  EXPECT_EQ(ReadAll(Saved()), token);  // trimmed, no byte-order mark
  // Makes caches on the way revalidate, so that a withdrawn or replaced update file is noticed.
  EXPECT_EQ(transport_->Requests().back().Headers.Find("Cache-Control"), "no-cache");

  // The same offer again: nothing new is logged, the check still counts.
  const auto logged = log_.Messages().size();
  EXPECT_EQ(service_->Check({}), std::nullopt);
  EXPECT_EQ(log_.Messages().size(), logged);
  // One notification for the 404, one for the offer and one for the repeated check, even though
  // the last changed nothing but the time.
  EXPECT_EQ(changes_, 3);

  // A version that is not newer withdraws the offer.
  Serve(200, FileFor("1.2.3"));
  // The offered version equals the installed 1.2.3, and equal does not count as newer.
  EXPECT_EQ(service_->Check({}), std::nullopt);
  EXPECT_EQ(service_->Body().State, "current");
  EXPECT_TRUE(log_.Contains("No newer version on stable any more"));
  EXPECT_EQ(service_->InstallLabel(), std::nullopt);
}

TEST_F(UpdateServiceTest, CheckProblemsKeepTheOffer) {
  Make();
  std::filesystem::create_directories(data_.Path() / "updates");
  Serve(200, FileFor("2.0.0"));
  ASSERT_EQ(service_->Check({}), std::nullopt);
  const auto checked = service_->Body().Checked;
  // Moves the time on so that a failed check that stamped Checked would show up as a different
  // value below.
  clock_.Advance(std::chrono::minutes(5));

  struct Case {
    const char* Name;
    HttpResult Answer;
    std::string Problem;
  };
  // This text stands for content that was received but refused; the next one covers failed
  // requests and server errors.
  const std::string bad = "The update file didn't verify, so Aislewing ignores it.";
  const std::string unreachable = "Can't reach the update server. Aislewing tries again later.";
  // The member name is matched with its case, and a properly signed file is still refused when it
  // names another channel than the service's.
  const std::vector<Case> cases = {
      {"not JSON", FakeHttpTransport::Response(200, "nope"), bad},
      {"member spelled Update", FakeHttpTransport::Response(200, R"({"Update":"a.b"})"), bad},
      {"other channel",
       FakeHttpTransport::Response(200, FileFor("2.0.0", std::string(64, 'a'), "beta")), bad},
      {"server error", FakeHttpTransport::Response(500, ""), unreachable},
      {"network", FakeHttpTransport::Failure(HttpErrorKind::Network, "no route"), unreachable},
      {"time-out", FakeHttpTransport::Failure(HttpErrorKind::Timeout), unreachable},
  };
  // One service goes through the rows in turn, so the 2.0.0 offer has to survive each failure, not
  // just the first.
  for (const auto& c : cases) {
    transport_->AnswerUrl(FileUrl, c.Answer);
    EXPECT_EQ(service_->Check({}), c.Problem) << c.Name;
    const auto body = service_->Body();
    EXPECT_EQ(body.Problem, c.Problem) << c.Name;
    EXPECT_EQ(body.Next, "2.0.0") << c.Name;
    EXPECT_EQ(body.Checked, checked) << c.Name;
  }
  // A 70,000-byte answer, declared or not: the request carries the cap, which the transport
  // enforces while reading.
  const auto capping = std::make_shared<FakeHttpTransport>();
  // Plays a transport that obeys the cap: 65,536 is below 70,000, so the request fails as too
  // large. With a higher cap the blanks would come back and lead to another message.
  capping->SetFallback([](const HttpRequest& request, std::stop_token) -> HttpResult {
    if (request.MaxResponseBytes < 70000)
      return FakeHttpTransport::Failure(HttpErrorKind::TooLarge);
    return FakeHttpTransport::Response(200, std::string(70000, ' '));
  });
  HttpClient capped(capping, "1.2.3");
  // A second service is needed because the fixture's client is tied to transport_. It has no
  // logger, so it adds nothing to log_.
  UpdateService large(UpdateService::Options{"stable",
                                             FileUrl,
                                             "1.2.3",
                                             data_.Path(),
                                             {key_.PublicText()},
                                             nullptr,
                                             UpdateService::DefaultStallLimit},
                      capped, conditions_, clock_);
  EXPECT_EQ(large.Check({}), "The update file is too large.");
  EXPECT_EQ(large.Body().Problem, "The update file is too large.");
  // 65,536 bytes are 64 KiB.
  EXPECT_EQ(capping->Requests().back().MaxResponseBytes, 65536u);

  EXPECT_TRUE(log_.Contains("The update file from " + FileUrl + " didn't verify: ignored"));
  // The transport's detail goes to the log, while the returned problem keeps its general wording.
  EXPECT_TRUE(log_.Contains("Update check failed: no route"));
  // A clean check clears the problem.
  Serve(200, FileFor("2.0.0"));
  // The same offer is served again, so the cleared problem comes from the successful check and not
  // from a new version.
  EXPECT_EQ(service_->Check({}), std::nullopt);
  EXPECT_EQ(service_->Body().Problem, std::nullopt);
}

TEST_F(UpdateServiceTest, SavedOfferAtStart) {
  struct Case {
    const char* Name;
    std::string Version;
    std::string Channel;
    bool Offered;
    /// White space after the token, which verifies as well but makes the file too large.
    std::size_t Padding = 0;
  };
  // A saved offer survives a start if it verifies for this channel, is newer than 1.2.3 and keeps
  // within the size cap. Otherwise the file is deleted and the state is simply "current".
  const std::vector<Case> cases = {
      {"newer", "1.3.0", "stable", true},
      {"other channel", "1.3.0", "beta", false},
      {"installed", "1.2.3", "stable", false},
      {"newer but above the cap", "1.3.0", "stable", false, UpdateService::MaxUpdateFileBytes},
  };
  for (const auto& c : cases) {
    Make();
    std::filesystem::create_directories(Saved().parent_path());
    {
      std::ofstream out(Saved(), std::ios::binary);
      // The file starts with a UTF-8 byte-order mark, which reading has to accept although the
      // service saves none itself.
      out << "\xEF\xBB\xBF"
          << key_.Token(
                 aislewing::test::PayloadFor(key_, c.Version, std::string(64, 'a'), c.Channel))
          << std::string(c.Padding, ' ');
    }
    // The loop checks as soon as it starts. Holding its answer keeps the state at what the saved
    // file gave.
    transport_->HoldAnswers();
    service_->Start(std::nullopt, [] {}, {});
    EXPECT_EQ(service_->Body().State, c.Offered ? "available" : "current") << c.Name;
    EXPECT_EQ(std::filesystem::exists(Saved()), c.Offered) << c.Name;
    // Released before Stop(), so that a request still waiting in the transport can finish.
    transport_->ReleaseAnswers();
    service_->Stop();
  }
  EXPECT_TRUE(log_.Contains("Aislewing 1.3.0 is out"));
}

TEST_F(UpdateServiceTest, LoopChecksAtOnceThenEverySixHoursOrAfterAnHourOnAProblem) {
  Make();
  transport_->AnswerUrl(FileUrl, FakeHttpTransport::Failure(HttpErrorKind::Network));
  // Atomic because the service may call back from its own thread.
  std::atomic<bool> quit = false;
  service_->Start(std::nullopt, [&] { quit = true; }, {});
  // A sleeper on the manual clock means that the loop has finished its round, so the request count
  // is stable. The same wait follows each advance below.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 1u);
  // A problem: the next check comes after an hour, not at the next 15-second round.
  clock_.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 1u);
  // The new answer must be in place before the clock moves, or the due check would meet the old
  // failure again.
  Serve(404, "");
  clock_.Advance(std::chrono::minutes(60));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 2u);
  EXPECT_EQ(service_->Body().Problem, std::nullopt);
  // A clean check: the next one six hours after it began.
  clock_.Advance(std::chrono::hours(5) + std::chrono::minutes(59));
  // Five hours and 59 minutes after the second check it is not yet due; the one minute added below
  // makes exactly six hours.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 2u);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(transport_->Requests().size(), 3u);
  // Stopped before the flag is read, so the loop can no longer change it. Checking alone must not
  // ask the bridge to quit.
  service_->Stop();
  EXPECT_FALSE(quit);
}

TEST_F(UpdateServiceTest, InstallResultAtStart) {
  struct Case {
    const char* Name;
    std::optional<std::string> Record;
    std::optional<std::int32_t> Code;
    std::optional<std::string> NotInstalled;
    bool Updated;
  };
  // The running version is 1.2.3, so this record's target has been reached and the update counts
  // as done.
  const std::string older =
      R"({"from":"1.0.0","to":"1.2.3","notes":["Faster maps"],"at":"2026-05-01T10:00:00+00:00"})";
  // This target, 1.3.0, is still ahead of the running version, so the update did not arrive and
  // the exit code selects the explanation.
  const std::string newer =
      R"({"from":"1.2.3","to":"1.3.0","notes":null,"at":"2026-05-01T10:00:00+00:00"})";
  // Built through a path so that the expected text has the platform's separator.
  const std::string logPath = (std::filesystem::path("updates") / "install.log").string();
  // The record decides first: without a readable one the code is ignored, and with the target
  // reached even 1602 does not turn the update into a failure.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, 1602, std::nullopt, false},
      {"corrupt record", "{nope", 1602, std::nullopt, false},
      {"reached, code 1602", older, 1602, std::nullopt, true},
      {"not reached, no code", newer, std::nullopt, "The installer didn't finish.", false},
      {"1602", newer, 1602, "The Windows prompt was declined, or the install was cancelled.",
       false},
      {"1618", newer, 1618, "Another installation was running.", false},
      {"1260", newer, 1260, "Windows' settings don't allow this installation.", false},
      {"1625", newer, 1625, "Windows' settings don't allow this installation.", false},
      // A success code that did not bring the new version is no success.
      {"0", newer, 0,
       "The installer stopped with error 0. Details: " + logPath + " in the data folder.", false},
      {"3010", newer, 3010,
       "The installer stopped with error 3010. Details: " + logPath + " in the data folder.",
       false},
      {"other", newer, 5,
       "The installer stopped with error 5. Details: " + logPath + " in the data folder.", false},
  };
  for (const auto& c : cases) {
    Make();
    const auto record = data_.Path() / "updates" / "installing.json";
    std::filesystem::create_directories(record.parent_path());
    // The folder is shared by the rounds, so a record left by an earlier one must not leak into a
    // case without one.
    std::filesystem::remove(record);
    // The temporary stream is closed at the end of the statement, so the record is complete on
    // disk before Start() reads it.
    if (c.Record) std::ofstream(record, std::ios::binary) << *c.Record;
    // Keeps the first check from finishing while the result is being read.
    transport_->HoldAnswers();
    service_->Start(c.Code, [] {}, {});
    const auto body = service_->Body();
    EXPECT_EQ(body.NotInstalled, c.NotInstalled) << c.Name;
    EXPECT_EQ(body.Updated.has_value(), c.Updated) << c.Name;
    if (c.Updated) {
      EXPECT_EQ(*body.Updated,
                (hub::UpdateDone{"1.0.0", "1.2.3",
                                 std::vector<std::optional<std::string>>{"Faster maps"}}));
    }
    // The record goes in every case, even when corrupt, so an outcome is not told again at the
    // next start.
    EXPECT_FALSE(std::filesystem::exists(record)) << c.Name;
    transport_->ReleaseAnswers();
    service_->Stop();
  }
  EXPECT_TRUE(log_.Contains("Updated from 1.0.0 to 1.2.3"));
  EXPECT_TRUE(log_.Contains(
      "Update to 1.3.0 not installed (installer exit code none): The installer didn't finish."));
}

TEST(UpdateConditionsRules, MayDownloadMayInstallAndInterrupts) {
  struct Case {
    bool Connected;
    bool Running;
    // Without a value it is not known whether a flight is loaded.
    std::optional<bool> Loaded;
    bool Plan;
    bool Download;
    // Without a value the question cannot be decided yet, which is different from a no.
    std::optional<bool> Install;
  };
  // In these rows a download is held back when connected with a plan, unless Loaded is known to be
  // false. Installing at start ignores the plan: Loaded true forbids it, false allows it, and an
  // unknown value leaves it open while Running is set.
  const std::vector<Case> cases = {
      {false, false, std::nullopt, true, true, true},
      {false, true, std::nullopt, false, true, std::nullopt},
      {true, true, false, true, true, true},
      {true, true, true, false, true, false},
      {true, true, true, true, false, false},
      {true, true, std::nullopt, false, true, std::nullopt},
      {true, true, std::nullopt, true, false, std::nullopt},
  };
  // The rows have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    FakeConditions conditions;
    conditions.Connected = c.Connected;
    conditions.Running = c.Running;
    conditions.Loaded = c.Loaded;
    conditions.Plan = c.Plan;
    EXPECT_EQ(UpdateService::MayDownload(conditions), c.Download) << "case " << i;
    EXPECT_EQ(UpdateService::MayInstallAtStart(conditions), c.Install) << "case " << i;
  }

  // With nothing to interrupt the result is nullopt, not an empty text. One seat takes the
  // singular, and two reasons are joined into one sentence.
  const std::vector<std::tuple<int, bool, std::optional<std::string>>> interrupts = {
      {0, false, std::nullopt},
      {0, true, "A flight plan is loaded."},
      {1, false, "1 seat is connected."},
      {3, true, "3 seats are connected and a flight plan is loaded."},
  };
  for (const auto& [seats, plan, text] : interrupts) {
    FakeConditions conditions;
    conditions.Seats = seats;
    conditions.Plan = plan;
    EXPECT_EQ(UpdateService::InterruptReasons(conditions), text) << seats << plan;
  }
}

TEST_F(UpdateServiceTest, WaitingAndInterruptsFollowTheFlight) {
  Make();
  std::filesystem::create_directories(data_.Path() / "updates");
  Serve(200, FileFor("1.4.0"));
  ASSERT_EQ(service_->Check({}), std::nullopt);
  // The conditions change after the check, and Body() has to reflect them without another one.
  conditions_.Connected = true;
  conditions_.Plan = true;
  conditions_.Seats = 2;
  auto body = service_->Body();
  // An offer is there, but its download is held back while connected with a plan.
  EXPECT_TRUE(body.Waiting);
  EXPECT_EQ(body.Interrupts, "2 seats are connected and a flight plan is loaded.");
  // Removing the plan is enough to end the waiting; the two seats are still connected.
  conditions_.Plan = false;
  body = service_->Body();
  EXPECT_FALSE(body.Waiting);
  // No update was completed in this test, so dismissing has nothing to clear and must leave
  // Updated empty.
  service_->Dismiss();
  EXPECT_EQ(service_->Body().Updated, std::nullopt);
}

}  // namespace
}  // namespace aislewing::host
