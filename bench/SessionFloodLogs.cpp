// The session flood bench's log scenario: what a flood of a client's requests and connections
// writes to the operator's log. Its figures are in docs/benchmarks.md.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SessionFloodSupport.hpp"

namespace aislewing::bench {

namespace {

/// The sizes of the log folder's files, by name.
std::map<std::string, std::uintmax_t> LogFiles(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& file : fs::directory_iterator(folder)) {
    files[file.path().filename().string()] = file.file_size();
  }
  return files;
}

/// Nine log files of earlier runs, 1 MiB each, named before any run of today: the history the
/// operator keeps.
void WriteEarlierLogs(const fs::path& folder) {
  fs::create_directories(folder);
  const std::string line = "2020-01-01 00:00:00.000 info Aislewing.Bridge: an earlier flight\r\n";
  for (int i = 1; i <= 9; ++i) {
    std::ofstream file(folder / Printed("bridge-20200101-00000%d.log", i), std::ios::binary);
    for (std::size_t written = 0; written < 1024 * 1024; written += line.size()) file << line;
  }
}

/// What the flood's requests were answered, by status ("200", "507", "no answer").
class Answers {
 public:
  void Count(const std::string& status) {
    const std::lock_guard lock(mutex_);
    ++counts_[status];
  }
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [status, count] : counts_) {
      text += Printed("%s%s %llu", text.empty() ? "" : ", ", status.c_str(),
                      static_cast<unsigned long long>(count));
    }
    return text.empty() ? "none" : text;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

/// A keep-alive connection from one address that posts map benchmark reports one after another,
/// connecting again when the bridge closes it.
class ReportPoster {
 public:
  ReportPoster(std::uint16_t port, std::string from, const std::string& body)
      : port_(port),
        from_(std::move(from)),
        request_(
            "POST /api/benchmarks/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body) {}
  ~ReportPoster() { Close(); }
  ReportPoster(const ReportPoster&) = delete;
  ReportPoster& operator=(const ReportPoster&) = delete;

  /// Posts one report: the status it was answered ("no answer" when none came).
  std::string Post() {
    if (fd_ < 0) {
      fd_ = Connect(port_, from_.c_str());
      if (fd_ < 0) return "no connection";
      const timeval wait{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      Close();
      return "no answer";
    }
    std::string answer;
    std::size_t length = 0;
    while ((length = AnswerLength(answer)) == 0) {
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        Close();
        return "no answer";
      }
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string status = StatusLine(answer).substr(9, 3);
    if (answer.find("Connection: close") != std::string::npos || answer.size() != length) Close();
    return status;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::uint16_t port_;
  const std::string from_;
  const std::string request_;
  int fd_ = -1;
};

/// log-flood: a bridge whose log folder holds nine files of earlier flights is flooded for
/// --seconds (600 unless given) by --connections clients at once (8 unless given), as --flood
/// says: `one-address`, reports of 1.5 kB posted at full speed from one LAN host; `300`, the same
/// from 300 LAN addresses; `seats`, seat websockets opened, read and closed at full speed from one
/// LAN host; `seats-300`, the same from 300 LAN addresses in turn. Then the bridge stops (writing
/// what its minute left out) and the bench prints what the log folder grew by, which files from
/// before the flood are still on disk and the summary lines. Goal: the log grows by at most a few
/// MB (5 MB), and every file from before stays.
void LogFlood(const Options& options, std::uint16_t port, const fs::path& dataDir) {
  const std::string flood = options.FloodSet ? options.Flood : "one-address";
  const bool seats = flood == "seats" || flood == "seats-300";
  if (!seats && flood != "one-address" && flood != "300") {
    throw std::invalid_argument("log-flood's --flood is one-address, 300, seats or seats-300");
  }
  const int seconds = options.SecondsSet ? options.Seconds : 600;
  const int clients = options.Connections > 0 ? options.Connections : 8;
  const rlim_t limit = options.LimitSet ? options.Limit : 4096;
  const std::vector<std::string> from = LanAddresses(flood.ends_with("300") ? 300 : 1);
  const fs::path logs = dataDir / "logs";
  WriteEarlierLogs(logs);

  PrintBridge(options, limit);
  std::printf(
      "log-flood: %s for %d s, %d clients at once\n",
      Printed("%s from %zu address%s", seats ? "seats opened and closed" : "reports of 1.5 kB",
              from.size(), from.size() == 1 ? "" : "es")
          .c_str(),
      seconds, clients);
  std::map<std::string, std::uintmax_t> before;
  Answers answers;
  {
    BridgeProcess bridge(options.Bridge, port, dataDir, limit, options.BridgeCpu);
    WaitUntilServing(port);
    before = LogFiles(logs);
    const std::string body = ReportBody(1500);
    std::atomic<std::uint64_t> sent = 0;
    std::vector<std::unique_ptr<ClientThread>> threads;
    for (int t = 0; t < clients; ++t) {
      threads.push_back(std::make_unique<ClientThread>([&, t](std::stop_token stop) {
        if (seats) {
          // Each client opens its seats from the addresses in turn, starting at its own.
          for (std::size_t i = static_cast<std::size_t>(t) % from.size(); !stop.stop_requested();
               i = (i + 1) % from.size()) {
            LanSeat seat = OpenLanSeat(port, from[i], true, "/ws", Door::Loopback);
            if (seat.Fd >= 0) ::close(seat.Fd);
            answers.Count(seat.Status == 0 ? seat.Failure : std::to_string(seat.Status));
            ++sent;
          }
          return;
        }
        // Each client posts from its share of the addresses in turn, a connection kept for each.
        std::vector<std::unique_ptr<ReportPoster>> posters;
        for (std::size_t i = static_cast<std::size_t>(t); i < from.size();
             i += static_cast<std::size_t>(clients)) {
          posters.push_back(std::make_unique<ReportPoster>(port, from[i], body));
        }
        if (posters.empty()) posters.push_back(std::make_unique<ReportPoster>(port, from[0], body));
        for (std::size_t i = 0; !stop.stop_requested(); i = (i + 1) % posters.size()) {
          answers.Count(posters[i]->Post());
          ++sent;
        }
      }));
    }
    const auto start = Clock::now();
    for (int minute = 1; Clock::now() < start + std::chrono::seconds(seconds); ++minute) {
      std::this_thread::sleep_until(
          std::min(start + std::chrono::seconds(seconds), start + minute * 60s));
      std::uintmax_t now = 0;
      for (const auto& [name, size] : LogFiles(logs)) now += size;
      std::printf("  %3.0f s: %llu sent; log folder %.1f MB\n",
                  std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<unsigned long long>(sent.load()), now / 1e6);
    }
    for (auto& thread : threads) thread->Stop();
  }

  const auto after = LogFiles(logs);
  std::uintmax_t grown = 0;
  for (const auto& [name, size] : after) {
    const auto earlier = before.find(name);
    grown += earlier == before.end() ? size : size - earlier->second;
  }
  int kept = 0;
  for (const auto& [name, size] : before) kept += after.contains(name) ? 1 : 0;
  std::printf("answers: %s\n", answers.Text().c_str());
  std::printf("log: %zu files before the flood, %zu after; %.3f MB written\n", before.size(),
              after.size(), grown / 1e6);

  // The summaries the flood left in the log, the last of them in full.
  int summaries = 0;
  std::string last;
  for (const auto& [name, size] : after) {
    if (before.contains(name) && before.at(name) == size) continue;
    std::ifstream file(logs / name, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
      if (line.find("left out of the log in the last minute") == std::string::npos) continue;
      ++summaries;
      last = line;
    }
  }
  std::printf("summary lines: %d%s%s\n", summaries,
              last.empty() ? "" : "; the last: ", last.c_str());
  Goal("the log grows by at most a few MB (5 MB)", grown <= 5'000'000,
       Printed("%.3f MB", grown / 1e6));
  Goal("every log file from before the flood stays", kept == static_cast<int>(before.size()),
       Printed("%d of %zu", kept, before.size()));
}

}  // namespace

ScenarioTable Logs() {
  return {{"log-flood", LogFlood}};
}

}  // namespace aislewing::bench
