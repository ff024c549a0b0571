// Clips on a disk outside every folder the file server serves by itself, in the real window
// with real X input: one chosen in the open dialog, one dropped from another program, one in a
// folder chosen in the folder dialog. Each shows its thumbnail and plays on the stage, also
// after a restart (the shell keeps what was chosen; the thumbnails were kept); a path never
// chosen stays refused and its card says it cannot be read; the open and folder dialogs open in
// Pictures the first time and where the person chose the next. Last, SIGTERM ends the shell
// while the folder dialog's own error box is open.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::json::Json;

namespace {

class WindowChoicesTest : public tessel::shell::testing::WindowFixture {
 protected:
  void movie(const fs::path& path, const std::string& colour) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":size=320x180:rate=30:duration=3",
                                           "-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()}),
              0);
  }

  // One launch of the shell, given the paths.
  struct Launch {
    pid_t pid;
    std::size_t index = 0;  // of its next output line
  };
  Launch start(const fs::path& shell, const Json& paths) {
    Launch launch{children.spawn(shell.string(), {TESSEL_CHOICES_PROBE_SCRIPT})};
    EXPECT_TRUE(children.write(launch.pid, paths.dump() + "\n", nullptr));
    return launch;
  }
  // Carries out the probe's input requests until its next report. The dialogs the shell says
  // it opened are gathered in `dialogs`.
  Json next(Launch& launch, std::vector<Json>& dialogs) {
    const pid_t pid = launch.pid;
    Json report;
    for (;;) {
      const std::size_t at = launch.index++;
      auto text = line(pid, at);
      if (!text) {
        ADD_FAILURE() << silence(pid, at, "the probe's next request or report");
        return Json{{"kind", "silence"}};
      }
      report = Json::parse(*text);
      const std::string kind = report.value("kind", "");
      if (kind == "step") {
        std::cerr << "probe: " << report["name"].get<std::string>() << std::endl;
      } else if (kind == "dialog") {
        dialogs.push_back(report);
      } else if (kind == "query") {
        int code = runTool("/usr/bin/xdotool", report["args"].get<std::vector<std::string>>());
        EXPECT_TRUE(children.write(pid, std::to_string(code) + "\n", nullptr));
      } else if (kind == "input") {
        EXPECT_EQ(xdotool(report["args"].get<std::vector<std::string>>()), "") << report.dump();
        EXPECT_TRUE(children.write(pid, "ok\n", nullptr));
      } else {
        return report;
      }
    }
  }
  // Runs one launch until its report, then lets it quit.
  Json launch(const fs::path& shell, const Json& paths, std::vector<Json>& dialogs) {
    Launch launch = start(shell, paths);
    Json report = next(launch, dialogs);
    EXPECT_TRUE(children.write(launch.pid, "go\n", nullptr));
    loop.runUntil([&] { return exitOf(launch.pid).has_value(); });
    const auto exit = exitOf(launch.pid);
    EXPECT_TRUE(exit && exit->code == 0) << "the shell did not end with status 0 after \"go\"\n" << processTree(launch.pid);
    return report;
  }
};

