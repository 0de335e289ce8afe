/*
 * Builds a package catalog from folders on disk. Run takes a shared list of candidates through
 * fixed phases: discovery fills it, selection changes the status of those that lose or don't fit,
 * and the rest are read in rising priority. Typed entries go straight into the catalog's
 * registries, where a later one of equal or higher priority replaces the one there. Airline
 * definitions and the GUIs of airline packages are held back, each with an index into a shared
 * table of origins, until everything has been read. Problems in manifests and registry files
 * become issues on the catalog instead of ending the load.
 */
#include "registry/detail/CatalogLoader.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>

#include "common/FileDescriptor.hpp"
#include "registry/PackageTypes.hpp"
#include "registry/RegistryFileHeader.hpp"
#include "registry/RegistryJson.hpp"
#include "registry/RegistryNames.hpp"
#include "registry/TimeZoneData.hpp"
#include "registry/detail/JsonMembers.hpp"

namespace aislewing::registry::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ManifestFile = PackageManifest::FileName;

// An absent text counts as blank, so a caller may dereference the optional once this has returned
// false.
bool IsBlank(std::optional<std::string_view> text) {
  return !text || Text::IsNullOrWhiteSpace(*text);
}

// The separator goes in as soon as some text stands before it: "a", "b" and ", " give "a, b", and
// an empty list gives an empty text.
std::string Join(const auto& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

/// Removes every member whose name equals `name` ignoring case; true when there was one.
bool EraseIgnoreCase(JsonObject& object, std::string_view name) {
  bool erased = false;
  for (;;) {
    // The spelling is copied out and erased after the scan, so the object doesn't change while it
    // is walked and the name given to Erase doesn't lie in the member being removed. The scan then
    // starts again, so that "Name" and "NAME" in one object both go.
    std::optional<std::string> spelling;
    for (const auto& member : object) {
      if (Text::EqualsOrdinalIgnoreCase(member.Name, name)) spelling = member.Name;
    }
    if (!spelling) return erased;
    object.Erase(*spelling);
    erased = true;
  }
}

/// Sets the member that equals `name` ignoring case in place (keeping its first spelling), or
/// appends it.
void SetIgnoreCase(JsonObject& object, std::string_view name, JsonValue value) {
  for (auto& member : object) {
    if (Text::EqualsOrdinalIgnoreCase(member.Name, name)) {
      member.Value = std::move(value);
      return;
    }
  }
  object.Add(std::string(name), std::move(value));
}

/// A member that is a JSON string, trimmed; none otherwise.
std::optional<std::string> TrimmedString(const JsonValue* value) {
  // A null pointer is what a lookup gives for a missing member, so the result of Find can be
  // passed in unchecked.
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string(Text::Trim(value->AsString()));
}

/// The same as a view into the tree, for texts that are only compared or looked up.
std::optional<std::string_view> TrimmedView(const JsonValue* value) {
  // The view borrows the characters of the JSON string: it must be used before the value is moved
  // from, changed or destroyed.
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return Text::Trim(value->AsString());
}

// Entry takedowns are stored and looked up in this form. Both sides have to go through it, or a
// takedown written "abc" would miss the entry "ABC".
std::string UpperInvariant(std::string_view text) {
  return Text::ToUpperInvariant(text);
}

/// Whether `target` lies below `folder`, component by component (the folder itself is not below).
bool IsBelow(const fs::path& folder, const fs::path& target) {
  // Comparing components rather than text keeps "/p/ab/x" from counting as below "/p/a". The
  // comparison is purely lexical, so both paths have to be normal already, and a folder with a
  // trailing slash would match nothing, because its last component is empty.
  auto inside = folder.begin();
  auto candidate = target.begin();
  for (; inside != folder.end(); ++inside, ++candidate) {
    if (candidate == target.end() || *inside != *candidate) return false;
  }
  return candidate != target.end();
}

/// A listed path as a normal path relative to the package folder: a backslash is a separator
/// (packages are written for Windows); empty, absolute and NUL-containing paths, and any that
/// lead out of the folder by "..", give none.
std::optional<fs::path> NormalInside(std::string_view listed) {
  if (listed.empty() || listed.find('\0') != std::string_view::npos) return std::nullopt;
  std::string relative(listed);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.front() == '/') return std::nullopt;
  // Normalising folds inner ".." away and leaves those that climb out at the front, so looking at
  // the first component is enough: "data/../x.json" becomes "x.json" and passes, while
  // "a/../../x.json" becomes "../x.json" and is refused.
  fs::path normal = fs::path(relative).lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return std::nullopt;
  return normal;
}

/// The file a listed path names inside the package folder (given canonical); none for the paths
/// NormalInside refuses and for any that lead outside the folder by a symlink.
std::optional<fs::path> ResolveInside(const fs::path& folder, std::string_view listed) {
  const auto inside = NormalInside(listed);
  if (!inside) return std::nullopt;
  const fs::path& normal = *inside;
  // The path opened is the normalised one, so only symlinks along it can lead elsewhere.
  fs::path target = folder;
  // Walks down one component at a time with symlink_status, which doesn't follow links. The first
  // link met sends the whole path through weakly_canonical, so links further along are resolved
  // with it and a single IsBelow test judges where everything ends up.
  for (const auto& part : normal) {
    if (part.empty()) continue;
    target /= part;
    std::error_code error;
    const auto status = fs::symlink_status(target, error);
    // Below a component that doesn't exist there is no link to follow, so the walk ends. The path
    // is still returned; callers find out with IsRegularFile whether there is a file.
    if (error || !fs::exists(status)) break;
    if (fs::is_symlink(status)) {
      const fs::path resolved = fs::weakly_canonical(folder / normal, error);
      if (error || !IsBelow(folder, resolved)) return std::nullopt;
      // The resolved path is returned rather than the listed one, so the caller opens the place
      // that was checked.
      return resolved;
    }
  }
  target = folder / normal;
  if (!IsBelow(folder, target)) return std::nullopt;
  return target;
}

/// A listed file's name without its folders and ".json", as registry files are usually named.
std::string_view FileStem(std::string_view listed) {
  // Both kinds of slash end a folder name, so "Data\Airlines.JSON" gives "Airlines". A name that
  // is nothing but ".json" is kept whole, since the size must be greater than the extension's. The
  // result is a view into the argument and lives no longer than it.
  const auto slash = listed.find_last_of("/\\");
  if (slash != std::string_view::npos) listed.remove_prefix(slash + 1);
  constexpr std::string_view Extension = ".json";
  if (listed.size() > Extension.size() &&
      Text::EqualsOrdinalIgnoreCase(listed.substr(listed.size() - Extension.size()), Extension)) {
    listed.remove_suffix(Extension.size());
  }
  return listed;
}

