/*
 * Exercises a report appender that wraps a posted JSON body with the time and sender and adds it
 * as one line to a file under a data folder. The tests go through a fixture whose helpers build a
 * request and pass it on with a fixed folder, file name and label, then compare the returned
 * status with what is on disk. They cover the line format, the body size limit, the file's cap
 * with its log messages, and appends from several threads.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "host/ReportAppender.hpp"
#include "support/CapturingSink.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using aislewing::test::ReadFile;
api::Request Report(std::string body, const char* remote = "::ffff:192.168.1.5") {
  api::Request request;
  request.Method = "POST";
  request.Path = "/api/benchmarks/map";
  request.Body = std::move(body);
  request.HasBody = true;
  request.Remote = api::IpAddress::Parse(remote);
  return request;
}

class ReportAppenderTest : public ::testing::Test {
 protected:
  // The appender is built from the folder's path and the clock, so both must be declared before
  // it.
  test::TempDir data;
  test::ManualClock clock;
  ReportAppender appender{data.Path(), clock};
  Logger log{"Program"};

  std::filesystem::path File() const { return data.Path() / "benchmarks" / "map-results.jsonl"; }
  api::Result Append(const api::Request& request) {
    return appender.Append(request, "benchmarks", "map-results.jsonl", "Map performance check",
                           log);
  }
};

TEST_F(ReportAppenderTest, AppendsOneCompactLinePerReport) {
  clock.SetUtcNow(DateTimeOffset::FromParts(2026, 3, 14, 9, 30, 5, 1234567));
  const auto result = Append(Report(" [ 1, 2 ,3 ] "));
  EXPECT_EQ(result.Status, 200);
  EXPECT_EQ(result.Body, R"({"ok":true,"message":null})");
  Append(Report(R"({"fps": 60.5, "gpu":"caf\u00e9"})", "10.0.0.2"));
  EXPECT_EQ(ReadFile(File()),
            "{\"at\":\"2026-03-14T09:30:05.1234567+00:00\",\"from\":\"::ffff:192.168.1.5\","
            "\"report\":[1,2,3]}\r\n"
            "{\"at\":\"2026-03-14T09:30:05.1234567+00:00\",\"from\":\"10.0.0.2\","
            "\"report\":{\"fps\":60.5,\"gpu\":\"caf\\u00E9\"}}\r\n");
}

TEST_F(ReportAppenderTest, RefusesLongOrBrokenBodiesWithoutWriting) {
  // The limit includes the quotes: 32,766 letters and two quotes make 32,768 bytes, which pass,
  // while one letter more is refused below.
  std::string exact = "\"" + std::string(32766, 'a') + "\"";
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_EQ(Append(Report(exact)).Status, 200);
  const auto sizeAfterExact = std::filesystem::file_size(File());

  // The body is one byte, so only the declared length can cause this refusal.
  auto declared = Report("1");
  declared.Headers.Add("Content-Length", "32769");
  EXPECT_EQ(Append(declared).Status, 413);
  EXPECT_EQ(Append(Report("\"" + std::string(32767, 'a') + "\"")).Status, 413);
  // An empty body alone gives 400, as checked below; the status already set on the request takes
  // precedence.
  auto refused = Report("");
  refused.BodyRefusedStatus = 413;
  EXPECT_EQ(Append(refused).Status, 413);
  EXPECT_EQ(Append(Report("{not json")).Status, 400);
  EXPECT_EQ(Append(Report("")).Status, 400);
  EXPECT_EQ(std::filesystem::file_size(File()), sizeAfterExact);
}

TEST_F(ReportAppenderTest, FileStopsGrowingAtItsCapAndTheLogLineIsCut) {
  auto sink = std::make_shared<aislewing::test::CapturingSink>();
  LogManager::Instance().AddSink(sink);
  const std::string report = "\"" + std::string(5000, 'x') + "\"";
  ASSERT_EQ(Append(Report(report)).Status, 200);
  const auto lineBytes = std::filesystem::file_size(File());
  // The line logged holds the label, the sender and the report's first 2 000 characters.
  const auto logged = sink->Messages().back();
  // The cut counts the opening quote, so 1,999 of the 5,000 letters remain.
  EXPECT_EQ(logged, "Map performance check from ::ffff:192.168.1.5: " + report.substr(0, 2000));

  // Grown to one line short of 64 MiB: one more line fits, then the file is full.
  std::filesystem::resize_file(File(), ReportAppender::MaxReportFileBytes - 2 * lineBytes);
  // Clock and sender don't change, so each line takes lineBytes and the second append ends exactly
  // at the cap.
  EXPECT_EQ(Append(Report(report)).Status, 200);
  EXPECT_EQ(Append(Report(report)).Status, 200);
  EXPECT_EQ(std::filesystem::file_size(File()), ReportAppender::MaxReportFileBytes);
  for (int i = 0; i < 3; ++i) {
    const auto full = Append(Report(report));
    EXPECT_EQ(full.Status, 507);
    EXPECT_TRUE(full.Body.empty());
  }
  EXPECT_EQ(std::filesystem::file_size(File()), ReportAppender::MaxReportFileBytes);
  // Three appends are refused, yet the warning is logged once.
  std::size_t warnings = 0;
  for (const auto& message : sink->Messages()) {
    warnings += message.find("has reached its limit of 64 MiB") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  LogManager::Instance().RemoveSink(sink);
}

TEST_F(ReportAppenderTest, ConcurrentAppendsNeverInterleave) {
  const std::string big = "\"" + std::string(20000, 'x') + "\"";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) Append(Report(big));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(ReadFile(File()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.ends_with("\"}\r")) << count;
    // getline removes the LF but leaves the CR, hence the extra one; the timestamp here matters
    // only for its length.
    EXPECT_EQ(
        line.size(),
        std::string(
            R"({"at":"2000-01-01T00:00:00.0000000+00:00","from":"::ffff:192.168.1.5","report":})")
                .size() +
            big.size() + 1);
  }
  // Eight threads append ten reports each.
  EXPECT_EQ(count, 80);
}

}  // namespace
}  // namespace aislewing::host
