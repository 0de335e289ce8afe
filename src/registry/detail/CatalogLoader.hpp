#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Json.hpp"
#include "common/Text.hpp"
#include "registry/PackageCatalog.hpp"
#include "registry/PackageManifest.hpp"
#include "registry/PackageVersion.hpp"

namespace aislewing::registry::detail {

/// One package folder found on disk (or the local overrides), while a load runs.
struct Candidate {
  std::string Path;
  std::string Origin;
  std::optional<PackageManifest> Manifest;
  std::string Status = "loaded";
  std::vector<std::string> Problems;
  std::vector<std::string> Replaced;
  std::optional<std::string> DataVersion;
  std::int32_t Entries = 0;
  std::int32_t InstallOrder = 0;
  PackageVersion Version;

  std::string Id() const;
  std::string Type() const;
  bool IsLoaded() const { return Status == "loaded"; }
  std::int32_t Priority() const;
  PackageInfo Info() const;
};

/// The steps of one PackageCatalog::Load, with their working state.
///
/// Threading: used on the loading thread only.
class CatalogLoader {
 public:
  CatalogLoader(PackageCatalog& catalog, const CatalogLoadOptions& options);

  void Run(const std::vector<PackageRoot>& roots,
           const std::optional<std::filesystem::path>& overridesDir);

 private:
  using CodeSet = std::unordered_set<std::string, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>;

  /// The package, type, layer and file of entries read, one per registry file: entries kept
  /// until all packages are read point here rather than each holding copies of these texts.
  struct LayerOrigin {
    std::string Package;
    std::string Type;
    std::int32_t Priority = 0;
    std::string File;
  };
  /// One layer's definition of a regular airline, merged with the others once all are read.
  struct AirlineContribution {
    JsonValue Node;
    /// The airline's place in Registries::Airlines, taken when its first definition is read.
    std::uint32_t Slot = 0;
    std::uint32_t Origin = 0;
  };
  struct PendingGui {
    std::string Key;
    JsonValue Node;
    std::uint32_t Origin = 0;
  };
  /// An airline code that an entry of an airline package names: the package's own airlines,
  /// for its GUIs; and, unless only a custom or ceased variant names it (`Layered` false), which
  /// packages define each code, for the "replaced by" lines.
  struct AirlineNote {
    std::string Code;
    std::uint32_t Package = 0;
    std::int32_t Priority = 0;
    bool Layered = false;
  };
  struct EntryOrigin {
    std::string_view Registry;
    std::string_view Key;
    std::string_view Package;
    std::string_view Type;
    std::int32_t Priority;
    std::string_view File;
  };

  void Error(std::optional<std::string> package, std::optional<std::string> file,
             std::string message);
  void Warning(std::optional<std::string> package, std::optional<std::string> file,
               std::string message);

  // Discovery and selection.
  void ScanRoot(const PackageRoot& root);
  std::optional<std::vector<std::filesystem::path>> ListFolders(
      const std::filesystem::path& folder);
  /// Reads the folder's manifest when it has one; false when it has none.
  bool TryManifest(const std::filesystem::path& folder, const std::string& origin);
  /// The names in `folder` (not folders) that equal the manifest's name ignoring case, ordinal
  /// order.
  static std::vector<std::string> ManifestNames(const std::filesystem::path& folder);
  /// `text`: the manifest's text when already read.
  void ReadManifest(const std::filesystem::path& folder, const std::string& origin,
                    std::optional<std::string> text);
  void MarkInvalid(Candidate& candidate, std::string message);
  void PickVersions();
  void SetInstallOrder();
  void CheckCore();
  void CheckDependencies();
  void ApplyTakedowns();
  void LoadRegistries();
  void LoadLocalOverrides(const std::filesystem::path& folder);

