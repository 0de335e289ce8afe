/*
 * Creates a catalog, lets the loader fill it and hands it out as read-only. It also finds out when
 * a package folder was made, from the file system or else from a small text file in the folder.
 * InstallTimeText and RecordedInstallTime are the two ends of that text format and must change
 * together.
 */
#include "registry/PackageCatalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>

#include "registry/RegistryJson.hpp"
#include "registry/detail/CatalogLoader.hpp"

namespace aislewing::registry {

std::shared_ptr<const PackageCatalog> PackageCatalog::Load(
    const std::vector<PackageRoot>& roots, const std::optional<std::filesystem::path>& overridesDir,
    std::string_view bridgeVersion, const CatalogLoadOptions& options) {
  auto catalog = std::make_shared<PackageCatalog>();
  catalog->BridgeVersion = std::string(bridgeVersion);
  const Clock& clock = options.Clock != nullptr ? *options.Clock : SystemClock::Instance();
  catalog->LoadedAt = clock.UtcNow();
  detail::CatalogLoader(*catalog, options).Run(roots, overridesDir);
  return catalog;
}

namespace {

std::filesystem::file_time_type FromUnixNanoseconds(std::int64_t nanoseconds) {
  const std::chrono::sys_time<std::chrono::nanoseconds> time{std::chrono::nanoseconds(nanoseconds)};
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
      std::chrono::file_clock::from_sys(time));
}

}  // namespace

std::optional<std::filesystem::file_time_type> PackageCatalog::FolderInstallTime(
    const std::filesystem::path& folder) {
  if (auto born = BirthTime(folder)) return born;
  return RecordedInstallTime(folder);
}

std::optional<std::filesystem::file_time_type> PackageCatalog::BirthTime(
    const std::filesystem::path& folder) {
  struct statx info {};
  // The call can succeed without a birth time, so the mask has to confirm that the field was
  // filled. With flags 0 a symbolic link is followed to its target.
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  // Seconds and the nanosecond remainder become one count: 2 s and 5 ns give 2000000005.
  return FromUnixNanoseconds(static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1000000000 +
                             info.stx_btime.tv_nsec);
}

std::optional<std::filesystem::file_time_type> PackageCatalog::RecordedInstallTime(
    const std::filesystem::path& folder) {
  std::string text;
  try {
    text = RegistryJson::ReadFile(folder / InstallTimeFile, MaxInstallTimeBytes);
  } catch (const FileReadError&) {
    return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanoseconds);
  // The whole text must be one number that fits 64 bits; even a trailing newline, as in "12\n",
  // gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return FromUnixNanoseconds(nanoseconds);
}

// A time 1.5 s after the start of 1970 gives "1500000000".
std::string PackageCatalog::InstallTimeText(std::chrono::system_clock::time_point time) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

}  // namespace aislewing::registry
