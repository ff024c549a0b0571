/*
 * Checks the asset scope and the record of chosen paths against real files, links and folders in a
 * throwaway tree. SetUp points HOME and XDG_RUNTIME_DIR into that tree before a test calls
 * buildConfiguration, so the roots it returns lie in the sandbox; these variables belong to the
 * whole process, so that order matters. Two tests check what the roots alone let through, one adds
 * choices outside them, and the last two use ChoiceRecord directly. A restart is played by opening
 * a second ChoiceRecord on the same file.
 */
#include "shell/asset-scope.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/choice-record.h"
#include "shell/configuration.h"

namespace fs = std::filesystem;
using tessel::shell::AssetScope;
using tessel::shell::ChoiceRecord;

namespace {

// The scope the shell builds from the user's folders, in a sandbox: the runtime folder
// holds other programs' files beside Tessel's own.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array; afterwards it
    // holds the folder's real name.
    char tmpl[] = "/tmp/tessel-asset-scope-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "runtime");
    // Access for the owner alone (0700) is what the XDG base directory specification asks of a
    // runtime folder.
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // Values inherited from the session running the test could lead the configuration out of the
    // sandbox. Unset, the defaults under HOME apply: .local/share and .cache, as the cases spell
    // out.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }
  // Links are removed, not followed. GoogleTest calls this even when the assertion in SetUp fails;
  // root is then empty and nothing is removed.
  void TearDown() override { fs::remove_all(root); }

  // Makes a path exist before it is checked: resolve refuses missing files, so without this a
  // refusal would prove nothing about the rules. The temporary stream closes at the end of its
  // statement, so the file is in place on return.
  fs::path file(const std::string& relative) {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  fs::path root;
};

TEST_F(AssetScopeTest, ServesTheMediaThePageShowsAndNothingElse) {
  // Built before the cache, import and render folders exist, so the served cases there also show
  // that a root may appear later.
  const AssetScope scope(tessel::shell::buildConfiguration().assetRoots);
  fs::create_directories(root / "home/Movies");
  // Both links dangle at first: the loop creates notes.txt and clip.mov when it reaches their
  // cases, so the links are checked after it.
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
  // The fallback folder carries the user id: for uid 1000 it is tessel-1000 under TMPDIR.
  const std::string own = "tessel-" + std::to_string(::getuid());
  EXPECT_TRUE(scope.resolve(file(own + "/Tessel/render-1/output.mov")));
  // Refused although it lies in the per-user folder: the root is a folder below that one, not the
  // folder itself.
  EXPECT_FALSE(scope.resolve(file(own + "/other.mov")));
  // SetUp does not reset TMPDIR, so a later test in this process would inherit it.
  unsetenv("TMPDIR");
}

// What the person chose outside every root: the chosen file and the media in a chosen folder
// become servable, kept in the shell's record across restarts; nothing beside them is.
TEST_F(AssetScopeTest, ChosenFilesAndFoldersOutsideTheRootsAreServedAndRemembered) {
  const fs::path record = tessel::shell::buildConfiguration().choiceRecordFile;
  const fs::path chosen = file("disk/dialog/clip.mov");
  const fs::path beside = file("disk/dialog/other.mov");
  const fs::path linked = root / "disk/linked";
  file("disk/linked/a.mp4");
  file("disk/linked/deeper/b.MOV");
  file("disk/linked/.hidden/c.mov");
  file("disk/linked/notes.txt");
  file("disk/never/d.mov");
  fs::create_symlink(root / "disk/dialog", root / "disk/alias");
  {
    // The block ends this record's life, so what the next one knows can only have come from the
    // file.
    auto choices = std::make_shared<ChoiceRecord>(record);
    const AssetScope scope(tessel::shell::buildConfiguration().assetRoots, choices);
    EXPECT_FALSE(scope.resolve(chosen)) << "served before it was chosen";
    // Chosen through a link: granted by where it really lies.
    choices->grant({root / "disk/alias/clip.mov", linked, root / "disk/missing.mov", fs::path("relative.mov"), fs::path("/")});
  }
  // A later run reads the record back.
  auto choices = std::make_shared<ChoiceRecord>(record);
  const AssetScope scope(tessel::shell::buildConfiguration().assetRoots, choices);
  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {"disk/dialog/clip.mov", true},    {"disk/alias/clip.mov", true},      {"disk/dialog/other.mov", false},
      {"disk/linked/a.mp4", true},       {"disk/linked/deeper/b.MOV", true}, {"disk/linked/.hidden/c.mov", false},
      {"disk/linked/notes.txt", false},  {"disk/never/d.mov", false},       {"disk/missing.mov", false},
  };
  // missing.mov was passed to grant but has no real path, so it stays refused. The refusal of
  // d.mov also shows that granting "/" did not open the whole disk.
  for (const auto& c : cases) EXPECT_EQ(scope.resolve(root / c.path).has_value(), c.served) << c.path;
  EXPECT_EQ(scope.resolve(root / "disk/alias/clip.mov"), chosen);
  EXPECT_FALSE(scope.resolve(beside));
  // A link swapped in for the chosen file leads elsewhere: what it leads to is not chosen.
  fs::remove(chosen);
  fs::create_symlink(root / "disk/never/d.mov", chosen);
  EXPECT_FALSE(scope.resolve(chosen));