// Follows symlinks, and an error while asking counts as no regular file instead of throwing.
bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Falls back on the path as given when it can't be made absolute. Trailing slashes go, so
// "/p/./a/" becomes "/p/a", while "/" itself stays. Candidate::Id relies on this: it may use the
// last component as an id, and that component would be empty after a trailing slash.
std::string FullPath(const fs::path& path) {
  std::error_code error;
  fs::path full = fs::absolute(path, error);
  if (error) full = path;
  full = full.lexically_normal();
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string Describe(const std::exception& failure) {
  return failure.what();
}

/// Culture-aware order of ids: the ICU root collator.
class IdCollator {
 public:
  // A collator that can't be created is no error: the pointer stays null and Compare uses ordinal
  // order instead.
  IdCollator() {
    UErrorCode status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) collator_.reset();
  }
  // Gives -1, 0 or 1 from the collator. A comparison that fails in ICU is answered by ordinal
  // order for that pair.
  int Compare(const std::string& a, const std::string& b) const {
    if (!collator_) return Text::CompareOrdinal(a, b);
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator_->compareUTF8(a, b, status);
    if (U_FAILURE(status)) return Text::CompareOrdinal(a, b);
    return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

// ---- Candidate ----

std::string Candidate::Id() const {
  // The folder's name serves when the manifest couldn't be read or names no id, so that issues and
  // the package list still have something to call the candidate.
  if (Manifest && Manifest->Id) return *Manifest->Id;
  return fs::path(Path).filename().string();
}

std::string Candidate::Type() const {
  if (Manifest && Manifest->Type) return *Manifest->Type;
  return "unknown";
}

std::int32_t Candidate::Priority() const {
  // The install order lifts a package within its layer: with orders 1 and 2, the package installed
  // later gets the higher priority and wins where both define the same key.
  return PackageTypes::Layer(Type()) + InstallOrder;
}

// Copies the candidate into the form the catalog keeps. Called from SortPackages at the very end,
// because the status, the problems and the "replaced by" lines change until then. A missing name
// is shown as the id and a missing version as "?".
PackageInfo Candidate::Info() const {
  PackageInfo info;
  info.Id = Id();
  info.Type = Type();
  info.Name = Manifest && Manifest->Name ? *Manifest->Name : info.Id;
  info.Version = Manifest && Manifest->Version ? *Manifest->Version : "?";
  info.Origin = Origin;
  info.Path = Path;
  info.Status = Status;
  if (Manifest) {
    info.Homepage = Manifest->Homepage;
    info.License = Manifest->License;
    if (Manifest->Attribution) info.Attribution = *Manifest->Attribution;
    if (Manifest->Modules) {
      for (const auto& module : *Manifest->Modules) {
        if (module.Id) info.Modules.push_back(*module.Id);
      }
    }
  }
  info.DataVersion = DataVersion;
  info.Entries = Entries;
  info.Problems = Problems;
  info.Replaced = Replaced;
  return info;
}

// ---- Load ----

CatalogLoader::CatalogLoader(PackageCatalog& catalog, const CatalogLoadOptions& options)
    : catalog_(catalog), options_(options), registries_(catalog.Registries) {}

// The order of the phases matters. Versions are picked before dependencies are checked, so that a
// superseded copy can't meet one. The install order is part of the priority LoadRegistries sorts
// by, and takedowns must be known before entries are read. IATA aliases and the "replaced by"
// lines use the merged airline records. SortPackages copies the candidates, so whatever is added
// to them later would be lost.
void CatalogLoader::Run(const std::vector<PackageRoot>& roots,
                        const std::optional<fs::path>& overridesDir) {
  // Every root is listed in the catalog, including those ScanRoot then passes over because they
  // don't exist.
  for (const auto& root : roots) catalog_.Roots.push_back(root.Path);
  for (const auto& root : roots) ScanRoot(root);
  PickVersions();
  SetInstallOrder();
  CheckCore();
  CheckDependencies();
  ApplyTakedowns();
  LoadRegistries();
  // The overrides join after selection, so version picking, dependency checks and takedowns of
  // whole packages don't touch them. Takedowns of single entries do, since the files go through
  // ReadRegistryFile like those of a package.
  if (overridesDir) LoadLocalOverrides(*overridesDir);
  MergeAirlines();
  RegisterPendingGuis();
  BuildIataAliases();
  NoteReplaced();
  // Merging airlines and registering GUIs can add issues to files whose summary was already
  // written, so the summaries are brought up to date once no more issues can come.
  for (auto& [file, count] : fileIssueCounts_) SummarizeLeftOutIssues(file, count);
  SortPackages();
}

void CatalogLoader::Error(std::optional<std::string> package, std::optional<std::string> file,
                          std::string message) {
  if (OverFileCap("error", package, file)) return;
  catalog_.Issues.push_back({"error", std::move(package), std::move(file), std::move(message)});
}

void CatalogLoader::Warning(std::optional<std::string> package, std::optional<std::string> file,
                            std::string message) {
  if (OverFileCap("warning", package, file)) return;
  catalog_.Issues.push_back({"warning", std::move(package), std::move(file), std::move(message)});
}

// Counts as well as answers, so it must be asked once per issue. Issues without a package or a
// file have no cap. With a cap of N, the first N issues of a file are let through, and issue N + 1
// makes LeftOut 1 and is dropped.
bool CatalogLoader::OverFileCap(const std::string& severity,
                                const std::optional<std::string>& package,
                                const std::optional<std::string>& file) {
  if (!package || !file) return false;
  auto& count = fileIssueCounts_[{*package, *file}];
  if (count.Listed < PackageCatalog::MaxIssuesPerFile) {
    ++count.Listed;
    return false;
  }
  ++count.LeftOut;
  count.LeftOutError = count.LeftOutError || severity == "error";
  return true;
}

void CatalogLoader::SummarizeLeftOutIssues(const std::pair<std::string, std::string>& file,
                                           FileIssueCount& count) {
  if (count.LeftOut == 0) return;
  // An error among those left out keeps the file's count of errors honest: the installer's
  // vetting and the report's error total still see one.
  CatalogIssue summary{count.LeftOutError ? "error" : "warning", file.first, file.second,
                       "Only the first " + std::to_string(PackageCatalog::MaxIssuesPerFile) +
                           " issues of this file are listed; " + std::to_string(count.LeftOut) +
                           " more were found."};
  // A file may be summarized more than once: after it is read and again at the end of Run. The
  // remembered index lets the second text overwrite the first, which holds only while nothing is
  // removed from or inserted into the middle of the issue list.
  if (count.Summary) {
    catalog_.Issues[*count.Summary] = std::move(summary);
    return;
  }
  // Appended directly rather than through Error or Warning, because the file is over its cap by
  // now and the summary would be counted as left out itself.
  count.Summary = catalog_.Issues.size();
  catalog_.Issues.push_back(std::move(summary));
}

CatalogLoader::FileIssueCap::FileIssueCap(CatalogLoader& loader, const std::string& package,
                                          const std::string& file)
    : loader_(loader), package_(package), file_(file) {}

// Runs on every way out of ReadRegistryFile, early returns included, so the summary stands right
// behind the issues of its file. The count is looked up with find, so a file without issues gets
// no record here.
CatalogLoader::FileIssueCap::~FileIssueCap() {
  const std::pair<std::string, std::string> key{package_, file_};
  if (auto found = loader_.fileIssueCounts_.find(key); found != loader_.fileIssueCounts_.end()) {
    loader_.SummarizeLeftOutIssues(key, found->second);
  }
}

// ---- Discovery ----

std::optional<std::vector<fs::path>> CatalogLoader::ListFolders(const fs::path& folder) {
  // None means the listing failed, which has been warned about here; an empty list means there are
  // no folders. A failure midway drops the folders found so far.
  std::vector<fs::path> folders;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // Has an error of its own: an entry whose kind can't be told is passed over, while a failure
    // in the shared one would end the loop.
    std::error_code kindError;
    if (it->is_directory(kindError)) folders.push_back(it->path());
  }
  if (error) {
    Warning(std::nullopt, std::nullopt, "Can't list " + folder.string() + ": " + error.message());
    return std::nullopt;
  }
  // A directory iterator promises no order. Sorting makes the order of discovery repeatable, and
  // PickVersions uses that order to decide between equal versions.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return Text::CompareOrdinalIgnoreCase(a.filename().string(), b.filename().string()) < 0;
  });
  return folders;
}

// Looks for packages at three depths: the root itself, its folders, and the folders inside those.
// A folder with a manifest isn't searched further. So root/a and root/group/b are found when they
// hold manifests, while root/group/sub/c is not. A root that doesn't exist is passed over without
// an issue.
void CatalogLoader::ScanRoot(const PackageRoot& root) {
  const fs::path rootPath(root.Path);
  std::error_code error;
  if (!fs::is_directory(rootPath, error)) return;
  if (TryManifest(rootPath, root.Origin)) return;
  const auto folders = ListFolders(rootPath);
  if (!folders) return;
  for (const auto& folder : *folders) {
    if (TryManifest(folder, root.Origin)) continue;
    const auto inner = ListFolders(folder);
    if (!inner) continue;
    for (const auto& innerFolder : *inner) TryManifest(innerFolder, root.Origin);
  }
}

// True means the folder is taken as a package, even when its manifest then proves invalid;
// ScanRoot looks no deeper into it. False lets the search go on below.
bool CatalogLoader::TryManifest(const fs::path& folder, const std::string& origin) {
  // A package folder's manifest is read straight away; only a folder whose manifest can't be
  // read is asked whether it has one (then the reading fails again, and says why). A folder of
  // that name is no manifest: its parent is looked inside like any other folder.
  const fs::path manifest = folder / ManifestFile;
  std::optional<std::string> text;
  try {
    text = RegistryJson::ReadFile(manifest, RegistryJson::ManifestMaxBytes);
  } catch (const std::exception&) {
    std::error_code error;
    if (!fs::exists(manifest, error) || fs::is_directory(manifest, error)) return false;
  }
  ReadManifest(folder, origin, std::move(text));
  return true;
}

// Collects every spelling of the manifest's name in the folder; a file system that tells letter
// case apart can hold several. Sorted, so that the message naming them doesn't depend on the
// directory's order.
std::vector<std::string> CatalogLoader::ManifestNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kindError;
    if (Text::EqualsOrdinalIgnoreCase(name, ManifestFile) && !it->is_directory(kindError)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Text::CompareOrdinal(a, b) < 0;
  });
  return names;
}

// Takes the candidate out of the load but leaves it in the list, so it still appears among the
// packages with its problem. The message goes both to the candidate and to the catalog's issues.
void CatalogLoader::MarkInvalid(Candidate& candidate, std::string message) {
  candidate.Status = "invalid";
  candidate.Problems.push_back(message);
  Error(candidate.Id(), std::string(ManifestFile), std::move(message));
}

void CatalogLoader::ReadManifest(const fs::path& folder, const std::string& origin,
                                 std::optional<std::string> text) {
  // Added before anything is checked, so a folder with a broken manifest is listed too. The
  // reference is used to the end of the method, so no other candidate may be added meanwhile.
  candidates_.push_back({});
  Candidate& candidate = candidates_.back();
  candidate.Path = FullPath(folder);
  candidate.Origin = origin;
  // Two spellings of the manifest's name are two manifests where names ignore letter case: which
  // one counts would depend on where the folder lies, so neither does.
  if (const auto names = ManifestNames(folder); names.size() > 1) {
    MarkInvalid(candidate, "Manifest is ambiguous: the folder holds " + Join(names, ", ") +
                               ", names that differ only in letter case.");
    return;
  }
  try {
    // Without a text the first read has failed. Reading again normally throws the same failure,
    // which the handler below turns into the candidate's problem.
    if (!text) text = RegistryJson::ReadFile(folder / ManifestFile, RegistryJson::ManifestMaxBytes);
    auto manifest = PackageManifest::Parse(*text);
    if (!manifest) {
      MarkInvalid(candidate, "Manifest is empty.");
      return;
    }
    // Kept before its members are checked, so the problems reported below carry the id the
    // manifest gives rather than the folder's name.
    candidate.Manifest = std::move(manifest);
  } catch (const std::exception& failure) {
    MarkInvalid(candidate, "Manifest can't be read: " + Describe(failure));
    return;
  }
  const auto& manifest = *candidate.Manifest;
  if (manifest.SchemaVersion != 1) {
    MarkInvalid(candidate, "Manifest schemaVersion " + std::to_string(manifest.SchemaVersion) +
                               " isn't supported (this bridge reads 1).");
    return;
  }
  if (IsBlank(manifest.Id) || !IsPackageId(*manifest.Id)) {
    MarkInvalid(candidate, "Package ID '" + manifest.Id.value_or("") +
                               "' is missing or not lower-case letters, digits, dots and dashes.");
    return;
  }
  if (!manifest.Type || !PackageTypes::IsKnown(*manifest.Type)) {
    MarkInvalid(candidate, "Unknown package type '" + manifest.Type.value_or("") + "'.");
    return;
  }
  const auto version = PackageVersion::TryParse(manifest.Version);
  if (!version) {
    MarkInvalid(candidate,
                "Version '" + manifest.Version.value_or("") + "' isn't major.minor.patch.");
    return;
  }
  // A candidate that gets this far has a manifest with a valid id, a known type and a parsed
  // version. The later phases count on that when they dereference the manifest of a loaded
  // candidate.
  candidate.Version = *version;
  // Only a warning: the package stays loaded, and ApplyTakedowns reads the takedowns of data packs
  // alone.
  if (manifest.Takedowns && !manifest.Takedowns->empty() && *manifest.Type != "data") {
    Warning(candidate.Id(), std::string(ManifestFile),
            "Takedowns are only honoured in data packs (PKG-09); ignored.");
  }
}

