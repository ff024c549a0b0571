// One export in the real window under Xvfb, through the real shell and the real media
// service, with real X input: the clip comes in through the library's file dialog, the
// duration is set by a preset and the handle keys, the clip's start by dragging the
// selection, the key frame by a click on the film strip; the export dialog saves to a folder
// chosen in the folder dialog. The pair on disk is then checked with ffprobe and with the
// service's own pairing. The probe script asks for each pointer move or key press; this
// driver carries it out with xdotool.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "service/runtime/kestrel-driver.h"
#include "shell/child-processes.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::json::Json;
using tessel::shell::ChildEvent;
using tessel::shell::ChildProcesses;

namespace {

class WindowExportTest : public tessel::shell::testing::WindowFixture {
 protected:
};

TEST_F(WindowExportTest, ExportsACollageToAFolderAsARealPair) {
  const std::string kestrel = TESSEL_TEST_KESTREL;
  if (kestrel.empty()) GTEST_SKIP() << "the media service is not built";
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, kestrel);

  // A 4 s movie with a moving pattern and a tone; an empty folder for the pair.
  const fs::path movie = root / "home" / "Videos" / "walk.mp4";
  const fs::path folder = root / "home" / "Exports";
  fs::create_directories(movie.parent_path());
  fs::create_directories(folder);
  fs::create_directories(root / "home" / "Pictures");
  ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=4", "-f",
                                         "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset",
                                         "ultrafast", "-c:a", "aac", "-shortest", movie.string()}),
            0);

  pid_t shell = children.spawn(program.string(), {TESSEL_EXPORT_PROBE_SCRIPT});
  Json paths = {{"movie", movie.string()}, {"folder", folder.string()}, {"movieMs", 4000}};
  ASSERT_TRUE(children.write(shell, paths.dump() + "\n", nullptr));
  // Keyboard input goes to the window once it has the focus.
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "--sync", "%1"}), "");

  const fs::path shots = fs::path(TESSEL_TEST_ARTIFACTS);
  fs::create_directories(shots);
  auto screenshot = [&](const std::string& name) {
    runTool("/usr/bin/import", {"-display", ":" + *display, "-window", "root", (shots / name).string()});
  };

  // Each input request of the probe is run, then answered, until the probe reports more.
  std::size_t index = 0;
  Json report;
  std::vector<Json> dialogs;
  for (;;) {
    const std::size_t at = index++;
    auto text = line(shell, at);
    if (!text) {
      // Said before the screenshot, whose tool is another child of the test.
      const std::string why = silence(shell, at, "the probe's next request or the report \"exported\"");
      screenshot("window-export.png");
      FAIL() << why;
    }
    report = Json::parse(*text);
    if (report.value("kind", "") == "step") {
      std::cerr << "probe: " << report["name"].get<std::string>() << std::endl;
      continue;
    }
    // Where each dialog opened, as the test build of the shell says.
    if (report.value("kind", "") == "dialog") {
      dialogs.push_back(report);
      continue;
    }
    // A query is a look whose exit code the probe decides on (is a dialog still open?).
    if (report.value("kind", "") == "query") {
      int code = runTool("/usr/bin/xdotool", report["args"].get<std::vector<std::string>>());
      ASSERT_TRUE(children.write(shell, std::to_string(code) + "\n", nullptr));
      continue;
    }
    if (report.value("kind", "") != "input") break;
    ASSERT_EQ(xdotool(report["args"].get<std::vector<std::string>>()), "");
    ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  }
  screenshot("window-export.png");
  ASSERT_EQ(report.value("kind", ""), "exported") << report.dump();

  // What the person set: the preset, then 2.2 s by the handle keys (an extra first option);
  // the start moved by about a second; the key frame at the clicked 1.5 s.
  EXPECT_EQ(report["duration"]["presetBefore"], "3000") << report.dump();
  EXPECT_EQ(report["duration"]["label"], "2.2 秒") << report.dump();
  EXPECT_EQ(report["duration"]["options"][0], "2.2 秒") << report.dump();
  const int start = report["startMs"].get<int>();
  EXPECT_TRUE(start >= 600 && start <= 1400 && start % 100 == 0) << report.dump();
  EXPECT_NEAR(report["keyFrameMs"].get<int>(), 1500, 100) << report.dump();

  // The progress went through the render stages in order and ended on the result view.
  std::vector<std::string> stages = report["stages"].get<std::vector<std::string>>();
  auto at = [&](const std::string& s) { return std::find(stages.begin(), stages.end(), s) - stages.begin(); };
  EXPECT_LT(at("合成视频"), static_cast<long>(stages.size())) << report.dump();
  EXPECT_LT(at("合成视频"), at("导出配对文件")) << report.dump();
  EXPECT_EQ(report["result"]["heading"], "配对文件已保存") << report.dump();
  EXPECT_EQ(report["result"]["buttons"], (Json{"关闭", "继续编辑", "在文件管理器中显示"})) << report.dump();
  EXPECT_EQ(report["result"]["focused"], "关闭") << report.dump();

  // The folder dialog opened in Pictures, not on recent files, the first time.
  auto folderDialog = std::find_if(dialogs.begin(), dialogs.end(), [](const Json& d) { return d["title"] == "选择 Live Photo 配对文件的保存位置"; });
  ASSERT_NE(folderDialog, dialogs.end());
  EXPECT_EQ((*folderDialog)["folder"], (root / "home" / "Pictures").string());

  // Exactly two files: the photo and the movie.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.extension() < b.extension(); });
  fs::path photo, video;
  for (const auto& f : files) {
    std::string ext = f.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg") photo = f;
    if (ext == ".mov") video = f;
  }
  ASSERT_FALSE(photo.empty()) << files[0] << " " << files[1];
  ASSERT_FALSE(video.empty()) << files[0] << " " << files[1];

  // The movie: the canvas size the dialog showed, 30 fps, the Live duration.
  std::string probe;
  ASSERT_EQ(runTool("/usr/bin/ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", video.string()}, &probe), 0);
  Json info = Json::parse(probe);
  Json stream;
  for (const Json& s : info["streams"]) {
    if (s["codec_type"] == "video") stream = s;
  }
  EXPECT_EQ(stream["width"], report["size"][0]) << report.dump();
  EXPECT_EQ(stream["height"], report["size"][1]) << report.dump();
  EXPECT_NEAR(stream["width"].get<double>() / stream["height"].get<double>(), 9.0 / 16.0, 0.01);
  EXPECT_EQ(stream["r_frame_rate"], "30/1");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.2, 0.1);

  // The service's own pairing takes the two files as one Live Photo.
  kestrel::testing::KestrelProcess service;
  std::string id = service.send("pairLivePhotos", {{"paths", {photo.string(), video.string()}}});
  Json answer = service.finalLine(id, std::chrono::seconds(60));
  ASSERT_EQ(answer["type"], "result") << answer.dump();
  ASSERT_EQ(answer["payload"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["payload"][0]["livePhoto"]["photoPath"], photo.string());
  EXPECT_EQ(answer["payload"][0]["video"]["path"], video.string());
  EXPECT_EQ(answer["payload"][0]["livePhoto"]["motionWidth"], stream["width"]);

  // "继续编辑" closes the result view; then the probe ends the shell.
  ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  for (;;) {
    const std::size_t at = index++;
    auto text = line(shell, at);
    ASSERT_TRUE(text) << silence(shell, at, "the probe's next request or the report \"closed\"");
    report = Json::parse(*text);
    if (report.value("kind", "") != "input") break;
    ASSERT_EQ(runTool("/usr/bin/xdotool", report["args"].get<std::vector<std::string>>()), 0);
    ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  }
  EXPECT_EQ(report.value("kind", ""), "closed") << report.dump();
  ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  EXPECT_EQ(exitOf(shell)->code, 0);
}

}  // namespace