  // Only the person may read the record.
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type and keeps the set-id and sticky bits, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AssetScopeTest, ChoiceRecordSurvivesDamageAndRemembersEachFolderDialog) {
  const fs::path record = root / "home/.local/share/Tessel/ChosenFiles.json";
  fs::create_directories(record.parent_path());
  // Four kinds of damage: no JSON at all, a wrong top-level type, fields of the wrong type, and
  // entries that are relative or not text. Each must load as an empty record.
  for (const std::string damaged : {"not json", "[]", R"({"grants":"x","lastFolders":[1]})", R"({"grants":[{"path":"relative.mov"},{"path":7}]})"}) {
    std::ofstream(record) << damaged;
    ChoiceRecord choices(record);
    EXPECT_FALSE(choices.allows("/relative.mov")) << damaged;
    EXPECT_FALSE(choices.lastFolder("选择包含视频的文件夹")) << damaged;
  }
  const fs::path exports = root / "disk/exports";
  const fs::path videos = root / "disk/videos";
  fs::create_directories(exports);
  fs::create_directories(videos);
  {
    // The file still holds the last damaged text, so this also shows that a damaged record can be
    // written over.
    ChoiceRecord choices(record);
    choices.rememberFolder("选择 Live Photo 配对文件的保存位置", exports);
    choices.rememberFolder("选择包含视频的文件夹", videos);
  }
  ChoiceRecord choices(record);
  EXPECT_EQ(choices.lastFolder("选择 Live Photo 配对文件的保存位置"), exports);
  EXPECT_EQ(choices.lastFolder("选择包含视频的文件夹"), videos);
  EXPECT_FALSE(choices.lastFolder("another dialog"));
  // A folder that has gone is not offered.
  fs::remove(videos);
  // The same object answered with this folder a moment ago, so existence is checked on each call,
  // not just at loading.
  EXPECT_FALSE(choices.lastFolder("选择包含视频的文件夹"));
}

// The record keeps the most recent choices when it is full.
TEST_F(AssetScopeTest, ChoiceRecordKeepsTheNewestGrants) {
  const fs::path record = root / "record.json";
  const fs::path first = file("disk/first.mov");
  ChoiceRecord choices(record);
  choices.grant(first);
  std::vector<fs::path> many;
  // Exactly as many as the record holds. With a bound of 3, granting 0, 1, 2 after first pushes
  // first out; granting first again pushes out 0 and leaves 1, 2, first.
  for (std::size_t i = 0; i < ChoiceRecord::kMaxGrants; ++i) many.push_back(file("disk/many/" + std::to_string(i) + ".mov"));
  // Past the bound the oldest goes; chosen again, a path counts as new.
  choices.grant(many);
  EXPECT_FALSE(choices.allows(first));
  choices.grant(first);
  EXPECT_TRUE(choices.allows(first));
  EXPECT_FALSE(choices.allows(many.front()));
  EXPECT_TRUE(choices.allows(many.back()));
  // The first record is still alive here, so the grant itself must have written the file, not the
  // destructor.
  EXPECT_TRUE(ChoiceRecord(record).allows(first));
}

}  // namespace