// ---- Selection ----

void CatalogLoader::PickVersions() {
  // Leaves one loaded candidate per id. Those already found invalid don't compete, so a broken
  // newer copy can't push out a working older one.
  KeyedMap<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (candidates_[i].IsLoaded()) groups[candidates_[i].Id()].push_back(i);
  }
  for (auto& [id, group] : groups) {
    if (group.size() < 2) continue;
    // Reversed first, then sorted stably by falling version, so among equal versions the one found
    // last stays in front. With 1.2.0, 1.3.0 and 1.3.0 found in that order, the third wins and the
    // other two are marked superseded.
    std::vector<std::size_t> ordered(group.rbegin(), group.rend());  // later found first
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
      return candidates_[a].Version.CompareTo(candidates_[b].Version) > 0;
    });
    const Candidate& winner = candidates_[ordered.front()];
    const std::string problem =
        "Superseded by version " + winner.Version.ToString() + " in " + winner.Path + ".";
    for (std::size_t i = 1; i < ordered.size(); ++i) {
      candidates_[ordered[i]].Status = "superseded";
      candidates_[ordered[i]].Problems.push_back(problem);
    }
  }
}

// Numbers the installed airline packages from 1 upwards, oldest folder first. Candidates that
// aren't loaded take numbers too; the gaps do no harm, as only the order counts.
void CatalogLoader::SetInstallOrder() {
  using Time = fs::file_time_type;
  // Holds pointers to the candidates, so none may be added until the numbers are given out.
  std::vector<std::pair<Time, Candidate*>> installed;
  for (auto& candidate : candidates_) {
    if (candidate.Origin != "installed" || candidate.Type() != "airline") continue;
    std::optional<Time> time;
    time = options_.FolderTime ? options_.FolderTime(candidate.Path)
                               : PackageCatalog::FolderInstallTime(candidate.Path);
    // A folder without a known time counts as the oldest. Times 30, none and 10 give the orders 3,
    // 1 and 2; equal times are settled by id.
    installed.emplace_back(time.value_or(Time::min()), &candidate);
  }
  std::stable_sort(installed.begin(), installed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return Text::CompareOrdinal(a.second->Id(), b.second->Id()) < 0;
  });
  std::int32_t order = 0;
  for (auto& [time, candidate] : installed) candidate->InstallOrder = ++order;
}

// Checks the bridge's version against the half-open range from Min up to but not including Below.
// With Min 1.2.0 and Below 2.0.0, bridge 1.2.0 fits and 2.0.0 doesn't. A bound that can't be
// parsed sets no limit, and with an unreadable bridge version nothing is checked.
void CatalogLoader::CheckCore() {
  const auto bridge = PackageVersion::TryParse(catalog_.BridgeVersion);
  if (!bridge) return;
  for (auto& candidate : candidates_) {
    if (!candidate.IsLoaded() || !candidate.Manifest->Core) continue;
    const auto& core = *candidate.Manifest->Core;
    std::optional<std::string> problem;
    const auto min = PackageVersion::TryParse(core.Min);
    const auto below = PackageVersion::TryParse(core.Below);
    if (min && bridge->CompareTo(*min) < 0) {
      problem =
          "Needs Aislewing " + *core.Min + " or later (this is " + catalog_.BridgeVersion + ").";
    } else if (below && bridge->CompareTo(*below) >= 0) {
      problem =
          "Made for Aislewing before " + *core.Below + " (this is " + catalog_.BridgeVersion + ").";
    }
    if (!problem) continue;
    candidate.Status = "incompatible";
    candidate.Problems.push_back(*problem);
    Warning(candidate.Id(), std::nullopt, *problem);
  }
}

void CatalogLoader::CheckDependencies() {
  // One package falling out can leave others without what they need, so passes repeat until one
  // changes nothing. If a needs b, b needs c and c is absent, the first pass drops b, the second
  // a, and the third ends the loop. It must end, since each further pass has cost a loaded
  // package. Packages that need each other both stay.
  for (bool changed = true; changed;) {
    changed = false;
    // Built anew in each pass and not updated during it, so the outcome doesn't depend on the
    // order in which packages are looked at.
    KeyedMap<std::size_t> loaded;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (candidates_[i].IsLoaded() && !loaded.contains(candidates_[i].Id())) {
        loaded.InsertOrAssign(candidates_[i].Id(), i);
      }
    }
    for (const auto& [id, index] : loaded) {
      Candidate& candidate = candidates_[index];
      if (!candidate.Manifest || !candidate.Manifest->Dependencies) continue;
      for (const auto& dependency : *candidate.Manifest->Dependencies) {
        const std::string dependencyId = dependency.Id.value_or("");
        std::optional<std::string> problem;
        if (const auto* found = dependency.Id ? loaded.Find(dependencyId) : nullptr) {
          // A minimum version that can't be parsed leaves the dependency met by whatever version
          // is loaded.
          const auto min = PackageVersion::TryParse(dependency.MinVersion);
          const Candidate& provider = candidates_[*found];
          if (min && provider.Version.CompareTo(*min) < 0) {
            problem = "Needs " + dependencyId + " " + *dependency.MinVersion +
                      " or later (installed: " + provider.Version.ToString() + ").";
          }
        } else {
          // Searches all candidates, not just the loaded ones, to tell a package that is there but
          // was rejected from one that isn't there; the message then gives its status.
          const auto present =
              std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& other) {
                return dependency.Id && Text::EqualsOrdinalIgnoreCase(other.Id(), dependencyId);
              });
          problem = present != candidates_.end()
                        ? "Needs package " + dependencyId + ", which isn't loaded (" +
                              present->Status + ")."
                        : "Needs package " + dependencyId + ", which isn't installed.";
        }
        if (!problem) continue;
        candidate.Status = "missing-dependency";
        candidate.Problems.push_back(*problem);
        Warning(candidate.Id(), std::nullopt, *problem);
        changed = true;
        // The first unmet dependency settles the matter, so a package gets one problem here even
        // if several are unmet.
        break;
      }
    }
  }
}

void CatalogLoader::ApplyTakedowns() {
  // The list of data packs is fixed before the first takedown is applied. A data pack taken down
  // by another one therefore still has its own takedowns carried out, whichever of them comes
  // first.
  std::vector<std::size_t> dataPacks;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (candidates_[i].IsLoaded() && candidates_[i].Type() == "data") dataPacks.push_back(i);
  }
  bool tookDown = false;
  for (const std::size_t index : dataPacks) {
    const std::string dataPack = candidates_[index].Id();
    const auto& takedowns = candidates_[index].Manifest->Takedowns;
    if (!takedowns) continue;
    for (const auto& takedown : *takedowns) {
      if (takedown.Package && !takedown.Entry) {
        for (auto& target : candidates_) {
          if (!target.IsLoaded() ||
              !Text::EqualsOrdinalIgnoreCase(target.Id(), *takedown.Package)) {
            continue;
          }
          if (target.Type() == "core") {
            Warning(dataPack, std::string(ManifestFile),
                    "Can't take down the core package " + *takedown.Package + ".");
            continue;
          }
          target.Status = "taken-down";
          target.Problems.push_back(takedown.Reason ? "Taken down by " + dataPack + ": " +
                                                          *takedown.Reason + "."
                                                    : "Taken down by " + dataPack + ".");
          tookDown = true;
        }
      } else if (takedown.Registry && takedown.Entry) {
        // With a package named, the entry is taken down only where it comes from that package;
        // without one, wherever it comes from. Entry keys are kept in upper case and package ids
        // in lower case, and IsTakenDown has to build its lookups the same way.
        if (takedown.Package) {
          packageEntryTakedowns_.emplace(*takedown.Registry, UpperInvariant(*takedown.Entry),
                                         Text::ToLowerInvariant(*takedown.Package));
        } else {
          entryTakedowns_.emplace(*takedown.Registry, UpperInvariant(*takedown.Entry));
        }
      }
    }
  }
  // Packages that depended on one just taken down have to fall out as well. Takedowns of entries
  // don't affect dependencies, so they don't call for this.
  if (tookDown) CheckDependencies();
}

// ---- Package contents ----

