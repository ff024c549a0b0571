/*
 * Runs the folder functions against a throwaway directory tree, steering them through environment
 * variables and then checking the returned paths and the real modes on disk. The fixture builds a
 * new root for each test and deletes it afterwards. Tests that need a variable set or a folder
 * present arrange that themselves, after the fixture has cleared the XDG variables the code reads.
 */
#include "platform/paths/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tessel::paths;

namespace {

// Points HOME, XDG_* and TMPDIR at a fresh folder for one test and restores nothing:
// each test process owns its environment.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-paths-test-XXXXXX";
    // mkdtemp writes the final name into `tmpl` itself, so the array must be writable and `root`
    // can only be taken from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The home folder is named but not created; a test that needs it on disk makes it first.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    fs::create_directories(root / "tmp");
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

}  // namespace

TEST_F(PathsTest, FollowsXdgVariablesWithHomeFallbacks) {
  EXPECT_EQ(applicationSupportDirectory(), root / "home/.local/share");
  EXPECT_EQ(cachesDirectory(), root / "home/.cache");
  EXPECT_EQ(logsDirectory(), root / "home/.local/state/Tessel/logs");
  setenv("XDG_DATA_HOME", "/d", 1);
  // A relative value is treated as if the variable were unset, so the cache path stays under home.
  setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  setenv("XDG_STATE_HOME", "/s", 1);
  EXPECT_EQ(applicationSupportDirectory(), fs::path("/d"));
  EXPECT_EQ(cachesDirectory(), root / "home/.cache");
  EXPECT_EQ(logsDirectory(), fs::path("/s/Tessel/logs"));
}

TEST_F(PathsTest, TemporaryFolderIsCreatedPrivate) {
  fs::path dir = temporaryDirectory();
  EXPECT_EQ(dir, root / "tmp" / ("tessel-" + std::to_string(getuid())));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(temporaryDirectory(), dir);  // a second call reuses it
}

TEST_F(PathsTest, TemporaryFolderWithOpenModeOrSymlinkIsRefused) {
  fs::path dir = root / "tmp" / ("tessel-" + std::to_string(getuid()));
  fs::create_directory(dir);
  // Set with chmod because the umask would narrow a mode given at creation.
  chmod(dir.c_str(), 0777);
  EXPECT_THROW(temporaryDirectory(), std::system_error);
  fs::remove(dir);
  fs::create_directory(root / "elsewhere");
  // The link's target would pass every check on its own, so the refusal below comes from the link
  // itself.
  chmod((root / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root / "elsewhere", dir);
  EXPECT_THROW(temporaryDirectory(), std::system_error);
}

TEST_F(PathsTest, RuntimeDirIsUsedOnlyWhenPrivate) {
  fs::path run = root / "run";
  fs::create_directory(run);
  chmod(run.c_str(), 0755);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // Mode 0755 does not raise an error here; the function moves on to the folder under TMPDIR.
  EXPECT_NE(temporaryDirectory(), run);
  chmod(run.c_str(), 0700);
  EXPECT_EQ(temporaryDirectory(), run);
}

TEST_F(PathsTest, PrivateFoldersAndTheirMissingParentsAre0700) {
  fs::create_directories(root / "home");
  chmod((root / "home").c_str(), 0755);
  createPrivateDirectories(root / "home/.local/share/Tessel/WebKit");
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const char* made : {"home/.local", "home/.local/share", "home/.local/share/Tessel", "home/.local/share/Tessel/WebKit"}) {
    EXPECT_EQ(mode(root / made), 0700u) << made;
  }
  EXPECT_EQ(mode(root / "home"), 0755u);  // an existing parent is not touched
  // A folder left open by an earlier version is narrowed; its parents are not.
  chmod((root / "home/.local/share/Tessel/WebKit").c_str(), 0755);
  chmod((root / "home/.local/share").c_str(), 0755);
  createPrivateDirectories(root / "home/.local/share/Tessel/WebKit");
  EXPECT_EQ(mode(root / "home/.local/share/Tessel/WebKit"), 0700u);
  EXPECT_EQ(mode(root / "home/.local/share"), 0755u);
  std::ofstream(root / "file") << "x";
  // mkdir reports that the path exists, which is tolerated, so it is the later folder check that
  // throws.
  EXPECT_THROW(createPrivateDirectories(root / "file"), std::system_error);
}

TEST_F(PathsTest, IsInsideResolvesDotsAndSymlinks) {
  fs::create_directories(root / "a/b");
  // This link leads back to the root, so "a/escape/x" resolves to "x" beside "a", outside it.
  fs::create_directory_symlink(root, root / "a/escape");
  EXPECT_TRUE(isInside(root / "a/b/new-file", root / "a"));
  EXPECT_FALSE(isInside(root / "a", root / "a"));
  EXPECT_FALSE(isInside(root / "a/../x", root / "a"));
  EXPECT_FALSE(isInside(root / "a/escape/x", root / "a"));
  // "ab" begins with the letters of "a" but is a different path component, which a plain string
  // prefix test would miss.
  EXPECT_FALSE(isInside(root / "ab", root / "a"));
}
