// Self-update: checking a 256 MiB installer (UpdateService::VerifyInstaller) against OpenSSL
// SHA-256 over 1 MiB reads, and downloading 256 MiB from a loopback server through the update
// download path against plain libcurl writing to a file. Prints both ratios and the growth in
// resident memory of one update download.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "common/Clock.hpp"
#include "common/HttpClient.hpp"
#include "host/FakeUpdateConditions.hpp"
#include "host/UpdateService.hpp"
#include "host/UpdateSigningKey.hpp"

namespace aislewing {
namespace {

// Runs four benchmarks over one lazily built set of shared fixtures: a scratch folder, a 256 MiB
// file, its digest, a loopback server and a signing key, each a function-local static made on
// first use. Two benchmarks hash the file, two fetch the same bytes from the server, and each pair
// gives one ratio. main builds the fixtures before anything is measured, so neither the timings
// nor the memory figures include that work. The installer size must stay a whole multiple of the
// block size, because both the file and the server's answer are made of whole blocks (256 of
// them).
constexpr std::int64_t InstallerBytes = std::int64_t{256} << 20;
constexpr std::size_t BlockBytes = std::size_t{1} << 20;

// mkdtemp replaces the X's in place, so the pattern has to be a writable string. Later calls
// return the same folder.
std::filesystem::path Folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "aislewing-update-bench-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// One 1 MiB block of varied bytes; the installer is this block repeated.
const std::string& Block() {
  static const std::string block = [] {
    std::string bytes(BlockBytes, '\0');
    // The seed is fixed, so every run gets the same bytes, and it must not be zero: shifts and
    // XORs would keep a zero state at zero forever.
    std::uint32_t state = 2463534242u;
    for (char& c : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    return bytes;
  }();
  return block;
}

std::string OpenSslSha256Hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<unsigned char> buffer(BlockBytes);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  ::close(fd);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xa7 becomes "a7", and the 32-byte digest becomes 64 lower-case
    // characters.
    hex += Digits[digest[i] >> 4];
    hex += Digits[digest[i] & 0x0f];
  }
  return hex;
}

const std::filesystem::path& InstallerFile() {
  static const std::filesystem::path path = [] {
    const auto file = Folder() / "installer.msi";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::int64_t i = 0; i < InstallerBytes / static_cast<std::int64_t>(BlockBytes); ++i) {
      out.write(Block().data(), static_cast<std::streamsize>(Block().size()));
    }
    // Closing before the test flushes the last buffered bytes, so a full disk shows up in the
    // stream state here.
    out.close();
    if (!out) std::abort();
    return file;
  }();
  return path;
}

// The first call also writes the installer through InstallerFile and hashes it, which is why main
// makes it before the benchmarks run.
const std::string& InstallerSha256() {
  static const std::string hex = OpenSslSha256Hex(InstallerFile());
  return hex;
}

// A minimal HTTP/1.1 server on 127.0.0.1: "/update.json" answers the signed update file, any
// other path the 256 MiB installer sent from the one block, so the server adds no memory of its
// own to the figures. One connection at a time, each closed after its answer.
class InstallerServer {
 public:
  InstallerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname below reads
    // it back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known. Connections that arrive before
    // the first accept wait in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~InstallerServer() {
    // The flag is set before the shutdown that wakes a blocked accept, so Serve sees it and leaves
    // its loop. The listener is closed only after the join, so the thread never uses a closed
    // descriptor.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  InstallerServer(const InstallerServer&) = delete;
  InstallerServer& operator=(const InstallerServer&) = delete;

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Takes no lock, and the server thread reads this text while answering. Call it only while no
  // request is under way, as UpdateDownload does before its check.
  void SetUpdateFile(std::string text) { updateFile_ = std::move(text); }

 private:
  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // The blank line that ends the head can be split between two reads, so the whole text so far
      // is searched each time.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // The spaces on both sides match the complete target of a request line such as "GET
      // /update.json HTTP/1.1"; a target with a query string would get the installer.
      const bool updateFile = head.find(" /update.json ") != std::string::npos;
      const std::string length = updateFile ? std::to_string(updateFile_.size())
                                            : std::to_string(InstallerBytes);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " +
                                 std::string(updateFile ? "application/json"
                                                        : "application/octet-stream") +
                                 "\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n";
      bool sent = SendAll(fd, answer.data(), answer.size());
      if (updateFile) {
        sent = sent && SendAll(fd, updateFile_.data(), updateFile_.size());
      } else {
        for (std::int64_t i = 0; sent && i < InstallerBytes / static_cast<std::int64_t>(BlockBytes);
             ++i) {
          sent = SendAll(fd, Block().data(), Block().size());
        }
      }
      ::shutdown(fd, SHUT_WR);
      // Reads until the client closes its side: closing a socket with unread input can reset the
      // connection and lose data still on its way.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::string updateFile_;
  std::thread thread_;
};

InstallerServer& Server() {
  static InstallerServer server;
  return server;
}

// One key for the whole run: the same object signs the payload and supplies the public text the
// service checks it with.
const test::SigningKey& Key() {
  static const test::SigningKey key;
  return key;
}

