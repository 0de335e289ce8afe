/*
 * Works out the bridge's data folder and keeps the settings stored there, with one cached record
 * between the callers and the file. Get, Save and Update take the mutex and leave the work to
 * GetLocked and SaveLocked, which expect it to be held. Reading goes through ReadFile and Parse,
 * with empty settings standing in for a missing or unusable file; writing goes through Format and
 * an atomic replacement before the cache changes.
 */
#include "flight/BridgeSettingsStore.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/AtomicFile.hpp"
#include "common/JsonBind.hpp"
#include "common/OutsideFile.hpp"
#include "common/Text.hpp"

namespace aislewing::flight {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> ProcessVariable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

// Expands %NAME% as the desktop shell does: a variable that is not set stays as written.
std::string ExpandEnvironment(std::string_view text,
                              const BridgeSettingsStore::EnvironmentLookup& environment) {
  std::string result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('%', pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    result.append(text, pos, open - pos);
    const std::string name(text.substr(open + 1, close - open - 1));
    std::optional<std::string> value;
    // An empty name, from "%%", is not looked up, so both signs end up in the result as written.
    if (!name.empty()) value = environment(name);
    if (value) {
      result += *value;
      pos = close + 1;
    } else {
      // The closing sign may open the next variable.
      result += '%';
      result += name;
      // With A unset and B set to "x", "%A%B%" first yields "%A" and resumes at the second sign,
      // which then opens B, giving "%Ax".
      pos = close;
    }
  }
  // Copies what follows the last handled variable, including a lone sign as in "50%".
  result.append(text, pos);
  return result;
}

}  // namespace

fs::path BridgeSettingsStore::ConfiguredFolder(const std::optional<std::string>& configured,
                                               const fs::path& fallback,
                                               const EnvironmentLookup& environment) {
  if (configured && !configured->empty()) {
    const auto expanded =
        ExpandEnvironment(*configured, environment ? environment : ProcessVariable);
    // The normalisation works on the text alone, so "." and ".." disappear without the folder
    // having to exist.
    return fs::absolute(fs::path(expanded)).lexically_normal();
  }
  return fs::absolute(fallback).lexically_normal();
}

fs::path BridgeSettingsStore::DataDir(const std::optional<std::string>& configured,
                                      const fs::path& programDir,
                                      const EnvironmentLookup& environment) {
  return ConfiguredFolder(configured, programDir / DefaultDataFolder, environment);
}

BridgeSettingsStore::BridgeSettingsStore(fs::path dataDir, Logger logger)
    : dataDir_(std::move(dataDir)), logger_(std::move(logger)) {}

std::shared_ptr<const BridgeSettings> BridgeSettingsStore::Get() {
  std::lock_guard lock(mutex_);
  return GetLocked();
}

void BridgeSettingsStore::Save(const BridgeSettings& settings) {
  std::lock_guard lock(mutex_);
  SaveLocked(settings);
}

std::shared_ptr<const BridgeSettings> BridgeSettingsStore::Update(const Change& change) {
  std::lock_guard lock(mutex_);
  const auto current = GetLocked();
  // Uses the Locked helpers because std::mutex is not recursive and calling Get or Save here would
  // lock it twice. If `change` or the write throws, cached_ still holds the old record.
  SaveLocked(change(*current));
  return cached_;
}

std::shared_ptr<const BridgeSettings> BridgeSettingsStore::GetLocked() {
  if (!cached_) {
    auto settings = ReadFile();
    // Defaults are cached too, so a missing file is looked for once. If ReadFile throws, cached_
    // stays null and the next call reads again.
    cached_ =
        std::make_shared<const BridgeSettings>(settings ? std::move(*settings) : BridgeSettings{});
  }
  return cached_;
}

std::optional<BridgeSettings> BridgeSettingsStore::Parse(std::string text) {
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(byteOrderMark)) text.erase(0, byteOrderMark.size());
  return FromJson<std::optional<BridgeSettings>>(Text::SanitizeUtf8(text));
}

std::string BridgeSettingsStore::Format(const BridgeSettings& settings) {
  return ToJson(settings, {JsonEscaping::Strict, /*Indented=*/true});
}

void BridgeSettingsStore::SaveLocked(const BridgeSettings& settings) {
  // Formatting and writing come before the cache update, so an exception from either leaves
  // readers with the previous settings.
  const auto text = Format(settings);
  fs::create_directories(dataDir_);
  WriteFileAtomically(SettingsPath(), text);
  cached_ = std::make_shared<const BridgeSettings>(settings);
}

std::optional<BridgeSettings> BridgeSettingsStore::ReadFile() const {
  const auto path = SettingsPath();
  std::string text;
  try {
    text = ReadOutsideFile(path, MaxSettingsFileBytes);
  } catch (const fs::filesystem_error& error) {
    // The second code means that a parent in the path is a file, so no settings file can exist
    // there. Both cases are normal enough to give none without a warning.
    if (error.code() == std::errc::no_such_file_or_directory ||
        error.code() == std::errc::not_a_directory) {
      return std::nullopt;
    }
    // Other errors must not turn into defaults: an Update would then build on empty settings and
    // overwrite a file that may be intact.
    throw fs::filesystem_error("Can't read the settings file", path, error.code());
  } catch (const OutsideFileError& refused) {
    // A folder, a FIFO, a device or an oversized file: as unreadable as bad JSON.
    logger_.Warn(
        "The settings file {Path} can't be read as settings ({Reason}), so the bridge uses its "
        "default settings until they're saved again",
        path,
        std::string(refused.Refusal() == OutsideFileRefusal::TooLarge ? "larger than 1 MiB"
                                                                      : "not a regular file"));
    return std::nullopt;
  }
  try {
    return Parse(std::move(text));
  } catch (const JsonError& bad) {
    // Read once per process, so this is said once; the file stays until the next save.
    logger_.Warn(
        "The settings file {Path} isn't valid settings JSON, so the bridge uses its "
        "default settings until they're saved again: {Error}",
        path, std::string(bad.what()));
    return std::nullopt;
  }
}

}  // namespace aislewing::flight
