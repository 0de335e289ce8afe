#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "api/RequestBinder.hpp"
#include "api/RouteTable.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDir.hpp"

namespace aislewing::api::test {

/// Content routes over canned service answers, called the way the server calls them: match,
/// bind, handle. A cached photo file "0.jpg" waits in the temporary folder.
class ContentRoutesFixture : public ::testing::Test {
 protected:
  ContentRoutesFixture() {
    std::ofstream(temp_.Path() / "0.jpg", std::ios::binary) << "jpeg bytes";
  }

  /// A GET of `target` (path and query); 404 when no route matches.
  Result Get(std::string target) {
    Request request;
    request.Method = "GET";
    request.Target = target;
    if (const auto query = target.find('?'); query != std::string::npos) {
      request.Query = target.substr(query + 1);
      target.resize(query);
    }
    request.Path = target;
    const auto match = routes_.Match(request.Method, request.Path, std::nullopt);
    if (match.Outcome != RouteMatch::Outcomes::Matched) return Result::StatusOnly(404);
    request.RouteValues = match.Values;
    return binder_.Invoke(*match.Route, request);
  }

  /// Checks the answer of the cached "0.jpg": the file, revalidated on every use.
  void ExpectCachedPhoto(const Result& photo) {
    EXPECT_EQ(photo.Status, 200);
    EXPECT_EQ(photo.Headers.Find("Content-Type"), "image/jpeg");
    EXPECT_EQ(photo.Headers.Find("Cache-Control"), "no-cache");
    EXPECT_EQ(photo.Headers.Find("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(photo.ContentLength(), std::string("jpeg bytes").size());
    const auto written = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(temp_.Path() / "0.jpg"))
            .time_since_epoch());
    EXPECT_EQ(photo.LastModifiedUnixSeconds, written.count());
  }

  /// Checks a photo answer of nothing: 404 with no body, never cached, never sniffed.
  static void ExpectMissingPhoto(const Result& missing, const std::string& target) {
    EXPECT_EQ(missing.Status, 404) << target;
    EXPECT_EQ(missing.Headers.Find("Cache-Control"), "no-store") << target;
    EXPECT_EQ(missing.Headers.Find("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(missing.Body, "") << target;
  }

  aislewing::test::TempDir temp_;
  aislewing::test::CapturedLog log_;
  RouteTable routes_;
  RequestBinder binder_{log_.MakeLogger("Binding")};
};

}  // namespace aislewing::api::test
