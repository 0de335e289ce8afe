#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace aislewing {

/// Deletes `name` inside the folder open as `parent`, with everything below it. A link is deleted,
/// never followed; nothing there is nothing to do.
///
/// The tree is walked with one loop and one open folder at a time, however deep it is: a tree
/// made from outside input (a zip's entry names may nest thousands of folders) can neither
/// overflow the stack nor use up descriptors. Going back up, the parent is reopened through ".."
/// and checked to be the folder that was left; a tree moved away meanwhile stops the walk rather
/// than delete elsewhere. Throws std::system_error naming what failed.
void RemoveTreeAt(int parent, const std::string& name);

/// RemoveTreeAt for the last component of `path` in its parent folder.
void RemoveTree(const std::filesystem::path& path);

/// The same, telling a failure through `error` instead of throwing.
void RemoveTree(const std::filesystem::path& path, std::error_code& error) noexcept;

}  // namespace aislewing
