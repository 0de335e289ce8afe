/*
 * Sends requests through a RequestPipeline over real temporary folders and checks which file,
 * status and headers come back. The fixture fills a client folder, a map data folder and a folder
 * outside both, and registers one GET route beside them. Most checks go through Get, which builds
 * a new pipeline for the request; the conditional and range test builds its own and reuses it.
 * Files that must not be served do exist on disk, so their 404 comes from the serving rules and
 * not from a missing file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/RequestPipeline.hpp"
#include "support/TempDir.hpp"

namespace aislewing::host {
namespace {

namespace fs = std::filesystem;

class StaticFileTest : public ::testing::Test {
 protected:
  StaticFileTest() {
    client.Write("index.html", "<html>seat</html>");
    client.Write("assets/app-1234.js", "console.log(1)");
    client.Write("assets/style.css", "body{}");
    client.Write("manifest.webmanifest", "{}");
    // Both names are default documents, so "/docs/" shows which one wins: default.htm comes before
    // index.html.
    client.Write("docs/default.htm", "default document");
    client.Write("docs/index.html", "not the first default");
    // No default document in this folder, so "/empty/" must answer 404 instead of listing it.
    client.Write("empty/readme.unknownext", "x");
    client.Write(".env", "SECRET=1");
    client.Write(".git/config", "[core]");
    client.Write("assets/.hidden.js", "hidden");
    client.Write("data.bin", "binary");
    mapData.Write("world.pmtiles", "PMTiles");
    mapData.Write("UPPER.PMTILES", "PMTiles");
    mapData.Write("style.json", "{}");
    mapData.Write("fonts/Noto.woff2", "woff2");
    mapData.Write("ATTRIBUTION.txt", "(c)");
    mapData.Write("sprite.png", "png");
    outside.Write("secret.json", "{\"secret\":1}");
    // Two links inside the map data folder that differ in their target alone: one leaves the
    // folder and must be refused, the other stays inside and must be served.
    fs::create_symlink(outside.Path() / "secret.json", mapData.Path() / "link.json");
    fs::create_symlink(mapData.Path() / "style.json", mapData.Path() / "inside.json");
    routes.MapGet("/api/health", {}, [](const api::BoundRequest&) { return api::Result::Ok(1); });
  }

  // Files written between two calls are seen, since nothing is kept from one call to the next. A
  // missing answer fails the test here but still returns an empty Result, so the caller's checks
  // run on without dereferencing nothing.
  api::Result Get(const std::string& path, const char* method = "GET") {
    api::Request request;
    request.Method = method;
    request.Path = path;
    request.Remote = api::IpAddress::V4(192, 168, 1, 9);
    RequestPipeline pipeline(routes, AdminNetworkGuard("pc"),
                             StaticFileServer::ForClient(client.Path()),
                             StaticFileServer::ForMapData(mapData.Path()));
    auto outcome = pipeline.Handle(request, false);
    EXPECT_TRUE(outcome.Answer);
    return outcome.Answer.value_or(api::Result{});
  }

  test::TempDir client;
  test::TempDir mapData;
  test::TempDir outside;
  api::RouteTable routes;
};

TEST_F(StaticFileTest, ServesClientAndMapDataWithTheirTypesAndCaching) {
  struct Case {
    const char* Path;
    int Status;
    const char* ContentType;
    const char* CacheControl;
    const char* File;  // relative to the client (c:) or map data (m:) folder
  };
  // A null header means that the header must be absent. The "/mapdata" prefix matches in any case
  // but as a whole segment, so "/MapData/" works and "/mapdataX/" does not, while the file name
  // after it keeps its case. The two folders allow different types: sprite.png exists in the map
  // data and is still a 404.
  const Case cases[] = {
      {"/", 200, "text/html", "no-cache", "c:index.html"},
      {"/index.html", 200, "text/html", "no-cache", "c:index.html"},
      {"/docs/", 200, "text/html", nullptr, "c:docs/default.htm"},
      {"/docs", 200, "text/html", nullptr, "c:docs/default.htm"},
      {"/assets/app-1234.js", 200, "text/javascript", nullptr, "c:assets/app-1234.js"},
      {"/ASSETS/style.css", 404, nullptr, nullptr, nullptr},  // file names are case-sensitive
      {"/assets/style.css", 200, "text/css", nullptr, "c:assets/style.css"},
      {"/manifest.webmanifest", 200, "application/manifest+json", nullptr,
       "c:manifest.webmanifest"},
      {"/data.bin", 404, nullptr, nullptr, nullptr},
      {"/empty/", 404, nullptr, nullptr, nullptr},
      {"/.env", 404, nullptr, nullptr, nullptr},
      {"/.git/config", 404, nullptr, nullptr, nullptr},
      {"/assets/.hidden.js", 404, nullptr, nullptr, nullptr},
      {"/mapdata/world.pmtiles", 200, "application/vnd.pmtiles", "no-cache", "m:world.pmtiles"},
      {"/MapData/UPPER.PMTILES", 200, "application/vnd.pmtiles", "no-cache", "m:UPPER.PMTILES"},
      {"/mapdata/style.json", 200, "application/json", "public, max-age=86400", "m:style.json"},
      {"/mapdata/fonts/Noto.woff2", 200, "font/woff2", "public, max-age=86400",
       "m:fonts/Noto.woff2"},
      {"/mapdata/ATTRIBUTION.txt", 200, "text/plain; charset=utf-8", "public, max-age=86400",
       "m:ATTRIBUTION.txt"},
      {"/mapdata/sprite.png", 404, nullptr, nullptr, nullptr},
      {"/mapdata/", 404, nullptr, nullptr, nullptr},
      {"/mapdata/link.json", 404, nullptr, nullptr, nullptr},  // a link out of the folder
      {"/mapdata/inside.json", 200, "application/json", "public, max-age=86400", "m:style.json"},
      {"/mapdataX/style.json", 404, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = Get(c.Path);
    EXPECT_EQ(result.Status, c.Status) << c.Path;
    EXPECT_EQ(result.Headers.Find("Content-Type"),
              c.ContentType ? std::optional<std::string_view>(c.ContentType) : std::nullopt)
        << c.Path;
    EXPECT_EQ(result.Headers.Find("Cache-Control"),
              c.CacheControl ? std::optional<std::string_view>(c.CacheControl) : std::nullopt)
        << c.Path;
    if (c.File) {
      const std::string file(c.File);
      // The first letter picks the folder and substr(2) drops the prefix: "m:style.json" becomes
      // style.json under the map data.
      const auto root = file[0] == 'c' ? client.Path() : mapData.Path();
      ASSERT_TRUE(result.File) << c.Path;
      // The served path has its links resolved, so "/mapdata/inside.json" must report style.json,
      // the link's target.
      EXPECT_EQ(result.File->Path, fs::canonical(root / file.substr(2))) << c.Path;
      EXPECT_TRUE(result.ETag) << c.Path;
      EXPECT_TRUE(result.Headers.Find("Last-Modified")) << c.Path;
      EXPECT_EQ(result.Headers.Find("Accept-Ranges"), "bytes") << c.Path;
    }
  }
}

TEST_F(StaticFileTest, FilesAnswerOnlyGetAndHeadOfPathsNoRouteClaims) {
  EXPECT_EQ(Get("/index.html", "HEAD").Status, 200);
  EXPECT_EQ(Get("/index.html", "POST").Status, 404);
  // A route of another method makes the path the route's: 405, not a file.
  client.Write("api/health", "{}");
  // A file now lies at the route's own path, so a pipeline that tried files first would answer 200
  // here.
  const auto result = Get("/api/health", "HEAD");
  EXPECT_EQ(result.Status, 405);
  EXPECT_EQ(result.Headers.Find("Allow"), "GET");
}

TEST_F(StaticFileTest, ConditionalAndRangeRequestsApplyToFiles) {
  const auto first = Get("/mapdata/world.pmtiles");
  api::Request request;
  request.Method = "GET";
  request.Path = "/mapdata/world.pmtiles";
  request.Headers.Add("If-None-Match", *first.ETag);
  RequestPipeline pipeline(routes, AdminNetworkGuard("pc"), std::nullopt,
                           StaticFileServer::ForMapData(mapData.Path()));
  EXPECT_EQ(pipeline.Handle(request, false).Answer->Status, 304);
  // Assigning replaces the whole header list. If-None-Match has to go, or the matching ETag could
  // answer 304 again before the range counts.
  request.Headers = {{"Range", "bytes=2-3"}};
  const auto part = *pipeline.Handle(request, false).Answer;
  EXPECT_EQ(part.Status, 206);
  // Both ends of a byte range are inclusive: 2-3 of the 7 bytes "PMTiles" is "Ti", so offset 2 and
  // length 3 - 2 + 1 = 2.
  EXPECT_EQ(part.File->Offset, 2u);
  EXPECT_EQ(part.File->Length, 2u);
}

}  // namespace
}  // namespace aislewing::host
