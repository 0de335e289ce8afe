#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Text.hpp"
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

using test::FakeHttpTransport;
using test::LoopbackAnswer;
using test::LoopbackFault;
using test::LoopbackRequest;

const std::string FileUrl = "https://updates.test/aislewing/updates/stable.json";

struct FakeConditions final : IUpdateConditions {
  std::atomic<bool> Connected = false;
  std::atomic<bool> Running = false;
  std::optional<bool> Loaded;
  int Seats = 0;
  std::atomic<bool> Plan = false;
  bool SimConnected() const override { return Connected; }
  bool SimRunning() const override { return Running; }
  std::optional<bool> FlightLoaded() const override { return Loaded; }
  int SeatCount() const override { return Seats; }
  bool PlanLoaded() const override { return Plan; }
};

struct RecordingLauncher final : IInstallerLauncher {
  std::vector<std::vector<std::string>> Calls;
  void Launch(const std::vector<std::string>& arguments) override { Calls.push_back(arguments); }
};

std::string Sha256Of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char Hex[] = "0123456789abcdef";
    out.push_back(Hex[digest[i] >> 4]);
    out.push_back(Hex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Serves `bytes` at "/installer", honouring "Range: bytes=N-" with 206 unless told otherwise.
LoopbackAnswer ServeRange(const std::string& bytes, const LoopbackRequest& request) {
  const auto range = request.Headers.Find("Range");
  if (!range) return LoopbackAnswer::Text(200, bytes, "application/octet-stream");
  const std::size_t from = std::stoul(std::string(range->substr(6)));
  if (from >= bytes.size()) return LoopbackAnswer::Text(416, "");
  return LoopbackAnswer::Text(206, bytes.substr(from), "application/octet-stream");
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  static constexpr std::size_t InstallerBytes = 300000;

  test::SigningKey key_;
  test::TempDir data_;
  std::filesystem::path dataDir_ = data_.Path();
  std::shared_ptr<FakeHttpTransport> checks_ = std::make_shared<FakeHttpTransport>();
  HttpClient client_{checks_, "1.2.3"};
  test::LoopbackHttpServer server_;
  FakeConditions conditions_;
  test::ManualClock clock_;
  test::CapturedLog log_;
  std::unique_ptr<UpdateService> service_;
  std::string installer_ = Installer(InstallerBytes, 0);
  std::vector<std::string> ready_;
  int quits_ = 0;

  static std::string Installer(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
  }

  void Make(std::shared_ptr<IHttpTransport> downloads = std::make_shared<CurlHttpTransport>()) {
    UpdateService::Options options{"stable",
                                   FileUrl,
                                   "1.2.3",
                                   dataDir_,
                                   {key_.PublicText()},
                                   std::move(downloads),
                                   std::chrono::milliseconds(200)};
    service_ = std::make_unique<UpdateService>(std::move(options), client_, conditions_, clock_,
                                               log_.MakeLogger());
    service_->DownloadReady.Subscribe([this](const std::string& v) { ready_.push_back(v); });
    std::filesystem::create_directories(Updates());
  }

  // Offers `version` whose installer is `bytes` at the loopback server.
  void Offer(const std::string& version, const std::string& bytes, std::int64_t size = -1) {
    const std::string payload =
        R"({"v":1,"kid":")" + key_.Id() + R"(","product":"aislewing","channel":"stable",)" +
        R"("version":")" + version + R"(","url":")" + server_.Url("/installer") + R"(","size":)" +
        std::to_string(size < 0 ? bytes.size() : size) + R"(,"sha256":")" + Upper(Sha256Of(bytes)) +
        R"(","notes":["Faster maps"]})";
    checks_->AnswerUrl(FileUrl, FakeHttpTransport::Response(
                                    200, R"({"update":")" + key_.Token(payload) + R"("})"));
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
  int calls = 0;
  constexpr std::size_t Some = SIZE_MAX;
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
         bad[5] ^= 1;
         return LoopbackAnswer::Text(200, bad, "application/octet-stream");
       },
       1, std::nullopt, "The download was damaged. Aislewing downloads it again.", std::nullopt},
      {"larger than announced", std::nullopt,
       [](const std::string& b, const LoopbackRequest&) {
         return LoopbackAnswer::Text(200, b + "x", "application/octet-stream");
       },
       1, std::nullopt,
       failed + "The download is larger than the update file says.). It continues later.",
       InstallerBytes + 1},
      {"shorter than announced", std::nullopt,
       [](const std::string& b, const LoopbackRequest&) {
         return LoopbackAnswer::Text(200, b.substr(0, 1000), "application/octet-stream");
       },
       1, std::nullopt, "The download stopped early. It continues later.", 1000},
      {"stalled", std::nullopt, faulty(LoopbackFault::StallMidBody), 1, std::nullopt,
       "The download stalled. It continues later.", Some},
      {"closed mid-body", std::nullopt, faulty(LoopbackFault::CloseMidBody), 1, std::nullopt,
       failed, Some},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    dataDir_ = data_.Path() / std::to_string(i);
    ready_.clear();
    calls = 0;
    Make();
    server_.Handle("/installer", [&, serve = c.Serve](const LoopbackRequest& request) {
      return serve(installer_, request);
    });
    const auto before = server_.Requests().size();
    Offer("1.3.0", installer_);
    if (c.PartBytes) {
      WriteAll(Part(), *c.PartBytes <= InstallerBytes ? installer_.substr(0, *c.PartBytes)
                                                      : installer_ + "x");
    }

    service_->Download({});
    server_.ReleaseStalled();

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size() - before, c.Requests) << c.Name;
    if (c.Requests > 0) {
      const auto range = requests[before].Headers.Find("Range");
      EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, c.FirstRange) << c.Name;
      EXPECT_EQ(requests.back().Headers.Find("User-Agent"), "Aislewing/1.2.3") << c.Name;
      if (c.Requests == 2) {
        EXPECT_FALSE(requests.back().Headers.Contains("Range")) << c.Name;
      }
    }
    const auto body = service_->Body();
    if (c.Problem) {
      EXPECT_TRUE(body.Problem.value_or("").starts_with(*c.Problem))
          << c.Name << body.Problem.value_or("");
    } else {
      EXPECT_EQ(body.Problem, std::nullopt) << c.Name << *body.Problem;
    }
    EXPECT_EQ(body.Downloaded, std::nullopt) << c.Name;
    EXPECT_EQ(body.State, c.Problem ? "available" : "ready") << c.Name;
    EXPECT_EQ(ready_.size(), c.Problem ? 0u : 1u) << c.Name;
    if (!c.Problem) {
      EXPECT_TRUE(ReadAll(Msi()) == installer_) << c.Name;
    }
    std::error_code ec;
    const auto partSize = std::filesystem::file_size(Part(), ec);
    if (c.PartAfter == Some) {
      EXPECT_TRUE(!ec && partSize > 0 && partSize < InstallerBytes) << c.Name;
    } else {
      EXPECT_EQ(ec ? std::nullopt : std::optional<std::size_t>(partSize), c.PartAfter) << c.Name;
    }
    service_.reset();
  }
  EXPECT_TRUE(log_.Contains("Downloading Aislewing 1.3.0 from byte 100,000"));
  EXPECT_TRUE(log_.Contains("Aislewing 1.3.0 is downloaded and ready to install"));
  EXPECT_TRUE(log_.Contains("The download of 1.3.0 didn't match its SHA-256: deleted"));
  EXPECT_TRUE(log_.Contains("Download of 1.3.0 failed: The server answered 404"));
}

}  // namespace
}  // namespace aislewing::host
