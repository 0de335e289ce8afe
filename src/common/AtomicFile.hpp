#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace aislewing {

/// Replaces `target` with `content` so that readers and crashes see either the old file or the
/// whole new one: the bytes go to a unique temporary file beside the target, are flushed to disk,
/// then renamed over it. Savers of the same target within the process take turns. Throws
/// std::system_error naming the file when any step fails; the temporary file is then removed.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content);

/// Deletes the temporary files that WriteFileAtomically left beside `target` when its process
/// was killed mid-save (they would stay for ever otherwise); returns how many. Call it at start,
/// before any save of `target` runs. Errors are ignored: the files are only clutter.
int RemoveStaleTemporaries(const std::filesystem::path& target);

/// The same for every target in `folder` that `owned` claims by its file name (a cache's own
/// files), so that a cache folder is cleaned without knowing its targets beforehand.
int RemoveStaleTemporariesIn(const std::filesystem::path& folder,
                             const std::function<bool(std::string_view target)>& owned);

}  // namespace aislewing
