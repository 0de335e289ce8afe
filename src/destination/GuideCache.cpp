/*
 * Keeps guides as JSON files and gives one back only while it is recent and fits the requested
 * airport. Load parses the file through Read, then checks format, airport and age, so the caller
 * sees a rejected guide just like an absent one. Save turns the guide into text under the caller's
 * lock, then writes under its own mutex, where sequence numbers decide which text may be stored.
 */
#include "destination/GuideCache.hpp"

#include <new>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/OutsideFile.hpp"
#include "common/Text.hpp"
#include "pois/SharedPatterns.hpp"

namespace aislewing::destination {

GuideCache::GuideCache(std::filesystem::path folder, Logger logger, const Clock& clock)
    : folder_(std::move(folder)), logger_(std::move(logger)), clock_(clock) {}

std::filesystem::path GuideCache::PathFor(std::string_view cityId) const {
  // The pattern's "$" also matches before a final line feed, which has no place in a file name.
  const bool item = Text::IsValidUtf8(cityId) && !cityId.ends_with('\n') &&
                    pois::SharedPatterns::Item().IsMatch(cityId);
  return folder_ / (item ? std::string(cityId) + ".json" : std::string("city.json"));
}

std::string GuideCache::Write(const GuideData& guide) {
  std::string text = ToJson(guide);
  text.pop_back();  // the object's "}": "items" follows the stored members
  text += ",\"items\":";
  AppendJson(text, guide.Items());
  text += '}';
  return text;
}

std::optional<GuideData> GuideCache::Read(std::string_view text) {
  const JsonValue json = JsonReader::Parse(text);
  if (json.IsNull()) return std::nullopt;
  if (json.IsObject()) {
    // A file without "format" holds no guide of a known format.
    bool hasFormat = false;
    for (const auto& member : json.AsObject()) {
      hasFormat = hasFormat || Text::EqualsOrdinalIgnoreCase(member.Name, "format");
    }
    if (!hasFormat) return std::nullopt;
  }
  return FromJsonValue<GuideData>(json);
}

std::optional<GuideData> GuideCache::Load(std::string_view cityId, std::string_view icao) const {
  const auto path = PathFor(cityId);
  std::optional<GuideData> guide;
  try {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return std::nullopt;
    guide = Read(Text::SanitizeUtf8(ReadOutsideFile(path, MaxFileBytes)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    logger_.Warn("Guide for {City} unreadable, fetching it again: {Message}", cityId,
                 error.what());
    return std::nullopt;
  }
  if (!guide || guide->Format != 1 || guide->Icao != icao) return std::nullopt;
  // A guide stamped 29 days in the past stays usable for one more day; at exactly 30 days it is
  // dropped.
  if (clock_.UtcNow().UtcTicks() - guide->Fetched.UtcTicks() >= MaxAgeTicks) return std::nullopt;
  // An intro map stored as null reads back as a null pointer, so an empty map replaces it.
  if (!guide->Intros.Map) guide->Intros.Map = std::make_shared<IntroMap>();
  return guide;
}

void GuideCache::Save(const GuideData& guide, std::mutex& lock) {
  std::string text;
  std::uint64_t sequence = 0;
  std::filesystem::path path;
  {
    // Text and number are taken under one lock, so a higher number means a later state.
    std::lock_guard hold(lock);
    text = Write(guide);
    sequence = ++sequence_;
    path = PathFor(guide.CityId);
  }
  try {
    std::lock_guard order(saveMutex_);
    auto& newest = written_[path.string()];
    // If text 5 is written before text 4 gets its turn, 4 finds 5 here and stops; a path's first
    // save finds 0.
    if (sequence < newest) {
      logger_.Debug("Guide for {City} not saved: a newer text is stored", guide.CityId);
      return;
    }
    std::filesystem::create_directories(folder_);
    WriteFileAtomically(path, text);
    // Set only once the write has succeeded, so a failed write leaves the earlier number in force.
    newest = sequence;
  } catch (const std::system_error& error) {
    logger_.Warn("Guide for {City} not saved: {Message}", guide.CityId, error.what());
  }
}

}  // namespace aislewing::destination
