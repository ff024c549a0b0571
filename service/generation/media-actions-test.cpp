// The media actions end to end: the real kestrel over its pipes, real movies.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/av/test-media.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::TempDir;
using tessel::av::testing::makeMovie;
using tessel::av::testing::writeText;
using testing::Json;
using testing::KestrelOptions;
using testing::KestrelProcess;

// Used by the fixture and by the reveal test, which adds its own data directories on top. The bus
// address names a socket path that does not exist, so a connection attempt fails instead of
// finding the developer's session.
KestrelOptions quietDesktop() {
  KestrelOptions options;
  // No session bus and no display: the reveal must not reach a real desktop.
  options.environment = {{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus")},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}};
  return options;
}

// Every test gets a new folder and a new service process, so no cached preview carries over from
// one test to another. `dir` is declared before `service`, so the service is destroyed first and
// the movies outlive the process reading them.
class MediaActionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  KestrelProcess service{quietDesktop()};

  // Returns the whole final answer, success or failure, so a test reads "type", "payload" or
  // "error" from it. The 120 seconds leave room for actions that transcode.
  Json call(const std::string& action, const Json& payload) { return service.finalLine(service.send(action, payload), std::chrono::seconds(120)); }
};

TEST_F(MediaActionsTest, InspectAnswersVideoInfoOrTheInspectionErrors) {
  const fs::path portrait = dir / "portrait.mov";
  // Stored as 320 × 180 with a quarter turn, so the upright size expected below is 180 × 320:
  // inspect must answer the displayed size, not the coded one.
  makeMovie(portrait, {.width = 320, .height = 180, .seconds = 3, .audio = true, .rotate = -90});
  Json answer = call("inspect", {{"path", portrait.string()}});
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  const Json& info = answer["payload"];
  EXPECT_EQ(info["path"], portrait.string());
  EXPECT_EQ(info["width"], 180);
  EXPECT_EQ(info["height"], 320);
  EXPECT_EQ(info["codec"], "avc1");
  // The length may run slightly over the 3 seconds asked for, but a value below 3000 would mean
  // that part of the clip was lost.
  EXPECT_GE(info["durationMs"].get<int64_t>(), 3000);
  EXPECT_LT(info["durationMs"].get<int64_t>(), 3100);
  EXPECT_TRUE(info["createdAtMs"].is_number());

  const fs::path shorter = dir / "short.mp4";
  // 24 frames at 10 per second make 2.4 seconds, just under the 2.5 second minimum, and one
  // decimal is enough to show the difference in the message.
  makeMovie(shorter, {.seconds = 2.4, .fps = 10});
  answer = call("inspect", {{"path", shorter.string()}});
  EXPECT_EQ(answer["error"]["code"], "VIDEO_TOO_SHORT");
  EXPECT_EQ(answer["error"]["message"], "short.mp4 只有 2.4 秒，至少需要 2.5 秒");

  // This file is never created, so the case covers an unreadable path, not a refused format.
  answer = call("inspect", {{"path", (dir / "clip.avi").string()}});
  EXPECT_EQ(answer["error"]["code"], "VIDEO_READ_FAILED");
  EXPECT_EQ(answer["error"]["message"], "无法读取 clip.avi");

  // Not a movie at all: a playlist in disguise is a format we do not take, and nothing is
  // fetched.
  writeText(dir / "playlist.mov", "#EXTM3U\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n");
  answer = call("inspect", {{"path", (dir / "playlist.mov").string()}});
  EXPECT_EQ(answer["error"]["code"], "VIDEO_UNSUPPORTED");

  // The payload has "file" where the action expects "path", so the request itself is malformed and
  // gets the general error, not a video one.
  answer = call("inspect", {{"file", portrait.string()}});
  EXPECT_EQ(answer["error"]["code"], "UNEXPECTED_ERROR");
  EXPECT_TRUE(answer["error"]["recovery"].get<std::string>().ends_with("4865"));
}

TEST_F(MediaActionsTest, PreparePreviewUsesTheClipOrOneCachedCopy) {
  const fs::path small = dir / "small.mov";
  // At 0.3 seconds this clip is far below the minimum inspect enforces; a preview has no such
  // limit.
  makeMovie(small, {.width = 640, .height = 360, .seconds = 0.3});
  Json answer = call("preparePreview", {{"path", small.string()}});
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_EQ(answer["payload"], (Json{{"path", small.string()}, {"transcoded", false}}));

  const fs::path large = dir / "large.mov";
  makeMovie(large, {.width = 2560, .height = 1440, .seconds = 0.3, .fps = 10});
  answer = call("preparePreview", {{"path", large.string()}});
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_EQ(answer["payload"]["transcoded"], true);
  const fs::path preview = answer["payload"]["path"].get<std::string>();
  EXPECT_EQ(preview.parent_path(), service.sandbox() / "cache" / "com.orvane.tessel" / "previews");  // XDG_CACHE_HOME
  EXPECT_TRUE(fs::exists(preview));
  // Taken before the second request: an equal path alone would also pass if the copy were encoded
  // again in place.
  const auto written = fs::last_write_time(preview);
  EXPECT_EQ(call("preparePreview", {{"path", large.string()}})["payload"]["path"], preview.string());
  EXPECT_EQ(fs::last_write_time(preview), written);

  answer = call("preparePreview", {{"path", (dir / "gone.mov").string()}});
  EXPECT_EQ(answer["error"]["code"], "VIDEO_PREVIEW_READ_FAILED");
  EXPECT_EQ(answer["error"]["message"], "无法读取 gone.mov 的预览");
}

TEST_F(MediaActionsTest, ScanFolderListsVideosInOrder) {
  // The files hold only "x", so the scan has to choose by name and not by content. The names cover
  // an upper-case extension, a hidden folder, a non-video, and 9 against 10, which plain text
  // order would reverse.
  for (const char* name : {"b/1.mov", "a/10.mov", "a/9.MOV", ".hidden/x.mov", "notes.txt"}) {
    fs::create_directories((dir / "lib" / name).parent_path());
    writeText(dir / "lib" / name, "x");
  }
  // The link points back at its own parent; a scan that followed it would list the same videos
  // again or never end.
  fs::create_directory_symlink(dir / "lib", dir / "lib" / "loop");
  Json answer = call("scanFolder", {{"path", (dir / "lib").string()}});
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  const std::string root = (dir / "lib").string() + "/";
  EXPECT_EQ(answer["payload"], (Json{root + "a/9.MOV", root + "a/10.mov", root + "b/1.mov"}));

  answer = call("scanFolder", {{"path", (dir / "lib" / "notes.txt").string()}});
  EXPECT_EQ(answer["error"]["code"], "SOURCE_FOLDER_UNAVAILABLE");
  answer = call("scanFolder", Json::object());
  EXPECT_EQ(answer["error"]["code"], "UNEXPECTED_ERROR");
}

TEST_F(MediaActionsTest, FileCreationTimeAnswersWithoutErrors) {
  writeText(dir / "a.mov", "x");
  Json answer = call("fileCreationTime", {{"path", (dir / "a.mov").string()}});
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  EXPECT_TRUE(answer["payload"].is_number());
  // A missing file is an ordinary result with a null payload here, unlike in inspect and
  // preparePreview, which answer an error.
  answer = call("fileCreationTime", {{"path", (dir / "missing.mov").string()}});
  EXPECT_EQ(answer["type"], "result");
  EXPECT_TRUE(answer["payload"].is_null());
}

// Without a file manager on the session bus, the reveal opens the file's folder in the
// desktop's application for folders; a desktop with none says so instead of staying silent.
TEST(MediaRevealTest, OpensTheFoldersApplicationOrSaysThereIsNone) {
  TempDir dir;
  const fs::path opened = dir.path() / "opened";
  const fs::path opener = dir.path() / "open-folder";
  // The script appends its first argument as one line per launch, so the file records both how
  // often it ran and with what.
  writeText(opener, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  fs::create_directories(dir.path() / "clips");
  writeText(dir.path() / "clips" / "a.mov", "x");

  for (const bool withApplication : {true, false}) {
    SCOPED_TRACE(withApplication ? "an application for folders" : "none");
    // Only the sandbox's own applications count, never the machine's.
    KestrelOptions options = quietDesktop();
    options.withEnvironment("XDG_DATA_DIRS", (dir.path() / "no-applications").string());
    KestrelProcess service{options};
    // Written after the service object exists, because the sandbox paths come from it. The default
    // in mimeapps.list must name the same folders.desktop file.
    if (withApplication) {
      fs::create_directories(service.sandbox() / "data" / "applications");
      fs::create_directories(service.sandbox() / "config");
      writeText(service.sandbox() / "data" / "applications" / "folders.desktop",
                "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + opener.string() + " %u\nMimeType=inode/directory;\n");
      writeText(service.sandbox() / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=folders.desktop\n");
    }
    // The second file does not exist, yet both must get the same answer, since opening the folder
    // needs only the parent directory.
    for (const fs::path& p : {dir.path() / "clips" / "a.mov", dir.path() / "clips" / "missing.mov"}) {
      const Json answer = service.finalLine(service.send("revealInFinder", {{"path", p.string()}}), std::chrono::seconds(60));
      if (withApplication) {
        EXPECT_EQ(answer["type"], "result") << answer.dump();
        EXPECT_TRUE(answer.contains("payload") && answer["payload"].is_null()) << answer.dump();
      } else {
        EXPECT_EQ(answer["error"], (Json{{"code", "FILE_MANAGER_UNAVAILABLE"},
                                         {"message", "无法在文件管理器中定位该文件"},
                                         {"recovery", "没有可以打开文件夹的应用，文件位于 " + (dir.path() / "clips").string()}}))
            << answer.dump();
      }
    }
  }
  // The application was started with the folder (it runs on its own, so it is waited for).
  std::string seen;
  // Waits at most 600 × 100 ms, one minute, and stops at the second newline. Until the script has
  // run the file is absent, which reads as an empty string and keeps the loop going.
  for (int i = 0; i < 600 && std::count(seen.begin(), seen.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(opened);
    seen.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string folder = (dir.path() / "clips").string() + "\n";
  // Two lines, one for each file of the pass with an application; the pass without one must add
  // nothing.
  EXPECT_EQ(seen, folder + folder);
}

}  // namespace
}  // namespace kestrel