void CatalogLoader::LoadRegistries() {
  // The pointers stay good because no candidate is added before LoadLocalOverrides, which runs
  // after this method.
  std::vector<Candidate*> loaded;
  for (auto& candidate : candidates_) {
    if (candidate.IsLoaded()) loaded.push_back(&candidate);
  }
  // Rising priority lets each later package replace what earlier ones brought. Equal priorities
  // are ordered by id, so the winner is the same in every run.
  std::stable_sort(loaded.begin(), loaded.end(), [](const Candidate* a, const Candidate* b) {
    if (a->Priority() != b->Priority()) return a->Priority() < b->Priority();
    return Text::CompareOrdinal(a->Id(), b->Id()) < 0;
  });
  for (const Candidate* candidate : loaded) {
    if (!candidate->Manifest->Registries) continue;
    for (const auto& listed : *candidate->Manifest->Registries) {
      // Counts the files still to come by name, over all packages. ReadRegistryFile takes one off
      // as it begins a file and uses the rest to guess how much room a registry will need: three
      // packages listing "maps.json" make 3 here, and 2 while the first of them is read.
      ++filesLeft_[std::string(FileStem(listed))];
    }
  }
  for (Candidate* candidate : loaded) {
    const std::string id = candidate->Id();
    const std::string type = candidate->Type();
    const auto& manifest = *candidate->Manifest;
    // The canonical folder is found only for the paths that are checked by their text.
    std::optional<fs::path> folder;
    std::error_code folderError;
    const auto inside = [&](std::string_view listed) -> std::optional<fs::path> {
      // Tried once per package. After a failure the folder still has a value and the error stands,
      // so every later path is refused without another try.
      if (!folder) folder = fs::canonical(candidate->Path, folderError);
      return folderError ? std::nullopt : ResolveInside(*folder, listed);
    };
    // Registry files are opened below the folder held open, where the system keeps each lookup
    // inside it; a file that lookup can't read is checked and read by its path instead.
    const FileDescriptor folderHandle(
        manifest.Registries ? RegistryJson::OpenFolder(candidate->Path) : -1);
    if (manifest.Modules) {
      for (const auto& module : *manifest.Modules) {
        if (!module.Id) continue;
        // Packages come in rising priority, so the module goes to the last one that lists it. The
        // warning is left out when a package repeats a module of its own.
        if (const auto* owner = registries_.Modules.Find(*module.Id); owner && *owner != id) {
          Warning(
              id, std::string(ManifestFile),
              "Module " + *module.Id + " is also provided by " + *owner + "; using " + id + ".");
        }
        registries_.Modules.InsertOrAssign(*module.Id, id);
        registries_.ModuleRecords.InsertOrAssign(*module.Id, module);
      }
    }
    if (manifest.Registries) {
      for (const auto& listed : *manifest.Registries) {
        // Reading below the folder ends in a text, in a failure, or in neither: the path was
        // refused, there is no folder handle, or the read gave nothing. Only in the last case is
        // the file looked up by its path, where a path that leads outside or a missing file gets
        // an issue of its own.
        std::optional<std::string> text;
        std::optional<std::string> failure;
        if (const auto normal = NormalInside(listed); normal && folderHandle.Get() >= 0) {
          try {
            text = RegistryJson::ReadFileBelow(folderHandle.Get(), normal->string(),
                                               RegistryJson::RegistryFileMaxBytes);
          } catch (const std::exception& error) {
            failure = Describe(error);
          }
        }
        std::optional<fs::path> path;
        if (!text && !failure) {
          path = inside(listed);
          if (!path) {
            Error(id, listed, "Registry path points outside the package.");
            continue;
          }
          if (!IsRegularFile(*path)) {
            Error(id, listed, "Registry file listed in the manifest doesn't exist.");
            continue;
          }
        }
        auto [dataVersion, count] = ReadRegistryFile(
            [&] {
              // The earlier failure is thrown here, inside the callback, so that ReadRegistryFile
              // reports it as it does other unreadable files. The text is moved out, so the
              // callback can be called once only.
              if (failure) throw FileReadError(*failure);
              if (text) return std::move(*text);
              return RegistryJson::ReadFile(*path, RegistryJson::RegistryFileMaxBytes);
            },
            listed, id, type, candidate->Priority());
        candidate->Entries += count;
        // The package shows the data version of the first of its files that gives one.
        if (!candidate->DataVersion) candidate->DataVersion = std::move(dataVersion);
      }
    }
    // Only the path of a reference file is registered; the file isn't opened here. Its kind, the
    // package's type, its place inside the package and its existence are checked first, and a
    // failed check skips that one file.
    if (manifest.ReferenceData) {
      for (const auto& [kind, listed] : *manifest.ReferenceData) {
        const auto& kinds = TimeZoneData::ReferenceDataKinds;
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
          Error(
              id, std::string(ManifestFile),
              "Unknown reference data '" + kind + "'; expected one of " + Join(kinds, ", ") + ".");
          continue;
        }
        if (!PackageTypes::CanProvideReferenceData(type)) {
          Error(id, std::string(ManifestFile),
                "A " + type +
                    " package can't provide reference data (only core and data packs, "
                    "REG-03); " +
                    kind + " skipped.");
          continue;
        }
        const auto path = inside(listed);
        if (!path) {
          Error(id, listed, "Reference data path points outside the package.");
          continue;
        }
        if (!IsRegularFile(*path)) {
          Error(id, listed, "The " + kind + " file listed in the manifest doesn't exist.");
          continue;
        }
        // No priorities are compared: the order of reading has already put the winner last. The
        // replacement is recorded with the new package first and the old one second.
        if (const auto* previous = registries_.ReferenceData.Find(kind);
            previous && previous->Package != id) {
          registries_.Replaced.push_back({"referenceData", kind, id, previous->Package});
        }
        registries_.ReferenceData.InsertOrAssign(
            kind, Sourced<std::string>{path->string(), id, type, candidate->Priority(), listed});
      }
    }
  }
}

void CatalogLoader::LoadLocalOverrides(const fs::path& folder) {
  std::error_code error;
  // Having no overrides folder is the normal case and raises no issue.
  if (!fs::is_directory(folder, error)) return;
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kindError;
    if (it->path().extension() == ".json" && !it->is_directory(kindError)) {
      files.push_back(it->path());
    }
  }
  // A listing that fails midway drops all override files rather than applying some of them.
  if (error) {
    Warning(std::nullopt, std::nullopt, "Can't list " + folder.string() + ": " + error.message());
    return;
  }
  if (files.empty()) return;
  // The files share one package and one priority, so where two define the same key the one read
  // later wins. With "a.json" and "b.json" that is "b.json", whatever order the directory gives.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return Text::CompareOrdinalIgnoreCase(a.filename().string(), b.filename().string()) < 0;
  });
  // The override files are presented as a package with a manifest made here, so that they get a
  // row in the package list and their entries carry an origin like all others.
  Candidate local;
  local.Path = FullPath(folder);
  local.Origin = "local";
  PackageManifest manifest;
  manifest.SchemaVersion = 1;
  manifest.Id = std::string(PackageCatalog::LocalOverridesId);
  manifest.Type = "local";
  manifest.Name = "Local override files";
  manifest.Version = "0.0.0";
  manifest.Description =
      "Files in the bridge's overrides folder. They take priority over every package and updates "
      "never touch them (REG-04).";
  local.Manifest = std::move(manifest);
  const std::string id(PackageCatalog::LocalOverridesId);
  for (const auto& file : files) {
    auto [dataVersion, count] = ReadRegistryFile(
        [&] { return RegistryJson::ReadFile(file, RegistryJson::RegistryFileMaxBytes); },
        file.filename().string(), id, "local", PackageTypes::Layer("local"));
    local.Entries += count;
    if (!local.DataVersion) local.DataVersion = std::move(dataVersion);
  }
  // Added only now, after LoadRegistries has dropped its pointers to the candidates. NoteReplaced
  // and SortPackages, which run later, include it.
  candidates_.push_back(std::move(local));
}

// ---- One registry file ----

namespace {

/// The keys met so far in one registry file, compared ignoring case, to tell a repeated one. An
/// open-addressing table of places in one buffer of the keys' texts: a file of many tiny entries
/// would otherwise add a hash node and a string (about 72 bytes) per entry while it is read.
class SeenEntryKeys {
 public:
  // Grown as keys come rather than sized for the file's elements, which may not be entries.
  SeenEntryKeys() : slots_(16) {}

  /// True when `key` was not met before.
  bool Insert(std::string_view key) {
    // Keeps at least half of the slots empty, so the probing below is sure to reach an empty one
    // and stop. With 16 slots, eight keys fit, and the ninth doubles the table to 32 first.
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const std::size_t hash = Text::IgnoreCaseHash{}(key);
    const std::size_t mask = slots_.size() - 1;
    // Linear probing: on a taken slot it tries the next one, and the mask wraps the place around
    // at the end. The mask works because the number of slots is a power of two.
    for (std::size_t i = Home(hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.Length == Slot::Empty) {
        slot = {static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(key.size()),
                static_cast<std::uint32_t>(hash)};
        texts_.append(key);
        ++count_;
        return true;
      }
      // The stored half of the hash rules out nearly all different keys, so the texts are rarely
      // compared. Equal hashes alone prove nothing, hence the comparison.
      if (slot.Hash == static_cast<std::uint32_t>(hash) &&
          Text::EqualsOrdinalIgnoreCase(KeyText(slot), key)) {
        return false;
      }
    }
  }

 private:
  struct Slot {
    // An impossible length marks a free slot; zero wouldn't do, as it is the length of an empty
    // key.
    static constexpr std::uint32_t Empty = UINT32_MAX;
    std::uint32_t Offset = 0;
    std::uint32_t Length = Empty;
    std::uint32_t Hash = 0;
  };

  /// The first slot to try: the hash's high bits after a multiplication that spreads every bit
  /// of it, so that keys made to agree in their hashes' low bits don't pile up in one run.
  std::size_t Home(std::size_t hash) const {
    // The shift keeps as many high bits as a place needs: with 16 slots it is 60, which leaves 4
    // bits and so the places 0 to 15.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >>
                                    shift_);
  }

  // The view is made anew from offset and length each time, because the buffer may move when a key
  // is appended.
  std::string_view KeyText(const Slot& slot) const {
    return std::string_view(texts_).substr(slot.Offset, slot.Length);
  }

