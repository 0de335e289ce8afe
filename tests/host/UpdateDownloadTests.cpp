/*
 * Drives UpdateService from a signed offer through download, verification and installation, and
 * checks the files, log lines and Body it leaves behind. A test calls Make for a service, then
 * Offer to publish and check an update, then Download, InstallNow or Start. Update checks go
 * through a fake transport, while installers come from a loopback server over real HTTP or from a
 * scripted transport. The back-off, the pause and the wait for the simulator run on a manual
 * clock; the stall limit runs in real time. A second Make on the same data folder plays a restart
 * of the bridge, which finds the offer and installer saved before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Sha256.hpp"
#include "common/Text.hpp"
#include "host/FakeUpdateConditions.hpp"
#include "host/PendingInstall.hpp"
#include "host/UpdateService.hpp"
#include "host/UpdateSigningKey.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeHttpTransport.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using aislewing::test::FakeHttpTransport;
using aislewing::test::LoopbackAnswer;
using aislewing::test::LoopbackFault;
using aislewing::test::LoopbackRequest;

const std::string FeedUrl = "https://updates.test/aislewing/updates/stable.json";

using FakeConditions = aislewing::test::FakeUpdateConditions;

using aislewing::test::RecordingLauncher;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ReadDownloadedFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Serves `bytes` at "/installer", honouring "Range: bytes=N-" with 206 unless told otherwise.
LoopbackAnswer ServeRange(const std::string& bytes, const LoopbackRequest& request) {
  // substr(6) skips "bytes=" and stoul stops at the dash, so "bytes=100000-" gives 100000 and the
  // answer holds the remaining 200,000 bytes of a 300,000-byte installer. A start at or past the
  // end gets 416, as there is nothing left to send.
  const auto range = request.Headers.Find("Range");
  if (!range) return LoopbackAnswer::Text(200, bytes, "application/octet-stream");
  const std::size_t from = std::stoul(std::string(range->substr(6)));
  if (from >= bytes.size()) return LoopbackAnswer::Text(416, "");
  return LoopbackAnswer::Text(206, bytes.substr(from), "application/octet-stream");
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  static constexpr std::size_t InstallerBytes = 300000;

  aislewing::test::SigningKey key_;
  aislewing::test::TempDir data_;
  // Read by Make and by the path helpers below, so a test that changes it must do so before Make.
  // The case table gives each case its own subfolder, which keeps part files and saved offers
  // apart.
  std::filesystem::path dataDir_ = data_.Path();
  std::shared_ptr<FakeHttpTransport> checks_ = std::make_shared<FakeHttpTransport>();
  HttpClient client_{checks_, "1.2.3"};
  aislewing::test::LoopbackHttpServer server_;
  FakeConditions conditions_;
  aislewing::test::ManualClock clock_;
  aislewing::test::CapturedLog log_;
  // Declared after the client, conditions, clock and log it is built with, so it is destroyed
  // before them.
  std::unique_ptr<UpdateService> service_;
  std::string installer_ = Installer(InstallerBytes, 0);
  std::vector<std::string> ready_;
  int quits_ = 0;

  // The pattern repeats after 251 bytes, and neither 65,536 nor 100,000 is a multiple of that.
  // Bytes joined at a wrong offset therefore differ from the original: byte 0 is 0 but byte
  // 100,000 is 150. Two seeds from 0 to 250 differ in every byte at equal size, so a file can be
  // swapped without its length giving it away.
  static std::string Installer(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
  }

  // A long stall limit guards against a hung test; the stall case sets its own.
  void Make(std::shared_ptr<IHttpTransport> downloads = std::make_shared<CurlHttpTransport>(),
            std::chrono::milliseconds stallLimit = std::chrono::milliseconds(30000)) {
    // The running version is 1.2.3 in every service made here, also after an "installation", and
    // the test's own public key is what lets offers signed with key_ verify.
    UpdateService::Options options{
        "stable",  FeedUrl, "1.2.3", dataDir_, {key_.PublicText()}, std::move(downloads),
        stallLimit};
    service_ = std::make_unique<UpdateService>(std::move(options), client_, conditions_, clock_,
                                               log_.MakeLogger());
    // Records each version announced as ready. The list belongs to the fixture, so it carries over
    // from one Make to the next unless a test clears it.
    service_->DownloadReady.Subscribe([this](const std::string& v) { ready_.push_back(v); });
    std::filesystem::create_directories(Updates());
  }

  // Starts the service as the host does (the loop waits on the clock; the file check is held).
  void Start(std::optional<std::int32_t> code = std::nullopt) {
    // Holding the answers stops the service's loop at its update check, a point that a test can
    // wait for with WaitForHeld. Call Offer before this, as its own Check needs an answer from the
    // same transport.
    checks_->HoldAnswers();
    service_->Start(code, [this] { ++quits_; }, {});
  }

  // Offers `version` whose installer is `bytes` at the loopback server.
  void Offer(const std::string& version, const std::string& bytes, std::int64_t size = -1) {
    // Size and digest describe `bytes`, not what the server later sends, so a test can announce
    // one file and deliver another. A negative size stands for the length of `bytes`. The digest
    // goes out in upper-case hex, and the downloads that end as "ready" need it accepted in that
    // form.
    const std::string payload =
        R"({"v":1,"kid":")" + key_.Id() + R"(","product":"aislewing","channel":"stable",)" +
        R"("version":")" + version + R"(","url":")" + server_.Url("/installer") + R"(","size":)" +
        std::to_string(size < 0 ? bytes.size() : size) + R"(,"sha256":")" +
        Upper(Sha256::Hex(bytes)) + R"(","notes":["Faster maps"]})";
    checks_->AnswerUrl(FeedUrl, FakeHttpTransport::Response(
                                    200, R"({"update":")" + key_.Token(payload) + R"("})"));
    // A failed ASSERT returns from this helper but not from the test that called it.
    ASSERT_EQ(service_->Check({}), std::nullopt);
  }

  std::filesystem::path Updates() const { return dataDir_ / "updates"; }
  std::filesystem::path Msi(const std::string& version = "1.3.0") const {
    return Updates() / ("Aislewing-" + version + "-x64.msi");
  }
  std::filesystem::path Part(const std::string& version = "1.3.0") const {
    return Updates() / ("Aislewing-" + version + "-x64.msi.part");
  }
};

// Runs one download per row, each with a new service and data folder, against a server that
// behaves as the row says. A row without a Problem must end as "ready" with the exact installer on
// disk; a row with one must end as "available", so that the download can be tried again.
TEST_F(UpdateDownloadTest, DownloadsResumesAndRecoversAsTheServerAnswers) {
  const std::string failed = "The download failed (";
  struct Case {
    const char* Name;
    std::optional<std::size_t> PartBytes;  // of the installer, or 1 more than it
    std::function<LoopbackAnswer(const std::string&, const LoopbackRequest&)> Serve;
    std::size_t Requests;
    std::optional<std::string> FirstRange;
    std::optional<std::string> Problem;
    std::optional<std::size_t> PartAfter;  // none: no part file left; Some: a part of it
  };
  const auto whole = [](const std::string& b, const LoopbackRequest&) {
    return LoopbackAnswer::Text(200, b, "application/octet-stream");
  };
  const auto faulty = [](LoopbackFault fault) {
    return [fault](const std::string& b, const LoopbackRequest&) {
      auto answer = LoopbackAnswer::Text(200, b, "application/octet-stream");
      answer.Fault = fault;
      return answer;
    };
  };
  // Each hop of a plain-http download must itself be https or an exact loopback host.
  const std::string port = std::to_string(server_.Port());
  // The Host header tells the hops apart. The first request carries another host and gets the 302;
  // the one that follows to "localhost:" gets the file, which makes two requests. The look-alike
  // starts with "127.0.0.1.", so it would be redirected again if it were followed, and the request
  // count would exceed 1.
  const auto redirectTo = [](std::string location) {
    return [location](const std::string& b, const LoopbackRequest& r) {
      if (r.Headers.Find("Host").value_or("").starts_with("localhost:")) return ServeRange(b, r);
      auto answer = LoopbackAnswer::Text(302, "");
      answer.Headers.Add("Location", location);
      return answer;
    };
  };
  // Names under "localhost" never leave the machine, should the rule ever let one through.
  const std::string lookAlike = "http://127.0.0.1.localhost:" + port + "/installer";
  int calls = 0;
  // No real file reaches this size, so it can mark a part whose exact length depends on how much
  // arrived before the connection stalled or closed. Any length from 1 to 299,999 passes.
  constexpr std::size_t Some = SIZE_MAX;
  // The first rows cover what an existing part leads to. One of full length needs no request, only
  // the check of its digest; one that is a byte too long is dropped and fetched from byte 0
  // without a Range; a shorter one is resumed. A server that ignores the range and sends 200 must
  // have its body replace the part, since appending would give 400,000 bytes.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, ServeRange, 1, std::nullopt, std::nullopt, std::nullopt},
      {"part as long as the file", InstallerBytes, ServeRange, 0, std::nullopt, std::nullopt,
       std::nullopt},
      {"part longer than the file", InstallerBytes + 1, ServeRange, 1, std::nullopt, std::nullopt,
       std::nullopt},
      {"resumed with a range", 100000, ServeRange, 1, "bytes=100000-", std::nullopt, std::nullopt},
      {"range ignored", 100000, whole, 1, "bytes=100000-", std::nullopt, std::nullopt},
      {"416 once, then from byte 0", 100000,
       [&calls](const std::string& b, const LoopbackRequest& r) {
         // The second request has no Range, so ServeRange answers it with 200 and the whole file.
         // The counter is set back to 0 before each case.
         return ++calls == 1 ? LoopbackAnswer::Text(416, "") : ServeRange(b, r);
       },
       2, "bytes=100000-", std::nullopt, std::nullopt},
      {"416 again after the restart", 100000,
       [](const std::string&, const LoopbackRequest&) { return LoopbackAnswer::Text(416, ""); }, 2,
       "bytes=100000-",
       failed + "The server answered 416 (Range Not Satisfiable)). It continues later.",
       std::nullopt},
      {"not found", std::nullopt,
       [](const std::string&, const LoopbackRequest&) { return LoopbackAnswer::Text(404, ""); }, 1,
       std::nullopt, failed + "The server answered 404). It continues later.", std::nullopt},
      {"damaged", std::nullopt,
       [](const std::string& b, const LoopbackRequest&) {
         std::string bad = b;
         // Flips one bit, 155 to 154, and keeps the length, so the digest is the one thing that
         // can reveal the damage.
         bad[5] ^= 1;
         return LoopbackAnswer::Text(200, bad, "application/octet-stream");
       },
       1, std::nullopt, "The download was damaged. Aislewing downloads it again.", std::nullopt},
      {"larger than announced", std::nullopt,
       [](const std::string& b, const LoopbackRequest&) {
         // One byte too many is refused, yet the part of 300,001 bytes stays on disk. The row
         // "part longer than the file" starts from just such a part and shows that the next
         // download recovers from it.
         return LoopbackAnswer::Text(200, b + "x", "application/octet-stream");
       },
       1, std::nullopt,
       failed + "The download is larger than the update file says.). It continues later.",
       InstallerBytes + 1},
      {"shorter than announced", std::nullopt,
       [](const std::string& b, const LoopbackRequest&) {
         // An early end without an error keeps its 1,000 bytes for a later resume, unlike a
         // damaged file, which is deleted.
         return LoopbackAnswer::Text(200, b.substr(0, 1000), "application/octet-stream");
       },
       1, std::nullopt, "The download stopped early. It continues later.", 1000},
      {"stalled", std::nullopt, faulty(LoopbackFault::StallMidBody), 1, std::nullopt,
       "The download stalled. It continues later.", Some},
      {"closed mid-body", std::nullopt, faulty(LoopbackFault::CloseMidBody), 1, std::nullopt,
       failed, Some},
      {"redirected to localhost", std::nullopt,
       redirectTo("http://localhost:" + port + "/installer"), 2, std::nullopt, std::nullopt,
       std::nullopt},
      {"redirected to a look-alike of a loopback host", std::nullopt, redirectTo(lookAlike), 1,
       std::nullopt, failed + "redirect refused: " + lookAlike + "). It continues later.",
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Must come before Make and Part(), which both build their paths from it.
    dataDir_ = data_.Path() / std::to_string(i);
    ready_.clear();
    calls = 0;
    // The stall limit runs in real time from the request's start: long enough that a slow core
    // delivers the first half well within it, so that what stalls is the body, after its bytes.
    const bool stall = c.Name == std::string("stalled");
    Make(std::make_shared<CurlHttpTransport>(), std::chrono::milliseconds(stall ? 2000 : 30000));
    server_.Handle("/installer", [&, serve = c.Serve](const LoopbackRequest& request) {
      return serve(installer_, request);
    });
    // The server is shared by all the cases and its request list keeps growing, so this case's
    // requests start at this index.
    const auto before = server_.Requests().size();
    Offer("1.3.0", installer_);
    // The part is written after Make, which creates the updates folder, and before Download, which
    // looks for it. PartBytes of InstallerBytes + 1 adds an "x" to the whole installer.
    if (c.PartBytes) {
      WriteAll(Part(), *c.PartBytes <= InstallerBytes ? installer_.substr(0, *c.PartBytes)
                                                      : installer_ + "x");
    }

    service_->Download({});
    server_.ReleaseStalled();

    const auto requests = server_.Requests();
    // Fatal on purpose: the checks below index the list at `before`, which must exist.
    ASSERT_EQ(requests.size() - before, c.Requests) << c.Name;
    if (c.Requests > 0) {
      const auto range = requests[before].Headers.Find("Range");
      EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, c.FirstRange) << c.Name;
      EXPECT_EQ(requests.back().Headers.Find("User-Agent"), "Aislewing/1.2.3") << c.Name;
      // A second request comes after a 416 or a redirect, and in both rows it must ask for the
      // whole file.
      if (c.Requests == 2) {
        EXPECT_FALSE(requests.back().Headers.Contains("Range")) << c.Name;
      }
    }
    const auto body = service_->Body();
    if (c.Problem) {
      // Compares the beginning alone, because the row "closed mid-body" leaves out the transport's
      // own wording, which follows the bracket.
      EXPECT_TRUE(body.Problem.value_or("").starts_with(*c.Problem))
          << c.Name << body.Problem.value_or("");
    } else {
      // The message after << is evaluated only when the check fails, and then Problem holds a
      // value, so the dereference is valid.
      EXPECT_EQ(body.Problem, std::nullopt) << c.Name << *body.Problem;
    }
    EXPECT_EQ(body.Downloaded, std::nullopt) << c.Name;
    EXPECT_EQ(body.State, c.Problem ? "available" : "ready") << c.Name;
    EXPECT_EQ(ready_.size(), c.Problem ? 0u : 1u) << c.Name;
    if (!c.Problem) {
      // Compared with == inside EXPECT_TRUE so that a mismatch does not print two 300,000-byte
      // strings.
      EXPECT_TRUE(ReadDownloadedFile(Msi()) == installer_) << c.Name;
    }
    std::error_code ec;
    // With the error_code overload a missing part is reported in ec and does not throw; it counts
    // as "no part left" below.
    const auto partSize = std::filesystem::file_size(Part(), ec);
    if (c.PartAfter == Some) {
      EXPECT_TRUE(!ec && partSize > 0 && partSize < InstallerBytes) << c.Name;
    } else {
      EXPECT_EQ(ec ? std::nullopt : std::optional<std::size_t>(partSize), c.PartAfter) << c.Name;
    }
    // Ends this case's service before the next case moves the data folder.
    service_.reset();
  }
  EXPECT_TRUE(log_.Contains("Downloading Aislewing 1.3.0 from byte 100,000"));
  EXPECT_TRUE(log_.Contains("Aislewing 1.3.0 is downloaded and ready to install"));
  EXPECT_TRUE(log_.Contains("The download of 1.3.0 didn't match its SHA-256: deleted"));
  EXPECT_TRUE(log_.Contains("Download of 1.3.0 failed: The server answered 404"));
}

// Lets the service's own loop do the downloads, with an installer that fails its digest each time.
// The wait doubles from 1 minute to 128; the next would be 256 and is held at 240, the "4 hours"
// that the last two steps expect.
TEST_F(UpdateDownloadTest, DownloadsThatFailBackOffDoublingUpToTheCapUntilAnotherOffer) {
  auto downloads = std::make_shared<FakeHttpTransport>();
  std::string damaged = installer_;
  damaged[7] ^= 1;
  downloads->AnswerUrl(server_.Url("/installer"), FakeHttpTransport::Response(200, damaged));
  Make(downloads);
  Offer("1.3.0", installer_);
  const std::string problem = "The download was damaged. Aislewing downloads it again.";
  // Calls the service directly and not the fixture's Start, which would hold the answers to update
  // checks.
  service_->Start(std::nullopt, [this] { ++quits_; }, {});
  // Once the loop sleeps on the clock its round is over, so the request count and Body no longer
  // change until the clock is advanced.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(downloads->Requests().size(), 1u);
  EXPECT_EQ(service_->Body().Problem, problem + " Next try in 1 minute.");

  // Each wait, then the wording after the download that ends it.
  const std::vector<std::pair<std::chrono::minutes, std::string>> steps = {
      {std::chrono::minutes(1), "2 minutes"},
      {std::chrono::minutes(2), "4 minutes"},
      {std::chrono::minutes(4), "8 minutes"},
      {std::chrono::minutes(8), "16 minutes"},
      {std::chrono::minutes(16), "32 minutes"},
      {std::chrono::minutes(32), "1 hour 4 minutes"},
      {std::chrono::minutes(64), "2 hours 8 minutes"},
      {std::chrono::minutes(128), "4 hours"},
      {std::chrono::minutes(240), "4 hours"},
  };
  std::size_t downloaded = 1;
  for (const auto& [wait, next] : steps) {
    // Stops one loop round short of the wait, where no download may have happened yet, and then
    // adds that round. For the 4-minute step both checks together pin the retry to the round that
    // ends at 4 minutes.
    clock_.Advance(wait - UpdateService::LoopInterval);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(downloads->Requests().size(), downloaded) << "too early after " << wait.count();
    clock_.Advance(UpdateService::LoopInterval);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(downloads->Requests().size(), ++downloaded) << "after " << wait.count();
    EXPECT_EQ(service_->Body().Problem, problem + " Next try in " + next + ".");
    EXPECT_EQ(service_->Body().State, "available");
  }
  const auto messages = log_.Messages();
  // One deletion is logged per download: the first one and the nine steps make 10.
  EXPECT_EQ(static_cast<std::size_t>(
                std::count(messages.begin(), messages.end(),
                           "The download of 1.3.0 didn't match its SHA-256: deleted")),
            downloaded);

  // Another offer is downloaded at the next round, and backs off from the start again.
  Offer("1.4.0", installer_);
  clock_.Advance(UpdateService::LoopInterval);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(downloads->Requests().size(), ++downloaded);
  EXPECT_EQ(service_->Body().Problem, problem + " Next try in 1 minute.");
  service_->Stop();
}

// Hands the installer over in 65,536-byte pieces, one second of the test's clock apart.
class SteppingTransport final : public IHttpTransport {
 public:
  SteppingTransport(aislewing::test::ManualClock& clock, std::string bytes)
      : clock_(clock), bytes_(std::move(bytes)) {}
  // Downloads must come through Stream; one that asked for a buffered answer would get this error.
  HttpResult Send(const HttpRequest&, std::stop_token) override {
    return HttpError{HttpErrorKind::Network, "streams only"};
  }
  HttpResult Stream(const HttpRequest& request, IHttpBodySink& sink, std::stop_token) override {
    const auto range = request.Headers.Find("Range");
    Ranges.emplace_back(range.value_or(""));
    // Without a Range the transfer starts at byte 0 with status 200, otherwise at the requested
    // byte with 206, so a resumed download receives just the missing bytes.
    const std::size_t from = range ? std::stoul(std::string(range->substr(6))) : 0;
    HttpResponse head;
    head.Status = from > 0 ? 206 : 200;
    // Returned when the sink declines the head or a chunk. The pause test relies on the service
    // not showing this as a Problem, since the service itself ended the transfer.
    const HttpError refused{HttpErrorKind::Cancelled, "The receiver stopped the transfer"};
    if (!sink.OnHead(head)) return refused;
    for (std::size_t at = from; at < bytes_.size(); at += 65536) {
      // The clock moves before the chunk is handed over, so the service sees time pass during a
      // transfer without any real waiting.
      clock_.Advance(std::chrono::seconds(1));
      if (!sink.OnChunk(std::string_view(bytes_).substr(at, 65536))) return refused;
    }
    return head;
  }
  // The Range of each Stream call in order, empty for a request that had none.
  std::vector<std::string> Ranges;

 private:
  aislewing::test::ManualClock& clock_;
  std::string bytes_;
};

// The flight is set before the download begins, and the first 65,536-byte piece is still kept. The
// pause leaves that part in place, with Waiting set and no Problem, and the later request
// continues from it.
TEST_F(UpdateDownloadTest, AFlightPausesTheDownloadUnlessInstallNowAsksForIt) {
  auto stepping = std::make_shared<SteppingTransport>(clock_, installer_);
  Make(stepping);
  Offer("1.3.0", installer_);
  conditions_.Connected = true;
  conditions_.Plan = true;

  service_->Download({});
  EXPECT_TRUE(log_.Contains("Download paused at byte 65,536: a flight is under way"));
  EXPECT_EQ(std::filesystem::file_size(Part()), 65536u);
  auto body = service_->Body();
  EXPECT_EQ(body.State, "available");
  EXPECT_TRUE(body.Waiting);
  EXPECT_EQ(body.Problem, std::nullopt);

  // Install now runs the download through the flight, then begins the installation.
  EXPECT_EQ(service_->InstallNow(), std::nullopt);
  // The second entry proves that InstallNow resumed from the paused part, and that the download
  // had finished by the time it returned.
  EXPECT_EQ(stepping->Ranges, (std::vector<std::string>{"", "bytes=65536-"}));
  EXPECT_EQ(quits_, 0);  // no quit action yet: the service was not started
  body = service_->Body();
  EXPECT_EQ(body.State, "installing");
  EXPECT_EQ(ready_, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(service_->InstallNow(), std::nullopt);  // once begun, nothing more happens
  EXPECT_TRUE(service_->PendingInstall().has_value());
}

// The server stalls halfway through the body, which leaves the first download running for as long
// as the test needs to publish another offer.
TEST_F(UpdateDownloadTest, ANewerOfferEndsTheRunningDownloadQuietly) {
  Make();
  server_.Handle("/installer", [this](const LoopbackRequest&) {
    auto answer = LoopbackAnswer::Text(200, installer_, "application/octet-stream");
    answer.Fault = LoopbackFault::StallMidBody;
    return answer;
  });
  Offer("1.3.0", installer_);
  // Download blocks until the transfer ends, so it needs its own thread. Waiting for the stall
  // ensures that the transfer is under way when the state is read and the new offer arrives.
  std::thread download([this] { service_->Download({}); });
  ASSERT_TRUE(server_.WaitForStalled(1));
  EXPECT_EQ(service_->Body().State, "downloading");

  Offer("1.4.0", Installer(1000, 1));
  download.join();
  // Released after the join, so that what ended the first download is the new offer and not the
  // server.
  server_.ReleaseStalled();

  const auto body = service_->Body();
  EXPECT_EQ(body.State, "available");
  EXPECT_EQ(body.Next, "1.4.0");
  EXPECT_EQ(body.Problem, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(Part("1.3.0")));
}

// Follows one update through refusal at start, a changed installer, the install record, the launch
// and the next start. The steps build on each other: the deleted installer is what makes the
// second InstallNow download again.
TEST_F(UpdateDownloadTest, InstallWritesTheRecordAndStartsACheckedCopyOfTheInstaller) {
  server_.Handle("/installer", [this](const LoopbackRequest& request) {
    return ServeRange(installer_, request);
  });
  Make();
  Offer("1.3.0", installer_);
  service_->Download({});
  ASSERT_EQ(service_->Body().State, "ready");
  // Started with a flight loaded: no installation at start.
  conditions_.Connected = true;
  conditions_.Loaded = true;
  Start();
  // The decision about installing at start comes before the update check. Once the check is held,
  // the log line below must already be there.
  ASSERT_TRUE(checks_->WaitForHeld(1));
  EXPECT_TRUE(log_.Contains("Not installing the update at this start: MSFS has a flight loaded"));

  // Changed on disk after the download: deleted, offered again for download.
  WriteAll(Msi(), Installer(InstallerBytes, 9));
  const std::string changed =
      "The downloaded update was changed or damaged. Aislewing downloads it again.";
  // The replacement has the announced size, so the digest is checked again at install time and not
  // just after the download.
  EXPECT_EQ(service_->InstallNow(), changed);
  EXPECT_EQ(service_->Body().State, "available");
  EXPECT_FALSE(std::filesystem::exists(Msi()));
  EXPECT_EQ(quits_, 0);

  // The installer was deleted above, so this call downloads it once more and then installs it,
  // even with a flight loaded.
  EXPECT_EQ(service_->InstallNow(), std::nullopt);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(service_->Body().State, "installing");
  // Written before the bridge quits, so that the next start can tell which update was attempted.
  // The time is the manual clock's, which nothing in this test advances.
  EXPECT_EQ(
      ReadDownloadedFile(Updates() / "installing.json"),
      R"({"from":"1.2.3","to":"1.3.0","notes":["Faster maps"],"at":"2024-06-01T12:00:00+00:00"})");
  EXPECT_TRUE(
      log_.Contains("Installing Aislewing 1.3.0: the bridge quits and the installer starts"));
  const auto pending = service_->PendingInstall();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->Installer, Msi());
  EXPECT_EQ(pending->Log, Updates() / "install.log");

  RecordingLauncher launcher;
  // Without the path of the bridge there is nothing to hand over for the restart, so Start throws
  // and launches nothing.
  EXPECT_THROW(pending->Start(launcher, std::nullopt, {}, {}), std::logic_error);
  const std::filesystem::path bridge = "/opt/aislewing app/aislewing";
  // Altered between the install's check and the launch: the copy does not match.
  WriteAll(Msi(), Installer(InstallerBytes, 9));
  // Start verifies the copy it is about to run, not the earlier result. On a mismatch it deletes
  // the download and calls no launcher, which is why the installer is written back before the next
  // attempt.
  EXPECT_THROW(pending->Start(launcher, bridge, {}, {}), InstallerChangedError);
  EXPECT_TRUE(launcher.Calls.empty());
  EXPECT_FALSE(std::filesystem::exists(Msi()));

  WriteAll(Msi(), installer_);
  // No start folder given: the bridge's own. Its arguments follow, without the earlier result.
  pending->Start(launcher, bridge, {"--DataDir", "/srv/aislewing data", "--UpdateResult", "7"}, {});
  ASSERT_EQ(launcher.Calls.size(), 1u);
  const auto& call = launcher.Calls[0];
  // The copy, the log, the bridge and the start folder, then the two arguments that remain;
  // "--UpdateResult" and its "7" are gone.
  ASSERT_EQ(call.size(), 6u);
  const std::filesystem::path copy = call[0];
  EXPECT_EQ(copy.filename(), Msi().filename());
  EXPECT_EQ(copy.parent_path().parent_path(), Updates());
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("install-"));
  // Tested for equality, so the new folder must grant full access to its owner and no permission
  // to group or others.
  EXPECT_EQ(std::filesystem::status(copy.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(ReadDownloadedFile(copy) == installer_);
  EXPECT_EQ(call[1], (Updates() / "install.log").string());
  EXPECT_EQ(call[2], bridge.string());
  EXPECT_EQ(call[3], "/opt/aislewing app");
  EXPECT_EQ(call[4], "--DataDir");
  EXPECT_EQ(call[5], "/srv/aislewing data");

  // The next start: the copy's folder goes, the record says the update did not take effect.
  service_->Stop();
  checks_->ReleaseAnswers();
  Make();
  Start(std::nullopt);
  // Checked right after Start, without waiting for the loop, so the leftover folder must be gone
  // before Start returns.
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
  // The service still runs as 1.2.3 while the record names 1.3.0, and no result code was passed to
  // Start, which together give this text.
  EXPECT_EQ(service_->Body().NotInstalled, "The installer didn't finish.");
  EXPECT_EQ(service_->Body().State, "ready");  // the saved offer and its installer still verify
  checks_->ReleaseAnswers();
  service_->Stop();
}

// Three services share one data folder: the first downloads, the second cannot learn whether a
// flight is loaded and gives up, the third finds no simulator running and installs.
TEST_F(UpdateDownloadTest, AtStartAReadyUpdateInstallsOnceTheSimulatorSaysNoFlightIsLoaded) {
  server_.Handle("/installer", [this](const LoopbackRequest& request) {
    return ServeRange(installer_, request);
  });
  Make();
  Offer("1.3.0", installer_);
  service_->Download({});
  ASSERT_EQ(service_->Body().State, "ready");

  // The simulator runs but is not connected: no answer within 15 s.
  conditions_.Running = true;
  Make();
  Start();
  // Advances one second at a time and waits for the sleeper before each step, so that the loop
  // gets to run at every second and no advance happens while it is not waiting.
  for (int second = 0; second < 15; ++second) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(checks_->WaitForHeld(1));  // gave up waiting, went on to the update check
  EXPECT_TRUE(log_.Contains(
      "Not installing the update at this start: MSFS didn't say whether a flight is loaded"));
  EXPECT_EQ(quits_, 0);
  checks_->ReleaseAnswers();
  service_->Stop();

  // With no simulator running there can be no flight loaded, so the update saved by the first
  // service installs at this start and the quit action runs once.
  conditions_.Running = false;
  Make();
  Start();
  service_->Stop();
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(service_->Body().State, "installing");
  checks_->ReleaseAnswers();
}

TEST(PendingInstallRestart, ArgumentsLoseEveryEarlierUpdateResultAndNothingElse) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Kept;
  };
  // The key is matched as a whole and in any case, after "--", "/" or no prefix, with its value
  // behind "=" or in the next word. In the third row this removes four forms and leaves "x", while
  // "--UpdateResultX" is another key and stays. In the fifth row "--DataDir" is the value of
  // "--UpdateResult" and goes with it, which leaves "x" as a plain word.
  const std::vector<Case> cases = {
      {{"--DataDir", "/d", "--Updates:Channel", "beta"},
       {"--DataDir", "/d", "--Updates:Channel", "beta"}},
      {{"--UpdateResult", "3", "--DataDir", "/d"}, {"--DataDir", "/d"}},
      {{"--updateresult=3", "/UPDATERESULT", "4", "UpdateResult=5", "/UpdateResult=6", "x"}, {"x"}},
      // A switch takes the next word as its value, even one that looks like a switch.
      {{"--DataDir", "--UpdateResult", "7"}, {"--DataDir", "--UpdateResult", "7"}},
      {{"--UpdateResult", "--DataDir", "x", "/d"}, {"x"}},
      // Words the configuration skips stay; a last switch without a value goes.
      {{"-v", "--UpdateResultX", "1", "word", "--Verbose"}, {"-v", "--UpdateResultX", "1", "word"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingInstall::RestartArguments(c.Args), c.Kept) << ::testing::PrintToString(c.Args);
  }
}

}  // namespace
}  // namespace aislewing::host
