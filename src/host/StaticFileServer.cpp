/*
 * Maps a GET or HEAD path to a regular file below one root folder and builds an answer that
 * describes the file without reading its contents. TryServe strips the prefix and checks the
 * segments, Resolve follows links and confirms that the target is still inside the root, and
 * Answer adds the type, caching headers and validators. An empty optional means that no file is
 * served, which leaves the caller free to answer otherwise. The kind selects the type table, the
 * cache rule and whether a folder can be answered with a default document.
 */
#include "host/StaticFileServer.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <utility>

#include "api/RequestPath.hpp"
#include "common/HttpDate.hpp"
#include "common/Text.hpp"

namespace aislewing::host {
namespace fs = std::filesystem;
namespace {

// Tried in this order, so default.htm wins over index.html when a folder holds both.
constexpr std::array<std::string_view, 4> DefaultDocuments{"default.htm", "default.html",
                                                           "index.htm", "index.html"};

// The client's content types by ending (compared ignoring case).
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> ClientTypes{{
    {".html", "text/html"},        {".htm", "text/html"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"},
    {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},        {".xml", "text/xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
    {".webp", "image/webp"},       {".avif", "image/avif"},
    {".bmp", "image/bmp"},         {".woff", "application/font-woff"},
    {".woff2", "font/woff2"},      {".ttf", "application/x-font-ttf"},
    {".otf", "font/otf"},          {".eot", "application/vnd.ms-fontobject"},
    {".wasm", "application/wasm"}, {".mp4", "video/mp4"},
    {".webm", "video/webm"},       {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},         {".vtt", "text/vtt"},
    {".pdf", "application/pdf"},   {".csv", "text/csv"},
}};

// The table also limits what is served: Answer turns down a file whose ending isn't listed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MapDataTypes{{
    {".pmtiles", "application/vnd.pmtiles"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
}};

bool EndsWithIgnoreCase(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         Text::EqualsOrdinalIgnoreCase(text.substr(text.size() - ending.size()), ending);
}

template <std::size_t N>
std::optional<std::string> Lookup(
    const std::array<std::pair<std::string_view, std::string_view>, N>& table,
    std::string_view fileName) {
  // Only the part from the last dot counts: "style.json.txt" is looked up as ".txt", and "README"
  // has no type.
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ending = fileName.substr(dot);
  for (const auto& [key, type] : table) {
    if (Text::EqualsOrdinalIgnoreCase(key, ending)) return std::string(type);
  }
  return std::nullopt;
}

/// Whether `path` lies inside `root` (both canonical), compared component by component.
bool IsInside(const fs::path& path, const fs::path& root) {
  // Whole components are compared because a plain string prefix would accept too much: with root
  // /srv/www, the path /srv/www2/a fails at "www2". A path equal to the root counts as inside,
  // which lets the root folder itself be resolved.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  // Every component below the root must be a plain visible name too: a link inside the folder
  // that points at a hidden entry of it serves nothing.
  for (; p != path.end(); ++p) {
    const std::string name = p->string();
    if (name.empty() || name.front() == '.') return false;
  }
  return true;
}

}  // namespace

StaticFileServer::StaticFileServer(Kind kind, fs::path root, std::string prefix)
    : kind_(kind), root_(std::move(root)), prefix_(std::move(prefix)) {}

// The root is made absolute here, so a later change of the working directory doesn't move it. The
// empty prefix makes TryServe take the request path as it is.
StaticFileServer StaticFileServer::ForClient(const fs::path& root) {
  return StaticFileServer(Kind::Client, fs::absolute(root), "");
}

StaticFileServer StaticFileServer::ForMapData(const fs::path& root) {
  return StaticFileServer(Kind::MapData, fs::absolute(root), "/mapdata");
}

std::optional<std::string> StaticFileServer::ClientContentType(std::string_view fileName) {
  return Lookup(ClientTypes, fileName);
}

std::optional<std::string> StaticFileServer::ContentTypeOf(std::string_view fileName) const {
  return kind_ == Kind::Client ? Lookup(ClientTypes, fileName) : Lookup(MapDataTypes, fileName);
}

// "no-cache" lets a browser keep its copy but makes it ask again before each use, which the ETag
// from Answer makes cheap. Map data other than .pmtiles may be reused for 86400 seconds, one day,
// without asking.
std::optional<std::string> StaticFileServer::CacheControlOf(std::string_view fileName) const {
  if (kind_ == Kind::Client) {
    if (EndsWithIgnoreCase(fileName, ".html")) return "no-cache";
    return std::nullopt;
  }
  if (EndsWithIgnoreCase(fileName, ".pmtiles")) return "no-cache";
  return "public, max-age=86400";
}

// Both paths are made canonical before they are compared, so a link that leads out of the root is
// judged by its target. canonical fails for an entry that doesn't exist, so a missing file ends
// here too. isFolder has meaning only when a path is returned.
std::optional<fs::path> StaticFileServer::Resolve(const fs::path& relative, bool& isFolder) const {
  std::error_code error;
  const fs::path root = fs::canonical(root_, error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::canonical(root / relative, error);
  if (error || !IsInside(resolved, root)) return std::nullopt;
  const auto status = fs::status(resolved, error);
  if (error) return std::nullopt;
  isFolder = fs::is_directory(status);
  // Anything that is neither a folder nor a regular file, such as a FIFO or a device, is turned
  // down.
  if (!isFolder && !fs::is_regular_file(status)) return std::nullopt;
  return resolved;
}

std::optional<api::Result> StaticFileServer::TryServe(const api::Request& request) const {
  if (!request.IsGetOrHead()) return std::nullopt;
  std::string_view path = request.Path;
  if (!prefix_.empty()) {
    // The prefix must end at a segment border: "/MapData/a.json" goes on as "/a.json", while
    // "/mapdatax" leaves "x" and is turned down.
    if (path.size() < prefix_.size() ||
        !Text::EqualsOrdinalIgnoreCase(path.substr(0, prefix_.size()), prefix_)) {
      return std::nullopt;
    }
    path.remove_prefix(prefix_.size());
    if (!path.empty() && path.front() != '/') return std::nullopt;
  }
  fs::path relative;
  for (const auto segment : api::RequestPath::Segments(path)) {
    // Empty, dot-named ("." and ".." included) and hidden entries are never served.
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    relative /= fs::path(std::string(segment));
  }
  bool isFolder = false;
  const auto resolved = Resolve(relative, isFolder);
  if (!resolved) return std::nullopt;
  if (!isFolder) return Answer(*resolved);
  // A map data folder has no default document, so a request for one gets no file.
  if (kind_ != Kind::Client) return std::nullopt;
  for (const auto document : DefaultDocuments) {
    bool documentIsFolder = false;
    // Each candidate goes through Resolve as well, so a default document that is a link out of the
    // root is skipped, as is a folder of that name.
    const auto file = Resolve(relative / document, documentIsFolder);
    if (file && !documentIsFolder) return Answer(*file);
  }
  return std::nullopt;
}

// The answer's path came from Resolve and is canonical, so the root is made canonical here too;
// otherwise a link in the root's own path would spoil the purely textual comparison. With root
// /srv/www, /srv/www/a/b.html gives a/b.html. The result is empty when the answer holds no file or
// the root can't be resolved.
fs::path StaticFileServer::RelativeToRoot(const api::Result& answer) const {
  if (!answer.File) return {};
  std::error_code error;
  const fs::path root = fs::canonical(root_, error);
  if (error) return {};
  return answer.File->Path.lexically_relative(root);
}

std::optional<api::Result> StaticFileServer::Answer(const fs::path& file) const {
  const std::string name = file.filename().string();
  auto contentType = ContentTypeOf(name);
  if (!contentType) return std::nullopt;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  // The tag mixes the time in nanoseconds with the size, so it can change where Last-Modified, in
  // whole seconds, stays the same. A file modified at second 1 with 255 bytes gives 0x3b9aca00 ^
  // 0xff, hence "3b9acaff" with the quotes as part of the tag.
  const auto modifiedNs = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                          static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  char tag[40];
  std::snprintf(tag, sizeof tag, "\"%llx\"", static_cast<unsigned long long>(modifiedNs ^ size));

  api::Result result;
  result.Headers.Set("Content-Type", std::move(*contentType));
  if (auto cache = CacheControlOf(name)) result.Headers.Set("Cache-Control", std::move(*cache));
  result.Headers.Set("Accept-Ranges", "bytes");
  result.Headers.Set("Last-Modified", HttpDate::Format(modified));
  result.Headers.Set("ETag", tag);
  result.File = api::FileContent{file, 0, size};
  // Time and tag are set as fields besides the headers; RequestPipeline hands the result to
  // ApplyConditionalRequest before it is sent.
  result.LastModifiedUnixSeconds = modified;
  result.ETag = tag;
  result.AcceptRanges = true;
  return result;
}

}  // namespace aislewing::host