  void Grow() {
    // After the swap the new, doubled table is in place and the old one is walked. The shift has
    // to drop by one along with the doubling and before Home is called, or keys would be put where
    // Insert doesn't look for them.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.Length == Slot::Empty) continue;
      // Hashed again from the text, because the slot keeps 32 bits of the hash and Home needs the
      // whole of it. The keys are known to differ, so the first free slot will do without
      // comparing them.
      std::size_t i = Home(Text::IgnoreCaseHash{}(KeyText(slot)));
      while (slots_[i].Length != Slot::Empty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // The texts of the keys end to end, without separators; the slots tell where each begins and how
  // long it is.
  std::string texts_;
  std::vector<Slot> slots_;
  /// 64 less the number of bits of a slot's place.
  int shift_ = 60;
  std::size_t count_ = 0;
};

}  // namespace

// Reads one file through the callback, checks its envelope and hands its entries to RegisterEntry.
// Returns the file's data version and how many entries were accepted. A fault in the envelope
// skips the whole file, one in an entry skips that entry.
std::pair<std::optional<std::string>, std::int32_t> CatalogLoader::ReadRegistryFile(
    const std::function<std::string()>& read, const std::string& label, const std::string& package,
    const std::string& type, std::int32_t priority) {
  // Override files were not counted beforehand, so the name may be unknown or its count already
  // zero, and the count must not go below that.
  if (auto* left = filesLeft_.Find(FileStem(label)); left != nullptr && *left > 0) {
    --*left;
  }
  const FileIssueCap cap(*this, package, label);
  // The envelope first, then the entries one element at a time: a file of millions of tiny
  // entries never stands whole as a tree beside its text.
  std::string text;
  RegistryEnvelope document;
  try {
    text = read();
    document = RegistryJson::ReadEnvelope(text);
  } catch (const std::exception& failure) {
    Error(package, label, "Can't be read: " + Describe(failure));
    return {std::nullopt, 0};
  }
  if (!document.IsObject) {
    Error(package, label, "A registry file must be a JSON object.");
    return {std::nullopt, 0};
  }
  const JsonObject& envelope = document.Members;
  const JsonValue* schema = envelope.Find("schemaVersion");
  // Stays empty when the member is missing, isn't a number, or is a number FromJsonValue refuses.
  std::optional<std::int32_t> schemaNumber;
  if (schema != nullptr && schema->IsNumber()) {
    try {
      schemaNumber = FromJsonValue<std::int32_t>(*schema);
    } catch (const JsonError&) {
    }
  }
  // An empty optional is unequal to 1 too, so a missing or unusable version is refused here and
  // the number can be dereferenced below.
  if (schemaNumber != 1) {
    Error(package, label,
          "schemaVersion " + (schemaNumber ? std::to_string(*schemaNumber) : "missing") +
              " isn't supported (this bridge reads 1); file skipped.");
    return {std::nullopt, 0};
  }
  // The envelope's members by their exact names, unlike the entries' case-insensitive reading.
  const JsonValue* registryValue = envelope.Find("registry");
  const RegistryFileHeader header{*schemaNumber, TrimmedString(envelope.Find("dataVersion")),
                                  registryValue != nullptr && registryValue->IsString()
                                      ? std::optional<std::string>(registryValue->AsString())
                                      : std::nullopt};
  const std::optional<std::string>& dataVersion = header.DataVersion;
  const std::string registry = header.Registry.value_or("");
  if (!RegistryNames::IsKnown(registry)) {
    const std::string shown = header.Registry ? registry : "(missing)";
    Error(package, label,
          "Unknown registry '" + shown + "'; expected one of " + Join(RegistryNames::All, ", ") +
              ".");
    // From here on the data version is returned even when the file is skipped, so the package can
    // still show it.
    return {dataVersion, 0};
  }
  if (!PackageTypes::CanContribute(type, registry)) {
    Error(package, label,
          "A " + type + " package can't contribute to the " + registry +
              " registry (03 §2, PKG-08); file skipped.");
    return {dataVersion, 0};
  }
  if (!document.HasEntries) {
    Error(package, label, "Missing the entries array.");
    return {dataVersion, 0};
  }
  const std::string keyName(RegistryNames::KeyMember(registry));
  // Worked out once for the file; IsTakenDown needs it for every entry.
  const std::string lowerPackage = Text::ToLowerInvariant(package);

  std::int32_t count = 0;
  // Elements that aren't entries (a file of bare numbers) must not make room for entries either,
  // so room is made only up to the file's bound.
  const std::size_t entryCount = std::min(document.EntryCount, PackageCatalog::MaxEntriesPerFile);
  SeenEntryKeys seen;
  // The guess is only room: a manifest listing one name many times must not make a huge map.
  constexpr std::size_t MaxGuessedEntries = 8192;
  // The count is kept by file name and looked up by registry name, so the guess works for files
  // named after their registry. A file of 500 entries with three more alike to come asks for 500 +
  // 1500 = 2000 places; one of 5000 asks for 5000 + 8192 = 13192, as the guess is capped.
  const auto* alike = filesLeft_.Find(registry);
  const std::size_t guessed = alike != nullptr ? entryCount * *alike : 0;
  Reserve(registry, entryCount + std::min(guessed, MaxGuessedEntries));
  std::size_t leftOut = 0;
  RegistryJson::ForEachEntry(text, document, [&](JsonValue& entry, std::size_t position) {
    // Positions count every element of the array, including those that aren't entries. The ones
    // past the bound are only counted, so they cost neither issues nor keys.
    if (position >= PackageCatalog::MaxEntriesPerFile) {
      ++leftOut;
      return;
    }
    const auto where = [position] { return "entries[" + std::to_string(position) + "]"; };
    if (!entry.IsObject()) {
      Error(package, label, where() + " isn't an object.");
      return;
    }
    const auto key = TrimmedString(entry.AsObject().Find(keyName));
    if (!key || key->empty()) {
      Error(package, label, where() + " has no " + keyName + "; skipped.");
      return;
    }
    // A repeated key is warned about but still handled. It comes from the same package at the same
    // priority, so registering it puts it over the earlier one.
    if (!seen.Insert(*key)) {
      Warning(package, label,
              registry + " entry " + *key + " appears twice in this file; the later one wins.");
    }
    if (IsTakenDown(registry, *key, lowerPackage)) {
      Warning(package, label,
              registry + " entry " + *key + " is taken down by a data pack (PKG-09).");
      return;
    }
    const EntryOrigin origin{registry, *key, package, type, priority, label};
    // Has to come before registration, so that the members a core or data package may not set are
    // gone before the entry is turned into a record or stored.
    if (PackageTypes::CanProvideReferenceData(type)) RestrictEntry(origin, entry);
    if (RegisterEntry(origin, entry, position)) ++count;
  });
  if (leftOut > 0) {
    // Past the issue cap of the file as well: this one always says why entries are missing.
    catalog_.Issues.push_back({"warning", package, label,
                               "Only the first " +
                                   std::to_string(PackageCatalog::MaxEntriesPerFile) +
                                   " entries of this file are read; " + std::to_string(leftOut) +
                                   " more were left out."});
  }
  return {dataVersion, count};
}

bool CatalogLoader::IsTakenDown(const std::string& registry, const std::string& key,
                                const std::string& lowerPackage) const {
  // Most loads can be expected to leave quickly here, without an upper-case copy being made of
  // each key.
  if (entryTakedowns_.empty() && packageEntryTakedowns_.empty()) return false;
  const std::string upperKey = UpperInvariant(key);
  return entryTakedowns_.contains({registry, upperKey}) ||
         packageEntryTakedowns_.contains({registry, upperKey, lowerPackage});
}

namespace {

/// Room for `extra` more entries, growing at least twofold so that many small files don't copy
/// the map each time.
template <typename Map>
void Grow(Map& map, std::size_t extra) {
  // With room for 100, 90 in use and 20 more coming, 110 are needed and 200 are reserved. When the
  // new entries fit, nothing is done.
  if (map.size() + extra > map.capacity()) {
    map.reserve(std::max(map.size() + extra, map.capacity() * 2));
  }
}

}  // namespace

void CatalogLoader::Reserve(std::string_view registry, std::size_t extra) {
  // Airlines fill two tables at once, the map with their places and the list of definitions to
  // merge. Registries not named here, such as branding, grow as their entries come.
  if (registry == "airlines") {
    Grow(registries_.Airlines, extra);
    Grow(airlineContributions_, extra);
  }
  if (registry == "systems") Grow(registries_.Systems, extra);
  if (registry == "guis") Grow(registries_.Guis, extra);
  if (registry == "maps") Grow(registries_.Maps, extra);
  if (registry == "safetyVideos") Grow(registries_.SafetyVideos, extra);
  if (registry == "portals") Grow(registries_.Portals, extra);
  if (registry == "aircraftProfiles") Grow(registries_.AircraftProfiles, extra);
  if (registry == "aircraftTypes") Grow(registries_.AircraftTypes, extra);
  if (registry == "seatMaps") Grow(registries_.SeatMaps, extra);
}

// ---- Restrictions of core and data packages ----

void CatalogLoader::RestrictEntry(const EntryOrigin& origin, JsonValue& node) {
  // Works on the entry in place: forbidden members and image references are removed and reported,
  // and what remains is registered.
  JsonObject& entry = node.AsObject();
  static constexpr std::string_view airlineMembers[] = {"name", "callsign", "ceased", "custom"};
  static constexpr std::string_view brandingMembers[] = {"airlineName", "programmeName", "logos",
                                                         "strings"};
  std::span<const std::string_view> forbidden;
  const bool airlines = origin.Registry == "airlines";
  if (airlines) {
    forbidden = airlineMembers;
  } else if (origin.Registry == "branding") {
    const bool generic = Text::EqualsOrdinalIgnoreCase(origin.Key, "generic");
    // A core or data package may set "strings" for the generic brand and for no other. That rests
    // on "strings" being the last of the four names, because the generic brand is checked against
    // the first three.
    forbidden = std::span(brandingMembers).first(generic ? 3 : 4);
  }
  const auto refuse = [&](std::string_view what) {
    Error(std::string(origin.Package), std::string(origin.File),
          std::string(origin.Registry) + " entry " + std::string(origin.Key) + ": a " +
              std::string(origin.Type) + " package can't " + std::string(what) +
              " (PKG-02, ADR-010 §6); ignored.");
  };
  for (const auto name : forbidden) {
    // Airline entries are read as records, whose member names match ignoring case.
    const bool removed = airlines ? EraseIgnoreCase(entry, name) : entry.Erase(name);
    if (removed) refuse("set " + std::string(name));
  }
  if (origin.Registry == "branding") {
    // The overrides for single GUIs can carry the same members as the brand itself, so each is
    // checked against the same list; otherwise a forbidden member could be set one level down.
    if (JsonValue* overrides = entry.Find("guiOverrides"); overrides && overrides->IsObject()) {
      for (auto& [gui, value] : overrides->AsObject()) {
        if (!value.IsObject()) continue;
        for (const auto name : forbidden) {
          if (value.AsObject().Erase(name)) {
            refuse("set guiOverrides." + gui + "." + std::string(name));
          }
        }
      }
    }
  }
  // Image references: every object with a "commonsFile" member, in document order.
  struct Reference {
    JsonValue* Container;
    std::string Key;
  };
  // The references are gathered first and removed afterwards, so the tree doesn't change while it
  // is walked. Each is kept as its container and its name there, with the index written as text
  // for an array item.
  std::vector<Reference> references;
  const auto walk = [&references](auto& self, JsonValue& value) -> void {
    if (value.IsObject()) {
      for (auto& member : value.AsObject()) {
        if (member.Value.IsNull()) continue;
        // A reference is noted and not entered, since it will be removed together with all it
        // holds.
        if (member.Value.IsObject() && member.Value.AsObject().Find("commonsFile") != nullptr) {
          references.push_back({&value, member.Name});
        } else {
          self(self, member.Value);
        }
      }
    } else if (value.IsArray()) {
      auto& items = value.AsArray();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].IsNull()) continue;
        if (items[i].IsObject() && items[i].AsObject().Find("commonsFile") != nullptr) {
          references.push_back({&value, std::to_string(i)});
        } else {
          self(self, items[i]);
        }
      }
    }
  };
  walk(walk, node);
  for (const auto& reference : references) refuse("reference images (" + reference.Key + ")");
  // Later references first: removing a member moves the ones after it, so deeper and later
  // containers are changed before the members holding them move.
  for (auto it = references.rbegin(); it != references.rend(); ++it) {
    if (it->Container->IsObject()) {
      it->Container->AsObject().Erase(it->Key);
    } else {
      // An array item is set to null rather than removed, so the other items keep the indexes
      // noted for them.
      it->Container->AsArray()[std::stoul(it->Key)] = nullptr;
    }
  }
}

