#include "shell/asset-scope.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/configuration.h"

namespace fs = std::filesystem;
using tessel::shell::AssetScope;

namespace {

// The scope the shell builds from the user's folders, in a sandbox: the runtime folder
// holds other programs' files beside Tessel's own.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-asset-scope-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path file(const std::string& relative) {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  fs::path root;
};

TEST_F(AssetScopeTest, ServesTheMediaThePageShowsAndNothingElse) {
  const AssetScope scope(tessel::shell::buildConfiguration().assetRoots);
  fs::create_directories(root / "home/Movies");
  fs::create_symlink(root / "home/notes.txt", root / "home/Movies/notes.mov");
  fs::create_symlink(root / "home/Movies/clip.mov", root / "home/link.mov");
  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {"home/Movies/clip.mov", true},
      {"home/Movies/Clip.MP4", true},
      {"home/Movies/clip.m4v", true},
      {"home/Pictures/IMG_0001.HEIC", true},
      {"home/Pictures/a.heif", true},
      {"home/Pictures/b.jpg", true},
      {"home/Pictures/c.JPEG", true},
      {"home/Pictures/d.png", true},
      {"home/Pictures/e.webp", true},
      {"home/Props/film.usdz", true},
      {"home/notes.txt", false},
      {"home/Documents/report.pdf", false},
      {"home/clip.mov.txt", false},
      {"home/mov", false},
      {"home/.mov", false},
      {"home/.ssh/id_ed25519", false},
      {"home/.ssh/key.jpg", false},
      {"home/Movies/.hidden.mov", false},
      {"home/.local/share/Tessel/WebKit/localstorage/tessel_app_0.localstorage", false},
      {"home/.local/share/Tessel/ImportedLivePhotos/IMG_1.heic", true},
      {"home/.local/share/Tessel/ImportedLivePhotos/IMG_1.mov", true},
      {"home/.cache/com.orvane.tessel/previews/0a1b.mp4", true},
      {"home/.cache/other/clip.mp4", false},
      {"runtime/Tessel/render-1/output.mov", true},
      {"runtime/Tessel/render-1/cover.jpg", true},
      {"runtime/xauth_XyZ", false},
      {"runtime/containers/auth.json", false},
      {"runtime/other/clip.mov", false},
      {"runtime/leak.png", false},
      {"elsewhere/clip.mov", false},
  };
  for (const auto& c : cases) {
    const fs::path p = file(c.path);
    EXPECT_EQ(scope.resolve(p).has_value(), c.served) << c.path;
  }
  // Links count by what they lead to.
  EXPECT_FALSE(scope.resolve(root / "home/Movies/notes.mov")) << "a movie name on a text file";
  EXPECT_EQ(scope.resolve(root / "home/link.mov"), root / "home/Movies/clip.mov");
}

TEST_F(AssetScopeTest, WithoutARuntimeFolderTesselsOwnTemporaryFolderCounts) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", root.c_str(), 1);
  const AssetScope scope(tessel::shell::buildConfiguration().assetRoots);
  const std::string own = "tessel-" + std::to_string(::getuid());
  EXPECT_TRUE(scope.resolve(file(own + "/Tessel/render-1/output.mov")));
  EXPECT_FALSE(scope.resolve(file(own + "/other.mov")));
  unsetenv("TMPDIR");
}

}  // namespace