TEST_F(WindowChoicesTest, ChosenAndDroppedClipsOutsideTheServedFoldersPreviewAndPlayAfterARestart) {
  const std::string kestrel = TESSEL_TEST_KESTREL;
  if (kestrel.empty()) GTEST_SKIP() << "the media service is not built";
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path shell = layOutShell(TESSEL_PROBE_SHELL, kestrel);

  // "disk" lies outside the home, the mount folders and the private temporary folder.
  const fs::path disk = root / "disk";
  const fs::path chosen = disk / "dialog" / "chosen red.mp4";
  const fs::path dropped = disk / "drop" / "dropped green.mp4";
  const fs::path folderClip = disk / "linked" / "deeper" / "linked blue.mp4";
  const fs::path never = disk / "dialog" / "never chosen.mp4";
  const fs::path warm = root / "home" / "Movies" / "warm.mp4";
  movie(chosen, "red");
  movie(dropped, "green");
  movie(folderClip, "blue");
  movie(never, "white");
  movie(warm, "gray");
  fs::create_directories(root / "home" / "Pictures");
  const Json paths = {{"chosen", chosen.string()},        {"chosenName", chosen.filename().string()},
                      {"droppedName", dropped.filename().string()}, {"folder", (disk / "linked").string()},
                      {"folderClipName", folderClip.filename().string()}, {"never", never.string()},
                      {"neverName", never.filename().string()}, {"warm", warm.string()}};

  // The program the file is dragged from, at the top left of the screen.
  pid_t source = children.spawn(TESSEL_DRAG_SOURCE, {dropped.string()});
  ASSERT_EQ(runTool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^tessel-drag-source$"}), 0);

  auto expectShown = [&](const Json& report, const char* which, int channel) {
    const Json& t = report["thumbnails"][which];
    ASSERT_TRUE(t.contains("pixel")) << which << ": " << report.dump();
    for (int c = 0; c < 3; ++c) {
      if (c == channel) {
        EXPECT_GT(t["pixel"][c].get<int>(), 90) << which << ": " << report.dump();
      } else {
        EXPECT_LT(t["pixel"][c].get<int>(), 60) << which << ": " << report.dump();
      }
    }
  };

  std::vector<Json> dialogs;
  Json first = launch(shell, paths, dialogs);
  ASSERT_EQ(first.value("kind", ""), "first") << first.dump();
  EXPECT_EQ(first["warm"]["loaded"], true) << first.dump();
  EXPECT_EQ(first["never"]["loaded"], false) << first.dump();
  expectShown(first, "chosen", 0);
  expectShown(first, "dropped", 1);
  expectShown(first, "folder", 2);
  EXPECT_EQ(first["playing"]["playback"], "playing") << first.dump();
  EXPECT_GT(first["playing"]["pixel"][0].get<int>(), 180) << first.dump();
  // Both dialogs opened in Pictures, not on recent files.
  const auto dialogTitled = [&dialogs](const char* title) {
    auto found = std::find_if(dialogs.begin(), dialogs.end(), [title](const Json& d) { return d["title"] == title; });
    return found == dialogs.end() ? Json() : (*found)["folder"];
  };
  const char* const filesTitle = "选择视频或 Live Photo 原始照片及配对 MOV";
  const char* const folderTitle = "选择包含视频的文件夹";
  EXPECT_EQ(dialogTitled(filesTitle), (root / "home" / "Pictures").string());
  EXPECT_EQ(dialogTitled(folderTitle), (root / "home" / "Pictures").string());

  dialogs.clear();
  Launch second = start(shell, paths);
  Json again = next(second, dialogs);
  ASSERT_EQ(again.value("kind", ""), "again") << again.dump();
  EXPECT_EQ(again["never"]["loaded"], false) << again.dump();
  expectShown(again, "chosen", 0);
  expectShown(again, "dropped", 1);
  expectShown(again, "folder", 2);
  EXPECT_EQ(again["playing"]["playback"], "playing") << again.dump();
  EXPECT_GT(again["playing"]["pixel"][1].get<int>(), 90) << again.dump();
  // A card whose file was never chosen says so.
  EXPECT_EQ(again["thumbnails"]["unchosen"], (Json{{"unreadable", "无法读取视频"}})) << again.dump();
  // The pictures came back from the first launch, kept for each file as it is; nothing is kept
  // of a file the file server refuses.
  EXPECT_EQ(again["kept"]["chosen"], (Json{{"kept", true}, {"current", true}})) << again.dump();
  EXPECT_EQ(again["kept"]["never"], (Json{{"kept", false}})) << again.dump();
  // Each opened where the person chose last: the linked folder, and the chosen clip's folder.
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogTitled(folderTitle), (disk / "linked").string());
  EXPECT_EQ(dialogTitled(filesTitle), (disk / "dialog").string());
  children.kill(source);

  // A folder in a folder that does not exist, typed into the folder dialog: its error box runs
  // a loop of its own. SIGTERM still ends the shell and its service within a few seconds, with
  // status 0, whatever that loop does.
  ASSERT_TRUE(children.write(second.pid, "go\n", nullptr));
  Json typed = next(second, dialogs);
  ASSERT_EQ(typed.value("kind", ""), "typed") << typed.dump();
  // The error box: the shell's one visible window without a title. On a busy machine the
  // location field's completion can take the Return; while the dialog shows no box it gets
  // another.
  const auto errorBoxShown = [&] {
    for (int i = 0; i < 50; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (runTool("/usr/bin/xdotool", {"search", "--all", "--onlyvisible", "--pid", std::to_string(second.pid), "--name", "^$"}) == 0) return true;
    }
    return false;
  };
  bool shown = errorBoxShown();
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    ASSERT_EQ(xdotool({"search", "--onlyvisible", "--name", folderTitle, "windowfocus", "--sync", "%1", "sleep", "0.5", "key", "Return"}), "");
    shown = errorBoxShown();
  }
  ASSERT_TRUE(shown) << "no error box";
  const std::vector<pid_t> services = processesNamed(second.pid, "kestrel");
  ASSERT_EQ(services.size(), 1u) << processTree(second.pid);
  ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
  const auto sent = std::chrono::steady_clock::now();
  loop.runUntil([&] { return exitOf(second.pid).has_value() || std::chrono::steady_clock::now() - sent > std::chrono::seconds(10); },
                std::chrono::seconds(10));
  ASSERT_TRUE(exitOf(second.pid)) << "SIGTERM did not end the shell within 10 s\n" << processTree(second.pid);
  std::cerr << "the shell ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms after SIGTERM" << std::endl;
  EXPECT_EQ(exitOf(second.pid)->code, 0);
  errno = 0;
  EXPECT_EQ(::kill(services.front(), 0), -1) << "the media service outlived the shell";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
