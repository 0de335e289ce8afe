/*
 * Packs the compiled zone files of a zoneinfo folder into one byte string. FromZoneinfo walks
 * tzdata.zi for the version and the zone and link names, reads and checks the file behind each
 * name, and passes the good ones to Encode. A rejected name goes to Skipped with its reason, while
 * an unreadable index or a missing version fails the whole run.
 */
#include "registry/TzBundle.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/Gzip.hpp"
#include "registry/TzifZone.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry {

namespace {

// Leaves out untouched on failure. An empty file succeeds with an empty string, since inserting
// nothing marks content as failed, not file.
bool ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return false;
  out = std::move(content).str();
  return true;
}

/// A tz identifier is a relative path of plain components; anything else could leave the folder.
bool IsPlainId(std::string_view id) {
  if (id.empty() || id.front() == '/' || id.back() == '/') return false;
  std::size_t start = 0;
  while (start <= id.size()) {
    // With no slash left, min turns npos into the length, so the last part is checked too and
    // start then passes the end.
    const std::size_t slash = std::min(id.find('/', start), id.size());
    const std::string_view part = id.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return id.find('\0') == std::string_view::npos;
}

}  // namespace

// Equal contents are stored once and zones refer to them by index: contents A, B, A give two files
// and indexes 0, 1, 0. The map keys and file pointers refer into zones, so nothing is copied
// before the output is built.
std::string TzBundle::Encode(std::string_view version, const std::vector<Zone>& zones) {
  std::vector<const std::string*> files;
  std::map<std::string_view, std::uint32_t> fileIndex;
  std::vector<std::uint32_t> zoneFile;
  for (const Zone& zone : zones) {
    const auto [at, added] = fileIndex.emplace(zone.Tzif, static_cast<std::uint32_t>(files.size()));
    if (added) files.push_back(&zone.Tzif);
    zoneFile.push_back(at->second);
  }
  std::string out(Magic);
  out.push_back(static_cast<char>(FormatVersion));
  detail::AppendString(out, version);
  detail::AppendVarint(out, static_cast<std::uint32_t>(files.size()));
  for (const std::string* file : files) detail::AppendString(out, *file);
  detail::AppendVarint(out, static_cast<std::uint32_t>(zones.size()));
  for (std::size_t i = 0; i < zones.size(); ++i) {
    detail::AppendString(out, zones[i].Id);
    detail::AppendVarint(out, zoneFile[i]);
  }
  return out;
}

TzBundle::Built TzBundle::FromZoneinfo(const std::filesystem::path& folder) {
  std::string index;
  if (!ReadWholeFile(folder / "tzdata.zi", index)) {
    throw std::runtime_error("Can't read " + (folder / "tzdata.zi").string() + ".");
  }
  Built built;
  std::vector<Zone> zones;
  std::set<std::string, std::less<>> seen;
  std::istringstream lines(index);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::string id;
    if (kind == "#") {
      std::string key;
      if (words >> key && key == "version" && built.Version.empty()) words >> built.Version;
      continue;
    }
    if (kind == "Z") {
      words >> id;
    } else if (kind == "L") {
      std::string target;
      // The target goes unused because the link's own file is read. A line cut short leaves id
      // empty, which the check below rejects.
      words >> target >> id;
    } else {
      continue;
    }
    // Must come before the path is joined: an absolute id would replace the folder.
    if (!IsPlainId(id)) {
      built.Skipped.push_back(id + " (not a plain zone identifier)");
      continue;
    }
    // Recorded before the file is read, so a repeated name is neither retried nor reported twice.
    if (!seen.insert(id).second) continue;
    Zone zone{id, {}};
    if (!ReadWholeFile(folder / id, zone.Tzif)) {
      built.Skipped.push_back(id + " (no compiled file)");
      continue;
    }
    try {
      if (zone.Tzif.size() > MaxFileBytes) throw InvalidDataError("too large");
      // Run only as a check; the raw bytes are what gets stored.
      TzifZone::Parse(zone.Tzif);
    } catch (const InvalidDataError& e) {
      built.Skipped.push_back(id + " (" + e.what() + ")");
      continue;
    }
    zones.push_back(std::move(zone));
  }
  if (built.Version.empty()) {
    throw std::runtime_error((folder / "tzdata.zi").string() + " names no version.");
  }
  built.ZoneCount = zones.size();
  built.Bytes = Encode(built.Version, zones);
  return built;
}

}  // namespace aislewing::registry