// ---- Registration ----

std::uint32_t CatalogLoader::OriginOf(const EntryOrigin& origin) {
  // Entries come file by file, so the origin is nearly always the one taken last.
  if (origins_.empty() || origins_.back().Package != origin.Package ||
      origins_.back().File != origin.File || origins_.back().Type != origin.Type ||
      origins_.back().Priority != origin.Priority) {
    origins_.push_back({std::string(origin.Package), std::string(origin.Type), origin.Priority,
                        std::string(origin.File)});
  }
  // An index rather than four texts is what airline definitions and pending GUIs keep. The table
  // is only added to, so an index once given keeps its meaning.
  return static_cast<std::uint32_t>(origins_.size() - 1);
}

void CatalogLoader::NoteAirlineOfPackage(std::string_view package,
                                         std::optional<std::string_view> code) {
  // No note is added for a blank code; NoteAirlinePackage makes the same test before it uses the
  // last note.
  if (IsBlank(code)) return;
  const auto trimmed = Text::Trim(*code);
  // Entries come file by file, so the package is nearly always the one noted last; there are
  // few packages.
  if (notedPackage_ >= notedPackages_.size() || notedPackages_[notedPackage_] != package) {
    const auto known = std::find(notedPackages_.begin(), notedPackages_.end(), package);
    notedPackage_ = static_cast<std::uint32_t>(known - notedPackages_.begin());
    if (known == notedPackages_.end()) notedPackages_.emplace_back(package);
  }
  // A code named again by the next entry (safety videos of one airline) is noted once.
  if (!airlineNotes_.empty() && airlineNotes_.back().Package == notedPackage_ &&
      airlineNotes_.back().Code == trimmed) {
    return;
  }
  // A note starts without a layer. As such it only tells RegisterPendingGuis that the code belongs
  // to the package; NoteAirlinePackage marks those that also count for the "replaced by" lines.
  airlineNotes_.push_back({std::string(trimmed), notedPackage_, 0, false});
}

void CatalogLoader::NoteAirlinePackage(std::optional<std::string_view> code,
                                       std::string_view package, std::int32_t priority) {
  if (IsBlank(code)) return;
  NoteAirlineOfPackage(package, code);
  // Relies on NoteAirlineOfPackage leaving the note for this code at the end of the list, whether
  // it added the note or found it there. The blank test above is needed for that too: without it,
  // the last note could belong to another code, or there might be none.
  airlineNotes_.back().Layered = true;
  airlineNotes_.back().Priority = priority;
}

void CatalogLoader::NoteEntryAirline(const EntryOrigin& origin, const JsonObject& entry,
                                     bool ignoreCase) {
  // Safety videos are read as records and so match "airline" in any letter case. Branding stays a
  // JSON object and is asked for the exact name.
  const JsonValue* airline = ignoreCase ? FindIgnoreCase(entry, "airline") : entry.Find("airline");
  const auto code = TrimmedView(airline);
  // Only airline packages bring GUIs checked against their own airlines, and only they take part
  // in the "replaced by" lines: other packages' codes needn't be noted.
  if (origin.Type == "airline") NoteAirlinePackage(code, origin.Package, origin.Priority);
}

// Puts a typed entry into its registry unless one of higher priority is there. Returns true in
// either case, as the entry was well formed and counts for its file; a malformed one leaves by an
// exception.
template <typename T>
bool CatalogLoader::RegisterTyped(KeyedMap<Sourced<T>>& map, const EntryOrigin& origin,
                                  const JsonValue& entry) {
  // Converted before the map is touched. The conversion can throw, and after the lookup below that
  // would leave an empty record under the key.
  Sourced<T> value{FromJsonValue<T>(entry), std::string(origin.Package), std::string(origin.Type),
                   origin.Priority, std::string(origin.File)};
  const std::string key(origin.Key);
  const std::size_t before = map.size();
  Sourced<T>* old = &map[key];  // one lookup for the usual new key
  // The lookup adds a missing key, so a grown map means the key is new and there is nothing to
  // compare with.
  if (map.size() != before) {
    *old = std::move(value);
    return true;
  }
  // Happens when entries don't arrive in rising priority: GUIs of airline packages are registered
  // after the local overrides, which may already hold the key. The newcomer is then the one
  // recorded as replaced.
  if (old->Priority > origin.Priority) {
    registries_.Replaced.push_back(
        {std::string(origin.Registry), key, old->Package, std::string(origin.Package)});
    return true;
  }
  // A package that defines a key again, in the same file or another, replaces its own entry
  // without a record of it. Between different packages each replacement is recorded, and at equal
  // priority there is a warning as well.
  if (old->Package != origin.Package) {
    if (old->Priority == origin.Priority) {
      Warning(std::string(origin.Package), std::string(origin.File),
              std::string(origin.Registry) + " entry " + key + " is also defined by " +
                  old->Package + " at the same layer; using " + std::string(origin.Package) + ".");
    }
    registries_.Replaced.push_back(
        {std::string(origin.Registry), key, std::string(origin.Package), old->Package});
  }
  *old = std::move(value);
  return true;
}

// Sends the entry to the handling of its registry and tells whether it was accepted. Exceptions
// from reading it are caught here, so a malformed entry costs itself and not the rest of the file.
bool CatalogLoader::RegisterEntry(const EntryOrigin& origin, JsonValue& entry,
                                  std::size_t position) {
  const std::string_view registry = origin.Registry;
  try {
    if (registry == "airlines") {
      // Noted before the entry is read, so an alternate definition also makes the code one of the
      // package's own, for which it may bring GUIs.
      if (origin.Type == "airline") NoteAirlineOfPackage(origin.Package, origin.Key);
      return AddAirline(origin, entry);
    }
    if (registry == "systems") return RegisterTyped(registries_.Systems, origin, entry);
    if (registry == "guis") {
      StripMapProduct(origin, entry.AsObject());
      // Packages that are neither airline nor local may bring GUIs, as long as these name no
      // airline.
      if (!PackageTypes::IsAirlineOrLocal(origin.Type)) {
        const auto airline = TrimmedView(FindIgnoreCase(entry.AsObject(), "airline"));
        if (!IsBlank(airline)) {
          Error(std::string(origin.Package), std::string(origin.File),
                "guis entry " + std::string(origin.Key) +
                    ": an airline's GUI comes from an airline package, not a " +
                    std::string(origin.Type) + " package (ADR-018); skipped.");
          return false;
        }
      }
      if (origin.Type == "airline") {
        // Held back because the file that shows which airlines the package has may be read after
        // this one. The tree is moved away, so the entry is empty from here on.
        pendingGuis_.push_back({std::string(origin.Key), std::move(entry), OriginOf(origin)});
        return true;
      }
      return RegisterTyped(registries_.Guis, origin, entry);
    }
    if (registry == "maps") return RegisterTyped(registries_.Maps, origin, entry);
    if (registry == "safetyVideos") {
      NoteEntryAirline(origin, entry.AsObject(), true);
      return RegisterTyped(registries_.SafetyVideos, origin, entry);
    }
    if (registry == "portals") return RegisterTyped(registries_.Portals, origin, entry);
    if (registry == "aircraftProfiles") {
      return RegisterTyped(registries_.AircraftProfiles, origin, entry);
    }
    if (registry == "aircraftTypes") return RegisterTyped(registries_.AircraftTypes, origin, entry);
    if (registry == "seatMaps") return RegisterTyped(registries_.SeatMaps, origin, entry);
    if (registry == "branding") {
      // Must come before AddBranding, which moves the members out of the entry.
      NoteEntryAirline(origin, entry.AsObject(), false);
      AddBranding(origin, entry);
      return true;
    }
    return false;
  } catch (const std::exception& failure) {
    Error(std::string(origin.Package), std::string(origin.File),
          std::string(registry) + " entry " + std::string(origin.Key) + " (entries[" +
              std::to_string(position) + "]) is malformed: " + Describe(failure));
    return false;
  }
}

bool CatalogLoader::AddAirline(const EntryOrigin& origin, JsonValue& entry) {
  // Converting first refuses a malformed entry before it gets a place or a contribution. For an
  // ordinary airline the record serves only this test and the question whether it is an alternate;
  // the JSON is what gets merged.
  auto record = FromJsonValue<AirlineEntry>(entry);
  const std::string key(origin.Key);
  if (record.IsAlternate()) {
    auto& list = registries_.Alternates[key];
    // A package has one alternate per code, its latest; alternates from different packages stand
    // side by side.
    std::erase_if(list, [&](const Sourced<AirlineEntry>& alternate) {
      return Text::EqualsOrdinalIgnoreCase(alternate.Package, origin.Package);
    });
    list.push_back({std::move(record), std::string(origin.Package), std::string(origin.Type),
                    origin.Priority, std::string(origin.File)});
    return true;
  }
  // The airline takes its place in the map now, in the order codes are first read; its record
  // is the merge of every layer's definition, made once all packages are read.
  auto& airlines = registries_.Airlines;
  // Creates the place with an empty record, or finds the one made by an earlier definition. Its
  // index is kept as the slot, which stays right because no airline is removed before
  // MergeAirlines has used the slots.
  airlines[key];
  const auto slot = static_cast<std::uint32_t>(airlines.find(key) - airlines.begin());
  airlineContributions_.push_back({std::move(entry), slot, OriginOf(origin)});
  if (origin.Type == "airline") NoteAirlinePackage(key, origin.Package, origin.Priority);
  return true;
}

