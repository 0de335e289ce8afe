/*
 * Deletes a folder tree with a loop over a stack of frames instead of recursion. RemoveTree splits
 * a path into a parent folder and a last name and hands both to RemoveTreeAt, whose `current`
 * descriptor belongs to the folder of the top frame. A folder is listed once, which deletes its
 * other entries and leaves its sub-folders to be taken one by one. When none is left, the loop
 * climbs to the parent and removes the emptied folder from there.
 */
#include "common/FileTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "common/FileDescriptor.hpp"

namespace aislewing {

namespace {

[[noreturn]] void ThrowTreeErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// A folder on the way down: its name in its parent, who it is, and the sub-folders still to
/// delete.
struct TreeFrame {
  std::string Name;
  // Device and inode together tell which folder this is, whatever its name has become; the climb
  // compares them.
  dev_t Device = 0;
  ino_t Inode = 0;
  // Keeps a folder from being listed again when the walk comes back to it from a sub-folder.
  bool Listed = false;
  std::vector<std::string> Folders;
};

// O_NOFOLLOW makes the open fail on a link. The result may hold -1, with errno still telling the
// caller why.
FileDescriptor OpenTreeFolderAt(int parent, const std::string& name) {
  return FileDescriptor(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/// Deletes every entry of `folder` that isn't a folder and keeps the names of the folders.
void ClearFilesOf(int folder, TreeFrame& frame) {
  // closedir closes the descriptor its list was made from, so the list gets a duplicate and
  // `folder` stays open for the caller.
  const int listFd = ::dup(folder);
  if (listFd < 0) ThrowTreeErrno("Can't list " + frame.Name);
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    ThrowTreeErrno("Can't list " + frame.Name);
  }
  std::vector<std::string> files;
  errno = 0;
  while (const dirent* child = ::readdir(list)) {
    const std::string_view childName = child->d_name;
    if (childName == "." || childName == "..") continue;
    bool isFolder = child->d_type == DT_DIR;
    // Some file systems don't report the type. The stat doesn't follow links, so a link to a
    // folder counts as a file and is itself unlinked.
    if (child->d_type == DT_UNKNOWN) {
      struct stat info {};
      isFolder = ::fstatat(folder, child->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(info.st_mode);
    }
    (isFolder ? frame.Folders : files).emplace_back(childName);
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
  }
  // Saved because closedir may change errno, and ThrowTreeErrno reads it.
  const int listError = errno;
  ::closedir(list);
  if (listError != 0) {
    errno = listError;
    ThrowTreeErrno("Can't list " + frame.Name);
  }
  for (const auto& file : files) {
    if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowTreeErrno("Can't delete " + file);
    }
  }
  frame.Listed = true;
}

}  // namespace

void RemoveTreeAt(int parent, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    ThrowTreeErrno("Can't read " + name);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowTreeErrno("Can't delete " + name);
    }
    return;
  }
  FileDescriptor current = OpenTreeFolderAt(parent, name);
  if (current.Get() < 0) ThrowTreeErrno("Can't open the folder " + name);
  // Read from the open descriptor, since the name may have come to mean another folder after the
  // first stat.
  if (::fstat(current.Get(), &info) != 0) ThrowTreeErrno("Can't read " + name);
  std::vector<TreeFrame> frames;
  frames.push_back({name, info.st_dev, info.st_ino, false, {}});
  // For a folder a holding b, with one file in b: a is listed, removing b fails because it isn't
  // empty, b is entered and its file deleted, the climb removes b, and the next round finds a
  // without folders and removes it.
  for (;;) {
    // Fetched anew each round, since pushing a frame may move the others in memory.
    TreeFrame& top = frames.back();
    if (!top.Listed) ClearFilesOf(current.Get(), top);
    if (!top.Folders.empty()) {
      std::string child = std::move(top.Folders.back());
      top.Folders.pop_back();
      // An empty folder goes at once; only a full one is entered.
      if (::unlinkat(current.Get(), child.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        continue;
      }
      // Systems may report a folder that still has entries with either code.
      if (errno != ENOTEMPTY && errno != EEXIST) ThrowTreeErrno("Can't delete " + child);
      FileDescriptor below = OpenTreeFolderAt(current.Get(), child);
      if (below.Get() < 0) {
        // Replaced by something else since it was listed: delete that, never follow it.
        if ((errno == ENOTDIR || errno == ELOOP) &&
            ::unlinkat(current.Get(), child.c_str(), 0) == 0) {
          continue;
        }
        ThrowTreeErrno("Can't open the folder " + child);
      }
      if (::fstat(below.Get(), &info) != 0) ThrowTreeErrno("Can't read " + child);
      frames.push_back({std::move(child), info.st_dev, info.st_ino, false, {}});
      current = std::move(below);
      continue;
    }
    if (frames.size() == 1) {
      current = FileDescriptor();
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ThrowTreeErrno("Can't delete " + name);
      }
      return;
    }
    FileDescriptor up(::openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.Get() < 0) ThrowTreeErrno("Can't open the folder above " + top.Name);
    const TreeFrame& above = frames[frames.size() - 2];
    if (::fstat(up.Get(), &info) != 0) ThrowTreeErrno("Can't read the folder above " + top.Name);
    if (info.st_dev != above.Device || info.st_ino != above.Inode) {
      throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                              "The folder " + top.Name + " was moved while it was deleted");
    }
    current = std::move(up);
    if (::unlinkat(current.Get(), top.Name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      ThrowTreeErrno("Can't delete " + top.Name);
    }
    frames.pop_back();
  }
}

void RemoveTree(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  std::filesystem::path leaf = normal.filename();
  std::filesystem::path folder = normal.parent_path();
  // For "data/old/" the filename is empty and the parent path is "data/old", so the leaf becomes
  // "old" and the folder "data".
  if (leaf.empty() && normal.has_parent_path()) {  // a trailing separator
    leaf = folder.filename();
    folder = folder.parent_path();
  }
  // An empty path, "/", "." and ".." end here, before anything is opened or deleted.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Can't delete " + path.string());
  }
  // A bare name such as "old" has no parent path and is looked up in the working directory.
  if (folder.empty()) folder = ".";
  FileDescriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) {
    if (errno == ENOENT) return;
    ThrowTreeErrno("Can't open the folder " + folder.string());
  }
  RemoveTreeAt(parent.Get(), leaf.string());
}

void RemoveTree(const std::filesystem::path& path, std::error_code& error) noexcept {
  error.clear();
  try {
    RemoveTree(path);
  } catch (const std::system_error& failure) {
    error = failure.code();
  } catch (...) {
    // Whatever isn't a system_error, such as a failed allocation, is reported as out of memory, so
    // nothing leaves this noexcept function.
    error = std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace aislewing
