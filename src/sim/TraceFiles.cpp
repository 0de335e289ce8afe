#include "sim/TraceFiles.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "common/Gzip.hpp"
#include "common/JsonBind.hpp"
#include "sim/detail/LockedFile.hpp"
#include "sim/detail/SimTelemetryRecord.hpp"

namespace aislewing::sim {

namespace fs = std::filesystem;

namespace {

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(),
                    text.end() - static_cast<std::ptrdiff_t>(ending.size()), [](char a, char b) {
                      const auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

DateTimeOffset ToDateTimeOffset(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          system.time_since_epoch())
          .count();
  return {DateTimeOffset::UnixEpochTicks + ticks, 0};
}

}  // namespace

std::vector<TraceInfo> TraceFiles::List(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, TraceInfo>> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return {};
  for (const auto& entry : entries) {
    std::error_code entryError;
    if (!entry.is_regular_file(entryError)) continue;
    const std::string name = entry.path().filename().string();
    if (!EndsWithIgnoringAsciiCase(name, Extension)) continue;
    const auto size = entry.file_size(entryError);
    if (entryError) continue;
    const auto modified = entry.last_write_time(entryError);
    if (entryError) continue;
    found.push_back(
        {modified, TraceInfo{name, static_cast<std::int64_t>(size), ToDateTimeOffset(modified)}});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<TraceInfo> result;
  result.reserve(found.size());
  for (auto& item : found) result.push_back(std::move(item.second));
  return result;
}

fs::path TraceFiles::Resolve(const fs::path& folder, std::string_view fileName) {
  const auto refuse = [] { return std::invalid_argument("Not a trace file in the trace folder"); };
  // Containment is judged on canonical paths, component by component, so that neither "..",
  // a symbolic link nor a sibling folder whose name merely starts like the trace folder's can
  // lead out of it.
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder), error);
  if (error) throw refuse();
  const fs::path full = fs::weakly_canonical(root / fs::path(fileName), error);
  if (error) throw refuse();
  if (!EndsWithIgnoringAsciiCase(full.filename().string(), Extension)) throw refuse();

  auto rootPart = root.begin();
  auto fullPart = full.begin();
  for (; rootPart != root.end(); ++rootPart, ++fullPart) {
    if (rootPart->empty()) continue;  // the empty last part of a root given with a separator
    if (fullPart == full.end() || *fullPart != *rootPart) throw refuse();
  }
  if (fullPart == full.end()) throw refuse();
  return full;
}

std::pair<TraceHeader, std::vector<TraceFrame>> TraceFiles::Read(const fs::path& path) {
  auto file = detail::LockedFile::OpenRead(path);
  GzipReader gzip(file->Stream());
  // A recording cut short (the process was killed) still gives the lines that made it to disk.
  gzip.SetTolerateTruncation(true);

  std::string line;
  if (!gzip.ReadLine(line)) throw InvalidDataError("Empty trace");
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  auto read = FromJson<std::optional<TraceHeader>>(line);
  if (!read) throw InvalidDataError("Bad trace header");
  TraceHeader header = std::move(*read);
  if (header.Format != TraceHeader::FormatName || header.Version > TraceHeader::CurrentVersion) {
    throw InvalidDataError("Unsupported trace: " + header.Format + " v" +
                           std::to_string(header.Version));
  }

  std::vector<TraceFrame> frames;
  while (gzip.ReadLine(line)) {
    if (line.empty()) continue;
    auto frame = FromJson<std::optional<detail::TraceFrameRecord>>(line);
    if (!frame) throw InvalidDataError("Bad frame");
    frames.push_back({frame->Rt, detail::FromRecord(std::move(frame->F))});
  }
  return {std::move(header), std::move(frames)};
}

}  // namespace aislewing::sim