void CatalogLoader::StripMapProduct(const EntryOrigin& origin, JsonObject& entry) {
  JsonValue* presentation = FindIgnoreCase(entry, "presentation");
  if (presentation == nullptr || !presentation->IsObject()) return;
  // The map's product can stand under the presentation itself and under its premium and economy
  // variants. The prefix makes the message exact, for example
  // "variants.premium.screens.map.product".
  std::vector<std::pair<JsonValue*, std::string_view>> places{{presentation, ""}};
  if (JsonValue* variants = FindIgnoreCase(presentation->AsObject(), "variants");
      variants && variants->IsObject()) {
    if (JsonValue* premium = FindIgnoreCase(variants->AsObject(), "premium")) {
      places.emplace_back(premium, "variants.premium.");
    }
    if (JsonValue* economy = FindIgnoreCase(variants->AsObject(), "economy")) {
      places.emplace_back(economy, "variants.economy.");
    }
  }
  for (auto& [place, prefix] : places) {
    // A level that is missing or isn't an object just ends the search in this place; judging its
    // shape is left to the conversion into a record.
    if (!place->IsObject()) continue;
    JsonValue* screens = FindIgnoreCase(place->AsObject(), "screens");
    if (screens == nullptr || !screens->IsObject()) continue;
    JsonValue* map = FindIgnoreCase(screens->AsObject(), "map");
    if (map == nullptr || !map->IsObject()) continue;
    if (!EraseIgnoreCase(map->AsObject(), "product")) continue;
    Error(std::string(origin.Package), std::string(origin.File),
          "guis entry " + std::string(origin.Key) + ": " + std::string(prefix) +
              "screens.map.product is ignored; the map product goes on the airline's fleet rule "
              "(mapProductId, ADR-018).");
  }
}

void CatalogLoader::AddBranding(const EntryOrigin& origin, JsonValue& entry) {
  // Branding isn't replaced or merged here: every definition is kept, ordered by rising priority.
  // The search runs from the end and stops behind the last one of equal or lower priority, so
  // adding 20 to 10, 20, 30 puts it between 20 and 30.
  auto& layers = registries_.Branding[std::string(origin.Key)];
  auto at = layers.end();
  while (at != layers.begin() && std::prev(at)->Priority > origin.Priority) --at;
  layers.insert(at, {std::move(entry.AsObject()), std::string(origin.Package),
                     std::string(origin.Type), origin.Priority, std::string(origin.File)});
}

// ---- After all packages ----

namespace {

/// The aircraft types a fleet rule names: its "aircraftTypes" strings, trimmed.
std::vector<std::string> TypesOf(const JsonValue& rule) {
  // A rule that isn't an object, or has no such list, names no types; items that aren't strings
  // are passed over.
  std::vector<std::string> types;
  if (!rule.IsObject()) return types;
  const JsonValue* list = FindIgnoreCase(rule.AsObject(), "aircraftTypes");
  if (list == nullptr || !list->IsArray()) return types;
  for (const auto& item : list->AsArray()) {
    if (item.IsString()) types.emplace_back(Text::Trim(item.AsString()));
  }
  return types;
}

}  // namespace

// Overlays the definitions of each airline from the lowest priority to the highest. Plain members
// are replaced, "mapOverrides" is merged name by name, and fleet rules are merged by aircraft
// type. The provenance records which package each part came from.
void CatalogLoader::MergeAirlines() {
  using CodeIndex =
      std::unordered_map<std::string, std::size_t, Text::IgnoreCaseHash, Text::IgnoreCaseEqual>;
  auto& airlines = registries_.Airlines;
  // Each airline's definitions in the order they were read, airline by airline in map order.
  std::vector<std::uint32_t> order(airlineContributions_.size());
  // Indexes are sorted instead of the contributions themselves. Slots 2, 0, 2 give the order 1, 0,
  // 2: one definition for the airline at slot 0, then two for slot 2, still in the order they were
  // read.
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return airlineContributions_[a].Slot < airlineContributions_[b].Slot;
  });
  // Room for every airline's provenance at once, rather than growing it (and its index) twofold.
  registries_.AirlineContributors.reserve(registries_.AirlineContributors.size() + airlines.size());
  std::vector<std::uint32_t> failed;
  for (std::size_t first = 0; first < order.size();) {
    const std::uint32_t slot = airlineContributions_[order[first]].Slot;
    std::vector<AirlineContribution*> ordered;
    for (; first < order.size() && airlineContributions_[order[first]].Slot == slot; ++first) {
      ordered.push_back(&airlineContributions_[order[first]]);
    }
    // Stable, so at equal priority the definition read later is applied later and its members win.
    std::stable_sort(ordered.begin(), ordered.end(), [this](const auto* a, const auto* b) {
      return origins_[a->Origin].Priority < origins_[b->Origin].Priority;
    });
    // The slot is a position in the map, so nothing may reorder or shrink the map before this loop
    // is done.
    auto& [icao, airline] = *(airlines.begin() + slot);
    // Follows the definition being applied. After the loop it is the one of highest priority and
    // gives the record its origin; in the handler it tells which definition the merge had reached.
    const LayerOrigin* last = nullptr;
    try {
      JsonObject merged;
      OrderedMap<std::string, std::string> provenance;
      JsonArray fleet;
      bool anyFleet = false;
      for (AirlineContribution* contribution : ordered) {
        const LayerOrigin& from = origins_[contribution->Origin];
        if (last != nullptr && last->Package != from.Package) {
          if (last->Priority == from.Priority) {
            Warning(from.Package, from.File,
                    "airlines entry " + icao + " is also defined by " + last->Package +
                        " at the same layer; " + from.Package + "'s fields win.");
          }
          registries_.Replaced.push_back({"airlines", icao, from.Package, last->Package});
        }
        last = &from;
        // Each contribution is merged once, so its values are moved rather than copied.
        JsonObject& node = contribution->Node.AsObject();
        for (auto& [name, value] : node) {
          // Left for the rules' own merge further down; copied like a plain member, it would
          // discard the fleet of lower layers.
          if (Text::EqualsOrdinalIgnoreCase(name, "fleet")) {
            anyFleet = true;
            continue;
          }
          // Merged one level deeper, so layers that override different maps both keep their say. A
          // value that isn't an object falls through and replaces the member as a whole.
          if (Text::EqualsOrdinalIgnoreCase(name, "mapOverrides") && value.IsObject()) {
            JsonValue* target = FindIgnoreCase(merged, "mapOverrides");
            if (target == nullptr || !target->IsObject()) {
              SetIgnoreCase(merged, name, JsonObject());
              // Looked up again, because the pointer found before was null or led to the value
              // just replaced.
              target = FindIgnoreCase(merged, "mapOverrides");
            }
            for (auto& [overrideName, overrideValue] : value.AsObject()) {
              SetIgnoreCase(target->AsObject(), overrideName, std::move(overrideValue));
              provenance.InsertOrAssign("mapOverrides." + overrideName, from.Package);
            }
            continue;
          }
          SetIgnoreCase(merged, name, std::move(value));
          // The provenance names a member as the merged entry spells it (its first spelling).
          for (const auto& member : merged) {
            if (Text::EqualsOrdinalIgnoreCase(member.Name, name)) {
              provenance.InsertOrAssign(member.Name, from.Package);
              break;
            }
          }
        }
        // Merges the fleet by aircraft type. Take rules R1 for A and B and R2 for C, with new
        // rules N1 for B and N2 for D. N1 is anchored at R1 and N2 nowhere, so the result is N1,
        // R1 for A alone, R2, N2.
        JsonValue* newFleet = FindIgnoreCase(node, "fleet");
        if (newFleet == nullptr || !newFleet->IsArray()) continue;
        JsonArray newRules;
        std::vector<std::vector<std::string>> newRuleTypes;
        CodeIndex newTypes;
        std::vector<std::string> newTypeOrder;
        for (auto& rule : newFleet->AsArray()) {
          if (!rule.IsObject()) continue;
          newRuleTypes.push_back(TypesOf(rule));
          for (const auto& type : newRuleTypes.back()) {
            // The map serves as a set here and its number isn't used. The list beside it keeps the
            // types in the order they were named, for the provenance.
            if (newTypes.emplace(type, 0).second) newTypeOrder.push_back(type);
          }
          newRules.push_back(std::move(rule));
        }
        CodeIndex firstIndex;
        std::vector<std::vector<std::string>> fleetTypes;
        fleetTypes.reserve(fleet.size());
        for (std::size_t i = 0; i < fleet.size(); ++i) {
          fleetTypes.push_back(TypesOf(fleet[i]));
          // emplace leaves an existing key alone, so a type named by several rules stays with the
          // first of them.
          for (const auto& type : fleetTypes.back()) firstIndex.emplace(type, i);
        }
        // Greater than any index of a rule, so the minimum below prefers a real one, and a rule
        // that shares no type with the present fleet keeps this value.
        constexpr std::size_t none = static_cast<std::size_t>(INT_MAX);
        std::vector<std::size_t> anchors;
        for (const auto& types : newRuleTypes) {
          std::size_t anchor = none;
          for (const auto& type : types) {
            const auto found = firstIndex.find(type);
            anchor = std::min(anchor, found == firstIndex.end() ? none : found->second);
          }
          anchors.push_back(anchor);
        }
        JsonArray rebuilt;
        for (std::size_t i = 0; i < fleet.size(); ++i) {
          for (std::size_t n = 0; n < newRules.size(); ++n) {
            // The new rule goes ahead of the rule it shares a type with. It has a single anchor,
            // so it is moved out once, either here or in the loop for those without one.
            if (anchors[n] == i) rebuilt.push_back(std::move(newRules[n]));
          }
          const auto& types = fleetTypes[i];
          JsonArray remaining;
          for (const auto& type : types) {
            if (!newTypes.contains(type)) remaining.emplace_back(type);
          }
          // The new layer names every type this rule had, so nothing is left for it to apply to.
          if (remaining.empty()) continue;
          // The list is written anew only when it lost a type; other rules keep theirs as it was
          // given.
          if (remaining.size() < types.size()) {
            SetIgnoreCase(fleet[i].AsObject(), "aircraftTypes", JsonValue(std::move(remaining)));
          }
          rebuilt.push_back(std::move(fleet[i]));
        }
        for (std::size_t n = 0; n < newRules.size(); ++n) {
          if (anchors[n] == none) rebuilt.push_back(std::move(newRules[n]));
        }
        fleet = std::move(rebuilt);
        for (const auto& type : newTypeOrder) {
          provenance.InsertOrAssign("fleet." + UpperInvariant(type), from.Package);
        }
      }
      // Set only if some layer has a fleet member, so the merged entry doesn't gain an empty one
      // that nobody wrote.
      if (anyFleet) merged.Set("fleet", JsonValue(std::move(fleet)));
      auto record = FromJsonValue<AirlineEntry>(JsonValue(std::move(merged)));
      airline = Sourced<AirlineEntry>{std::move(record), last->Package, last->Type, last->Priority,
                                      last->File};
      // Reached only when the merged entry could be read, so an airline that fails leaves no
      // provenance.
      registries_.AirlineContributors.InsertOrAssign(icao, std::move(provenance));
    } catch (const std::exception& failure) {
      Error(last ? std::optional(last->Package) : std::nullopt,
            last ? std::optional(last->File) : std::nullopt,
            "airlines entry " + icao + " can't be merged across layers: " + Describe(failure));
      failed.push_back(slot);
    }
    // Merged once: the definitions' trees go now, their room taken by the records that follow.
    for (AirlineContribution* contribution : ordered) contribution->Node = JsonValue();
  }
  airlineContributions_ = {};
  if (failed.empty()) return;
  // An airline none of whose definitions could be merged is left out.
  std::vector<bool> dropped(airlines.size());
  for (const std::uint32_t slot : failed) dropped[slot] = true;
  KeyedMap<Sourced<AirlineEntry>> kept;
  kept.reserve(airlines.size() - failed.size());
  // Counts along with the map, whose order is that of the slots. Copying into a new map keeps the
  // remaining airlines in their order. The old slots mean nothing afterwards, but the
  // contributions holding them are already gone.
  std::size_t at = 0;
  for (auto& [icao, airline] : airlines) {
    if (!dropped[at++]) kept.InsertOrAssign(std::move(icao), std::move(airline));
  }
  airlines = std::move(kept);
}

