/*
 * Decodes a tz bundle into parsed zones and a table from identifier to zone. Load opens a file and
 * passes it to Read, which takes the zone files first and the identifiers after, because an
 * identifier refers to its file by index. Several identifiers may share one parsed zone. Find and
 * Ids only consult the finished table.
 */
#include "registry/TzDatabase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <istream>

#include "common/Gzip.hpp"
#include "registry/TzBundle.hpp"
#include "registry/detail/Reader.hpp"

namespace aislewing::registry {

TzDatabase TzDatabase::Read(std::istream& stream, std::uint64_t maxBytes) {
  detail::Reader reader(
      [&stream](char* data, std::size_t size) -> std::size_t {
        stream.read(data, static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(stream.gcount());
      },
      maxBytes);

  std::string magic;
  reader.ReadBytes(TzBundle::Magic.size(), magic);
  if (magic != TzBundle::Magic) throw InvalidDataError("Not a tz database bundle (bad magic).");
  const int format = reader.ReadByte();
  if (format != TzBundle::FormatVersion) {
    throw InvalidDataError(
        fmt::format("Tz bundle format version {} isn't supported (this reads {}).", format,
                    TzBundle::FormatVersion));
  }
  TzDatabase database;
  database.version_ = reader.ReadString();

  const std::int32_t fileCount = reader.ReadCount();
  for (std::int32_t i = 0; i < fileCount; ++i) {
    const std::int32_t size = reader.ReadCount();
    // The size is checked before the bytes are read: 1048576 passes, 1048577 fails.
    if (static_cast<std::size_t>(size) > TzBundle::MaxFileBytes) {
      throw InvalidDataError(fmt::format("Tz bundle file {} is too large.", i));
    }
    std::string bytes;
    reader.ReadBytes(static_cast<std::size_t>(size), bytes);
    try {
      // Each zone gets its own heap object, so the raw pointers in ids_ stay valid while zones_
      // grows and when the database is moved.
      database.zones_.push_back(std::make_unique<const TzifZone>(TzifZone::Parse(bytes)));
    } catch (const InvalidDataError& e) {
      throw InvalidDataError(fmt::format("Tz bundle file {}: {}", i, e.what()));
    }
  }
  const std::int32_t zoneCount = reader.ReadCount();
  for (std::int32_t i = 0; i < zoneCount; ++i) {
    std::string id = reader.ReadString();
    const std::int32_t file = reader.ReadCount();
    // Must come before the indexing below; with 3 files, indexes 0 to 2 pass and 3 fails.
    if (file >= fileCount) {
      throw InvalidDataError(fmt::format("Zone {} names file {} of {}.", id, file, fileCount));
    }
    const TzifZone* zone = database.zones_[static_cast<std::size_t>(file)].get();
    // A repeated identifier makes emplace report false. By then id may have been moved from, so
    // the message can't use it.
    if (!database.ids_.emplace(std::move(id), zone).second) {
      throw InvalidDataError("A zone appears twice in the tz bundle.");
    }
  }
  return database;
}

TzDatabase TzDatabase::Load(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Can't open the tz database", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return Read(file);
}

const TzifZone* TzDatabase::Find(std::string_view id) const {
  // The transparent hash and equality let the view be looked up without building a string.
  const auto found = ids_.find(id);
  return found == ids_.end() ? nullptr : found->second;
}

std::vector<std::string> TzDatabase::Ids() const {
  std::vector<std::string> ids;
  ids.reserve(ids_.size());
  for (const auto& [id, zone] : ids_) ids.push_back(id);
  // The hash map has no useful order, so the copies are sorted bytewise.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace aislewing::registry
