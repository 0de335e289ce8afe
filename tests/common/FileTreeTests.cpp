/*
 * Builds folder trees inside a temporary folder, has RemoveTree delete them and checks what is
 * left on disk, with errors coming back through an error_code or as an exception. One test lowers
 * the descriptor limit of the whole process around the call, so the old limit has to return before
 * other code needs descriptors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/FileDescriptor.hpp"
#include "common/FileTree.hpp"
#include "support/TempDir.hpp"

namespace aislewing {
namespace {

namespace fs = std::filesystem;

/// Makes `depth` nested folders "d" below `top`, each holding a file, walking down by
/// descriptor: the whole path is far longer than a path may be.
void MakeDeepTree(const fs::path& top, int depth) {
  fs::create_directories(top);
  FileDescriptor at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(at.Get(), 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0);
    FileDescriptor file(::openat(at.Get(), "f.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(file.Get(), 0);
    FileDescriptor below(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(below.Get(), 0);
    at = std::move(below);
  }
}

// The listing itself holds a descriptor while it runs and so counts itself: the result is one more
// than were open before the call.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(FileTree, AVeryDeepTreeIsDeletedWithAFewDescriptors) {
  test::TempDir dir;
  MakeDeepTree(dir.Path() / "job", 300);
  // A walk that kept one folder open per level would run out long before the bottom.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // If 5 were counted, the limit is 13, against 300 levels of folders. The hard limit stays as it
  // was, so the soft one can be raised again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::error_code error;
  RemoveTree(dir.Path() / "job", error);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(fs::exists(dir.Path() / "job"));
}

TEST(FileTree, LinksAreDeletedNeverFollowed) {
  test::TempDir dir;
  const auto outside = dir.Write("outside/keep.json", "{}");
  dir.Write("tree/a/b/c.json", "{}");
  // A listing that passed over dot names would find this folder empty, and deleting it would then
  // fail.
  dir.Write("tree/a/empty/.hidden", "");
  fs::create_directories(dir.Path() / "tree" / "a" / "e1" / "e2");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "tree" / "a" / "folder-link");
  fs::create_symlink(outside, dir.Path() / "tree" / "file-link");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "top-link");
  ::mkfifo((dir.Path() / "tree" / "pipe").c_str(), 0644);

  RemoveTree(dir.Path() / "tree");
  RemoveTree(dir.Path() / "top-link/");  // a link given with a trailing separator
  // symlink_status looks at the link itself; a plain exists would follow it and take a dangling
  // link for one that is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "top-link")));
  EXPECT_TRUE(fs::exists(outside));
  // Nothing there, and a lone file, are fine too.
  RemoveTree(dir.Path() / "missing");
  RemoveTree(outside);
  EXPECT_FALSE(fs::exists(outside));
}

TEST(FileTree, AFailureIsToldAndStopsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions don't bind the superuser";
  test::TempDir dir;
  dir.Write("tree/locked/inner/x.json", "{}");
  // Without write permission on "locked", the entry "inner" can't be taken out of it, though
  // x.json inside "inner" still can be deleted.
  fs::permissions(dir.Path() / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::error_code error;
  RemoveTree(dir.Path() / "tree", error);
  EXPECT_EQ(error, std::errc::permission_denied);
  EXPECT_THROW(RemoveTree(dir.Path() / "tree"), std::system_error);
  fs::permissions(dir.Path() / "tree" / "locked", fs::perms::owner_all);
  RemoveTree(dir.Path() / "tree");
  EXPECT_FALSE(fs::exists(dir.Path() / "tree"));
}

}  // namespace
}  // namespace aislewing