// Decides on the GUIs held back by RegisterEntry, now that every file has been read. A GUI is
// accepted when its own package has noted the airline's code, be it from an airline entry, a
// safety video or a branding entry.
void CatalogLoader::RegisterPendingGuis() {
  if (pendingGuis_.empty()) return;
  std::stable_sort(pendingGuis_.begin(), pendingGuis_.end(),
                   [this](const PendingGui& a, const PendingGui& b) {
                     return origins_[a.Origin].Priority < origins_[b.Origin].Priority;
                   });
  // The airline codes of each package that brings GUIs.
  KeyedMap<CodeSet> codesOfPackage;
  // Gives each package that brings GUIs an empty set first, so the loop over the notes can pass
  // over all other packages.
  for (const auto& gui : pendingGuis_) codesOfPackage[origins_[gui.Origin].Package];
  for (const auto& note : airlineNotes_) {
    if (auto* codes = codesOfPackage.Find(notedPackages_[note.Package])) codes->insert(note.Code);
  }
  for (auto& gui : pendingGuis_) {
    const LayerOrigin& from = origins_[gui.Origin];
    try {
      const auto airline = TrimmedString(FindIgnoreCase(gui.Node.AsObject(), "airline"));
      if (IsBlank(airline)) {
        Error(from.Package, from.File,
              "guis entry " + gui.Key +
                  ": an airline package's GUI needs its airline (ADR-018); "
                  "skipped.");
        continue;
      }
      const auto* codes = codesOfPackage.Find(from.Package);
      if (codes != nullptr && codes->contains(*airline)) {
        // The origin is put together again from the kept one, so the usual rules of priority and
        // replacement apply, also against an override that is already registered.
        RegisterTyped(
            registries_.Guis,
            EntryOrigin{"guis", gui.Key, from.Package, from.Type, from.Priority, from.File},
            gui.Node);
        continue;
      }
      Error(from.Package, from.File,
            "guis entry " + gui.Key +
                ": an airline package brings GUIs only for its own airlines, and this one has no "
                "entry for " +
                *airline + " (ADR-018); skipped.");
    } catch (const std::exception& failure) {
      Error(from.Package, from.File,
            "guis entry " + gui.Key + " is malformed: " + Describe(failure));
    }
  }
}

void CatalogLoader::BuildIataAliases() {
  std::vector<std::pair<const std::string*, const Sourced<AirlineEntry>*>> airlines;
  for (const auto& [icao, airline] : registries_.Airlines) airlines.emplace_back(&icao, &airline);
  // Sorted by rising priority, because the last assignment of a code stays. If airlines of
  // priority 10 and 20 share a code, it ends up with the second, and the warning goes to that
  // one's file. At equal priority the later one in the map wins.
  std::stable_sort(airlines.begin(), airlines.end(), [](const auto& a, const auto& b) {
    return a.second->Priority < b.second->Priority;
  });
  for (const auto& [icao, airline] : airlines) {
    const auto& iata = airline->Entry.Iata;
    if (!iata || Text::IsNullOrWhiteSpace(*iata)) continue;
    if (const auto* previous = registries_.IataAliases.Find(*iata);
        previous && !Text::EqualsOrdinalIgnoreCase(*previous, *icao)) {
      Warning(airline->Package, airline->File,
              "IATA code " + *iata + " is used by both " + *previous + " and " + *icao + "; " +
                  *icao + " wins the alias.");
    }
    registries_.IataAliases.InsertOrAssign(*iata, *icao);
  }
  // Alternates don't compete for the alias. They go into a list per IATA code, where each ICAO
  // code is entered once even if several packages bring an alternate for it.
  for (const auto& [icao, list] : registries_.Alternates) {
    for (const auto& alternate : list) {
      const auto& iata = alternate.Entry.Iata;
      if (!iata || Text::IsNullOrWhiteSpace(*iata)) continue;
      auto& codes = registries_.IataCodes[*iata];
      bool present = false;
      for (const auto& code : codes) present = present || Text::EqualsOrdinalIgnoreCase(code, icao);
      if (!present) codes.push_back(icao);
    }
  }
}

// Tells each package which of its airlines another package has overridden, from the notes marked
// as layered.
void CatalogLoader::NoteReplaced() {
  KeyedMap<Candidate*> loaded;
  for (auto& candidate : candidates_) {
    if (candidate.IsLoaded()) loaded.InsertOrAssign(candidate.Id(), &candidate);
  }
  // The notes of airline packages, code by code (ignoring case, ordinal order), each code's in
  // the order they were noted.
  std::vector<std::uint32_t> layered;
  for (std::uint32_t i = 0; i < airlineNotes_.size(); ++i) {
    if (airlineNotes_[i].Layered) layered.push_back(i);
  }
  const auto codeOf = [this](std::uint32_t note) -> const std::string& {
    return airlineNotes_[note].Code;
  };
  // Brings the notes for one code together. Being stable, it keeps them in the order noted, which
  // decides between packages of equal priority below.
  std::stable_sort(layered.begin(), layered.end(), [&](std::uint32_t a, std::uint32_t b) {
    return Text::CompareOrdinalIgnoreCase(codeOf(a), codeOf(b)) < 0;
  });
  for (std::size_t first = 0, next = 0; first < layered.size(); first = next) {
    const std::string* code = &codeOf(layered[first]);
    // The packages that define the code, in the order first noted, each with the priority it was
    // noted with last.
    std::vector<std::pair<std::string, std::int32_t>> packages;
    // Collects one code's run of notes with the same comparison the sort used; a different one
    // could split a run or join two. It also moves on to where the next run begins.
    for (next = first;
         next < layered.size() && Text::CompareOrdinalIgnoreCase(codeOf(layered[next]), *code) == 0;
         ++next) {
      const AirlineNote& note = airlineNotes_[layered[next]];
      const std::string& package = notedPackages_[note.Package];
      const auto known = std::find_if(packages.begin(), packages.end(), [&](const auto& entry) {
        return Text::EqualsOrdinalIgnoreCase(entry.first, package);
      });
      if (known == packages.end()) {
        packages.emplace_back(package, note.Priority);
      } else {
        known->second = note.Priority;
      }
    }
    // A code that a single package defines has no one to replace.
    if (packages.size() < 2) continue;
    // At equal priority the package read later wins, as it does for every entry; that is the
    // one noted last.
    const std::pair<std::string, std::int32_t>* winner = nullptr;
    for (const auto& entry : packages) {
      if (winner == nullptr || entry.second >= winner->second) winner = &entry;
    }
    // The line shows the airline's display name with its code in brackets, or the code alone when
    // there is no record or its name is just the code.
    std::string label;
    if (const auto* airline = registries_.Airlines.Find(*code)) {
      label = airline->Entry.DisplayName();
    } else {
      label = UpperInvariant(*code);
    }
    const std::string line = Text::EqualsOrdinalIgnoreCase(label, *code)
                                 ? UpperInvariant(*code)
                                 : label + " (" + UpperInvariant(*code) + ")";
    std::string winnerName = winner->first;
    // Uses the manifest's name for the winner where there is one; otherwise its id stands.
    if (auto* const* candidate = loaded.Find(winner->first)) {
      if ((*candidate)->Manifest && (*candidate)->Manifest->Name) {
        winnerName = *(*candidate)->Manifest->Name;
      }
    }
    for (const auto& [package, priority] : packages) {
      if (Text::EqualsOrdinalIgnoreCase(package, winner->first)) continue;
      if (auto* const* candidate = loaded.Find(package)) {
        (*candidate)->Replaced.push_back(line + ": replaced by " + winnerName);
      }
    }
  }
}

void CatalogLoader::SortPackages() {
  // Created on the first call and kept for later ones, so the ICU collator isn't set up for each
  // load.
  static const IdCollator collator;
  std::vector<PackageInfo> packages;
  packages.reserve(candidates_.size());
  for (const auto& candidate : candidates_) packages.push_back(candidate.Info());
  // Orders by layer, then by id in collation order; the install order plays no part. Copies with
  // the same id, such as superseded versions, stay in the order they were found.
  std::stable_sort(packages.begin(), packages.end(),
                   [](const PackageInfo& a, const PackageInfo& b) {
                     const auto layerA = PackageTypes::Layer(a.Type);
                     const auto layerB = PackageTypes::Layer(b.Type);
                     if (layerA != layerB) return layerA < layerB;
                     return collator.Compare(a.Id, b.Id) < 0;
                   });
  catalog_.Packages = std::move(packages);
}

}  // namespace aislewing::registry::detail
