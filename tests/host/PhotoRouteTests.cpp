/*
 * Follows one photo through the service, the route and a real loopback server, with a fake queue
 * and a fake source in place of the network. A request before the download gets a 404, later ones
 * are answered from the fetched file, and removing that file starts the cycle again. The count of
 * fetched photos is what the test waits on between these stages.
 */
#include <gtest/gtest.h>

#include "api/PhotoRoutes.hpp"
#include "api/RouteTable.hpp"
#include "host/AdminNetworkGuard.hpp"
#include "host/HttpServer.hpp"
#include "host/RequestPipeline.hpp"
#include "pois/PacedTestSupport.hpp"
#include "pois/PhotoTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/LoopbackClient.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

using pois::test::Candidate;
using pois::test::Eventually;
using pois::test::Jpeg;

TEST(PhotoRoute, ServesAPoiPhotoOverLoopback) {
  aislewing::test::ManualClock clock;
  aislewing::test::TempDir folder;
  aislewing::test::CapturedLog log;
  pois::test::FakePhotoQueue queue;
  pois::test::FakePhotoSource source;
  source.AddInfo(Candidate("Q1.jpg"));
  // The fake source is keyed by address, so this must be exactly the rendition the service asks
  // for.
  const std::string url =
      std::string(pois::PhotoService::RenditionPrefix) + "thumb/a/ab/Q1.jpg/500px-Q1.jpg";
  source.AddDownload(url, Jpeg(std::string(1000, 'x')));
  queue.Set({pois::test::Place("Q1", {"Q1.jpg"})}, {});
  pois::PhotoService photos(queue, source, folder.Path(), clock, nullptr, log.MakeLogger());
  photos.Start();
  api::WaitingWork waiting(clock);
  api::RouteTable routes;
  api::MapPhotoRoutes(routes, photos, waiting);
  HttpServerOptions options;
  // Port 0 lets the system pick a free port, so the real one is read back after Start.
  options.Urls = "http://127.0.0.1:0";
  HttpServer server(std::make_shared<RequestPipeline>(routes, AdminNetworkGuard("pc"), std::nullopt,
                                                      std::nullopt),
                    options);
  server.Start();
  const auto port = server.BoundEndpoints().at(0).Port;

  // Not fetched yet: a small photo answers at once and asks for it.
  const auto miss = aislewing::test::HttpGet(port, "/api/photos/Q1?size=small");
  EXPECT_EQ(miss.Status, 404);
  EXPECT_EQ(miss.Header("Cache-Control"), "no-store");
  EXPECT_EQ(miss.Body, "");
  // The download finishes apart from the request that asked for it; without this wait the next
  // request could still get a 404.
  ASSERT_TRUE(Eventually([&] { return photos.Fetched() == 1; }));

  // The range is ignored: the answer is 200 with the whole photo, not 206 with its first ten
  // bytes.
  const auto hit =
      aislewing::test::HttpExchange(port, "GET", "/api/photos/Q1", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(hit.Status, 200);
  EXPECT_EQ(hit.Body, Jpeg(std::string(1000, 'x')));
  EXPECT_EQ(hit.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(hit.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(hit.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(hit.Header("Content-Disposition"), std::nullopt);
  EXPECT_EQ(hit.Header("ETag"), std::nullopt);
  // Asserted because the value is dereferenced below. With no ETag sent, this date is what a
  // client can revalidate with.
  ASSERT_TRUE(hit.Header("Last-Modified"));

  const auto again =
      aislewing::test::HttpExchange(port, "GET", "/api/photos/Q1?size=small",
                                    {{"If-Modified-Since", *hit.Header("Last-Modified")}});
  EXPECT_EQ(again.Status, 304);

  const auto unknown = aislewing::test::HttpGet(port, "/api/photos/Q9");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Header("Cache-Control"), "no-store");

  // A file removed from outside answers 404 and is fetched again.
  std::filesystem::remove(folder.Path() / (pois::PhotoService::NameKey("Q1.jpg") + "-l.jpg"));
  // The small size is answered from the "-l.jpg" file too, so removing it turns this request into
  // a 404.
  EXPECT_EQ(aislewing::test::HttpGet(port, "/api/photos/Q1?size=small").Status, 404);
  aislewing::test::HttpGet(port, "/api/photos/Q1?size=small");
  // The count stands at 1 from the first download, so reaching 2 proves a second one.
  ASSERT_TRUE(Eventually([&] { return photos.Fetched() == 2; }));
  EXPECT_EQ(aislewing::test::HttpGet(port, "/api/photos/Q1?size=small").Status, 200);
  server.Stop();
}

}  // namespace
}  // namespace aislewing::host
