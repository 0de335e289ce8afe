#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/Request.hpp"
#include "api/Result.hpp"

namespace aislewing::host {

/// Serves the files of one folder for GET and HEAD: the web client's folder at the root, or the
/// map data under "/mapdata". A path is looked up segment by segment below the folder and never
/// leaves it: names beginning with a dot (hidden on this system) are never served, and a file
/// reached through a symbolic link must still lie inside the folder. Answers carry Last-Modified,
/// an entity tag and Accept-Ranges; the pipeline then applies conditional and range handling.
///
/// Threading: immutable; TryServe may be called from any thread.
class StaticFileServer {
 public:
  /// The web client: default documents for folder paths, the common content-type table,
  /// "Cache-Control: no-cache" on ".html" files only.
  static StaticFileServer ForClient(const std::filesystem::path& root);
  /// The map data under "/mapdata": only ".pmtiles", ".json", ".woff2" and ".txt"; ".pmtiles"
  /// with "no-cache", everything else with "public, max-age=86400".
  static StaticFileServer ForMapData(const std::filesystem::path& root);

  /// The content type of a file name by its ending in the common table; none when unlisted.
  static std::optional<std::string> ClientContentType(std::string_view fileName);

  const std::filesystem::path& Root() const { return root_; }
  /// The answer for a GET or HEAD request of a file under the folder; none when no file of this
  /// server answers the request (another stage may).
  std::optional<api::Result> TryServe(const api::Request& request) const;
  /// The file of an answer of TryServe relative to the folder (as resolved, links followed);
  /// empty for an answer without a file.
  std::filesystem::path RelativeToRoot(const api::Result& answer) const;

 private:
  enum class Kind { Client, MapData };

  StaticFileServer(Kind kind, std::filesystem::path root, std::string prefix);

  std::optional<std::string> ContentTypeOf(std::string_view fileName) const;
  std::optional<std::string> CacheControlOf(std::string_view fileName) const;
  /// The file inside the folder, resolved, or none when it is not a servable file.
  std::optional<std::filesystem::path> Resolve(const std::filesystem::path& relative,
                                               bool& isFolder) const;
  std::optional<api::Result> Answer(const std::filesystem::path& file) const;

  Kind kind_;
  std::filesystem::path root_;
  std::string prefix_;
};

}  // namespace aislewing::host
