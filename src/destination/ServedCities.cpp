/*
 * Keeps the city each airport serves in memory and writes every change through to a JSON file.
 * Both public methods go through LoadLocked, which needs mutex_ held and reads the disk at most
 * once. Remember turns the table into text under that lock and writes it under saveMutex_, so a
 * slow disk does not hold up Find.
 */
#include "destination/ServedCities.hpp"

#include <system_error>
#include <utility>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/OutsideFile.hpp"

namespace aislewing::destination {

ServedCities::ServedCities(std::filesystem::path path, Clock& clock, Logger logger)
    : path_(std::move(path)), clock_(clock), log_(std::move(logger)) {}

ServedCities::Table& ServedCities::LoadLocked() {
  if (table_) return *table_;
  // Set before the read, so that a missing file also counts as loaded and the disk is not asked
  // again.
  table_.emplace();
  std::error_code missing;
  if (!std::filesystem::exists(path_, missing)) return *table_;
  try {
    const std::string text = ReadOutsideFile(path_, MaxFileBytes);
    if (auto read = FromJson<std::optional<Table>>(text)) table_ = std::move(*read);
  } catch (const std::exception& error) {
    // JSON, input/output and access errors alike: the next save replaces the file.
    log_.Warn("Destination cities unreadable, starting afresh: {Message}", error.what());
    table_.emplace();
  }
  return *table_;
}

std::optional<pois::Poi> ServedCities::Find(const std::string& icao) {
  std::lock_guard lock(mutex_);
  const Table& table = LoadLocked();
  const ServedCity* entry = table.Find(icao);
  if (entry == nullptr) return std::nullopt;
  const auto age = clock_.UtcNow().UtcTicks() - entry->Checked.UtcTicks();
  const auto maxAgeTicks = std::chrono::duration_cast<std::chrono::seconds>(MaxAge).count() *
                           DateTimeOffset::TicksPerSecond;
  // An entry exactly 30 days old has already expired.
  if (age >= maxAgeTicks) return std::nullopt;
  return entry->City;
}

void ServedCities::Remember(const std::string& icao, const pois::Poi& city) {
  std::string text;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    Table& table = LoadLocked();
    table.InsertOrAssign(icao, ServedCity{city, clock_.UtcNow().ToUniversalTime()});
    text = ToJson(table);
    // Numbered under the same lock as the text, so a higher number means a text with the later
    // state.
    sequence = ++taken_;
  }
  try {
    std::filesystem::create_directories(path_.parent_path());
    std::lock_guard save(saveMutex_);
    // A newer text was written while this one waited: it holds this entry too.
    if (sequence < written_) return;
    WriteFileAtomically(path_, text);
    written_ = sequence;
  } catch (const std::exception& error) {
    log_.Warn("Destination cities not saved: {Message}", error.what());
  }
}

}  // namespace aislewing::destination