// Offers 1.3.0 with the installer at the server, then downloads it through the update service,
// which writes the ".part" file, verifies it and renames it.
void UpdateDownload(const std::filesystem::path& dataDir) {
  // Each download starts from an empty data folder, so no earlier installer can be found in its
  // place. This clean-up is part of the timed iteration.
  std::filesystem::remove_all(dataDir);
  std::filesystem::create_directories(dataDir / "updates");
  // Size and digest describe exactly what the server sends for "/installer"; if InstallerBytes or
  // Block changes, both follow.
  const std::string payload =
      R"({"v":1,"kid":")" + Key().Id() +
      R"(","product":"aislewing","channel":"stable","version":"1.3.0","url":")" +
      Server().Url("/installer") + R"(","size":)" + std::to_string(InstallerBytes) +
      R"(,"sha256":")" + InstallerSha256() + R"("})";
  Server().SetUpdateFile(R"({"update":")" + Key().Token(payload) + R"("})");
  test::FakeUpdateConditions conditions;
  SystemClock clock;
  const HttpClient checks(std::make_shared<CurlHttpTransport>(), "1.2.3");
  host::UpdateService service({"stable", Server().Url("/update.json"), "1.2.3", dataDir,
                               {Key().PublicText()}, nullptr, std::chrono::seconds(60)},
                              checks, conditions, clock);
  if (service.Check({})) std::abort();
  service.Download({});
  // The file under its final name is the sign of success; the name carries the version offered in
  // the payload.
  if (!std::filesystem::exists(dataDir / "updates" / "Aislewing-1.3.0-x64.msi")) std::abort();
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
  // libcurl expects the number of bytes handled and fails the transfer on any other count, so a
  // short write reaches the abort in PlainCurlDownload.
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

void PlainCurlDownload(const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  CURL* curl = curl_easy_init();
  const std::string url = Server().Url("/installer");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_easy_cleanup(curl);
  // Closed before the size check, since bytes still in the stdio buffer would be missing from the
  // file size.
  std::fclose(file);
  if (std::filesystem::file_size(path) != static_cast<std::uintmax_t>(InstallerBytes)) {
    std::abort();
  }
}

void BM_VerifyInstaller(benchmark::State& state) {
  for (auto _ : state) {
    if (!host::UpdateService::VerifyInstaller(InstallerFile(), InstallerBytes, InstallerSha256())) {
      state.SkipWithError("installer not verified");
    }
  }
  state.SetBytesProcessed(state.iterations() * InstallerBytes);
}
BENCHMARK(BM_VerifyInstaller)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSslSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslSha256Hex(InstallerFile()));
  state.SetBytesProcessed(state.iterations() * InstallerBytes);
}
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateDownload(benchmark::State& state) {
  for (auto _ : state) UpdateDownload(Folder() / "data");
  state.SetBytesProcessed(state.iterations() * InstallerBytes);
}
// Wall time, because a download mostly waits on sockets and disk and the server works on another
// thread. Both download benchmarks use the same fixed three iterations.
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainCurlDownload(benchmark::State& state) {
  for (auto _ : state) PlainCurlDownload(Folder() / "plain.msi");
  state.SetBytesProcessed(state.iterations() * InstallerBytes);
}
BENCHMARK(BM_PlainCurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A line of /proc/self/status in KiB.
long StatusKiB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The name includes its colon, and the extra character skipped is the tab after it. stol
    // passes over the padding and stops at the unit: "VmRSS:", a tab and "  20480 kB" give 20480.
    if (line.starts_with(name)) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace
}  // namespace aislewing

int main(int argc, char** argv) {
  using namespace aislewing;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Everything shared is made first, so the memory figure is the download's own.
  InstallerSha256();
  // Made after the block, which InstallerSha256 has already built. Statics are destroyed in
  // reverse order, so the server thread is joined while the block it sends still exists.
  Server();
  Key();
  // A warm-up: one-time allocations of the download path happen here, and the second download is
  // the one measured.
  UpdateDownload(Folder() / "data");
  const long before = StatusKiB("VmRSS:");
  UpdateDownload(Folder() / "data");
  const long after = StatusKiB("VmRSS:");
  // The high-water mark covers the whole process life, warm-up included, so it only gives an upper
  // bound for the measured download.
  const long peakAfter = StatusKiB("VmHWM:");

  benchmark::Initialize(&argc, argv);
  bench::ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("VerifyInstaller / OpenSSL SHA-256 (goal <= 1.1): %.3f\n",
              reporter.Ratio("BM_VerifyInstaller", "BM_OpenSslSha256"));
  std::printf("Update download / plain libcurl (goal <= 1.2): %.3f\n",
              reporter.Ratio("BM_UpdateDownload", "BM_PlainCurlDownload"));
  // The counters are in KiB: 20480 before and a peak of 22528 print as 2.00 MiB. The max keeps the
  // peak growth from going below zero.
  std::printf("Resident memory growth of one 256 MiB update download (goal < 16 MiB): %.2f MiB "
              "(peak growth at most %.2f MiB)\n",
              static_cast<double>(after - before) / 1024.0,
              static_cast<double>(std::max(peakAfter, before) - before) / 1024.0);
  std::filesystem::remove_all(Folder());
  curl_global_cleanup();
  return 0;
}