  // Files and entries.
  /// Reads and registers one registry file; `read` gives its text or throws.
  std::pair<std::optional<std::string>, std::int32_t> ReadRegistryFile(
      const std::function<std::string()>& read, const std::string& label,
      const std::string& package, const std::string& type, std::int32_t priority);
  bool IsTakenDown(const std::string& registry, const std::string& key,
                   const std::string& lowerPackage) const;
  /// Makes room in the registry's map before a file's entries are registered.
  void Reserve(std::string_view registry, std::size_t extra);
  void RestrictEntry(const EntryOrigin& origin, JsonValue& entry);
  bool RegisterEntry(const EntryOrigin& origin, JsonValue& entry, std::size_t position);
  template <typename T>
  bool RegisterTyped(KeyedMap<Sourced<T>>& map, const EntryOrigin& origin, const JsonValue& entry);
  bool AddAirline(const EntryOrigin& origin, JsonValue& entry);
  std::uint32_t OriginOf(const EntryOrigin& origin);
  void NoteAirlineOfPackage(std::string_view package, std::optional<std::string_view> code);
  void NoteAirlinePackage(std::optional<std::string_view> code, std::string_view package,
                          std::int32_t priority);
  void NoteEntryAirline(const EntryOrigin& origin, const JsonObject& entry, bool ignoreCase);
  void StripMapProduct(const EntryOrigin& origin, JsonObject& entry);
  void AddBranding(const EntryOrigin& origin, JsonValue& entry);

  // After all packages.
  void MergeAirlines();
  void RegisterPendingGuis();
  void BuildIataAliases();
  void NoteReplaced();
  void SortPackages();

  /// Once a registry file is read: when its issues went past MaxIssuesPerFile, adds the issue
  /// that counts the ones left out, or brings it up to date.
  class FileIssueCap {
   public:
    FileIssueCap(CatalogLoader& loader, const std::string& package, const std::string& file);
    FileIssueCap(const FileIssueCap&) = delete;
    FileIssueCap& operator=(const FileIssueCap&) = delete;
    ~FileIssueCap();

   private:
    CatalogLoader& loader_;
    const std::string& package_;
    const std::string& file_;
  };
  struct FileIssueCount {
    std::size_t Listed = 0;
    std::size_t LeftOut = 0;
    bool LeftOutError = false;
    /// Where the issue counting the ones left out stands in the catalog's issues.
    std::optional<std::size_t> Summary;
  };
  /// True when the issue is to be left out under the cap of its file. Every issue naming a
  /// package and a file counts, whenever it comes: checks after all packages (merged airlines,
  /// airline GUIs, IATA aliases) can find as many faults in one file as its reading can.
  bool OverFileCap(const std::string& severity, const std::optional<std::string>& package,
                   const std::optional<std::string>& file);
  void SummarizeLeftOutIssues(const std::pair<std::string, std::string>& file,
                              FileIssueCount& count);

  PackageCatalog& catalog_;
  std::map<std::pair<std::string, std::string>, FileIssueCount> fileIssueCounts_;
  const CatalogLoadOptions& options_;
  ::aislewing::registry::Registries& registries_;
  std::vector<Candidate> candidates_;
  std::set<std::pair<std::string, std::string>> entryTakedowns_;
  std::set<std::tuple<std::string, std::string, std::string>> packageEntryTakedowns_;
  std::vector<LayerOrigin> origins_;
  std::vector<AirlineNote> airlineNotes_;
  /// The packages airline notes name, by their place here, and the place of the one noted last.
  std::vector<std::string> notedPackages_;
  std::uint32_t notedPackage_ = 0;
  std::vector<AirlineContribution> airlineContributions_;
  std::vector<PendingGui> pendingGuis_;
  /// Listed registry files not read yet, by file name without ".json": a registry's map is made
  /// room for once, on the guess that files named after it hold as many entries as the first,
  /// rather than grown (and its large entries moved) again and again.
  KeyedMap<std::size_t> filesLeft_;
};

}  // namespace aislewing::registry::detail
