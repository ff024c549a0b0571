// A long editing session in the real window under Xvfb, through the real shell and media
// service, with real X input: a dozen clips are placed one after another, and after each the
// timeline still takes a drag and the export button still opens its dialog, and the clip is
// drawn everywhere (stage, card, film strip, timeline). One clip is stored landscape with a
// quarter-turn display matrix: the first frame the stage draws of it is upright. Last, a
// double-click on the middle of a card's × in the long (scrolling) list removes that clip alone,
// though its second click lands on the next card's × as the list closes up, and Enter and Space
// on a focused × each remove; and a drag pressed on the lower edge of the zoomed-in timeline
// moves its selection. The probe asks for each pointer move or key press; this driver carries
// it out with xdotool.
#include <algorithm>
#include <chrono>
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

class WindowSessionTest : public tessel::shell::testing::WindowFixture {
 protected:

  // A 5 s movie of two grainy colour bands, the upper one `top` and the lower one `bottom` as shown;
  // with `turned` it is stored on its side (landscape) with a display matrix that stands it up.
  void makeMovie(const fs::path& file, const std::string& top, const std::string& bottom, bool sound, bool turned) {
    // Grain makes every frame weigh: a movie of some megabytes is still loading while the
    // next clip comes, as a real one would be.
    const std::string bands = "color=c=" + top + ":s=360x320:r=30:d=5[a];color=c=" + bottom + ":s=360x320:r=30:d=5[b];[a][b]vstack," +
                              "noise=alls=12:allf=t" + (turned ? ",transpose=2" : "") + "[v]";
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=5"});
    args.insert(args.end(), {"-filter_complex", bands, "-map", "[v]"});
    if (sound) args.insert(args.end(), {"-map", "0:a", "-c:a", "aac"});
    const fs::path plain = turned ? fs::path(file.string() + ".plain.mp4") : file;
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-crf", "26", "-t", "5", plain.string()});
    ASSERT_EQ(runTool("/usr/bin/ffmpeg", args), 0) << file;
    if (!turned) return;
    // The muxer writes a display matrix only when copying a stream that carries one.
    ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", plain.string(), "-c", "copy", "-map", "0",
                                          "-metadata:s:v:0", "rotate=-90", file.string()}),
              0);
    fs::remove(plain);
  }
};

// Red over blue, in every picture the person sees.
void expectRedOverBlue(const Json& look, const std::string& what, const Json& all) {
  ASSERT_TRUE(look.is_object()) << what << "\n" << all.dump();
  EXPECT_GT(look["top"][0].get<int>(), 150) << what << "\n" << all.dump();
  EXPECT_LT(look["top"][2].get<int>(), 100) << what << "\n" << all.dump();
  EXPECT_LT(look["bottom"][0].get<int>(), 100) << what << "\n" << all.dump();
  EXPECT_GT(look["bottom"][2].get<int>(), 150) << what << "\n" << all.dump();
}

TEST_F(WindowSessionTest, StaysResponsiveThroughADozenPlacedClipsAndShowsTurnedClipsUpright) {
  const std::string kestrel = TESSEL_TEST_KESTREL;
  if (kestrel.empty()) GTEST_SKIP() << "the media service is not built";
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, kestrel);

  // Twelve clips, most with sound; the third and the ninth stored on their side.
  const fs::path folder = root / "home" / "Videos";
  fs::create_directories(folder);
  Json movies = Json::array();
  const std::vector<std::size_t> turned = {2, 8};
  for (std::size_t i = 0; i < 12; ++i) {
    const bool isTurned = std::find(turned.begin(), turned.end(), i) != turned.end();
    const fs::path movie = folder / ("clip " + std::to_string(i + 1) + (isTurned ? " turned" : "") + ".mp4");
    makeMovie(movie, "red", "blue", i % 4 != 3, isTurned);
    movies.push_back(movie.string());
  }

  pid_t shell = children.spawn(program.string(), {TESSEL_SESSION_PROBE_SCRIPT});
  const Json given = {{"movies", movies}, {"movieMs", 5000}};
  ASSERT_TRUE(children.write(shell, given.dump() + "\n", nullptr));
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "--sync", "%1"}), "");

  const fs::path shots = fs::path(TESSEL_TEST_ARTIFACTS);
  fs::create_directories(shots);
  auto screenshot = [&] { runTool("/usr/bin/import", {"-display", ":" + *display, "-window", "root", (shots / "window-session.png").string()}); };

  std::size_t index = 0;
  Json report;
  std::string lastStep;
  for (;;) {
    const std::size_t at = index++;
    auto text = line(shell, at);
    if (!text) {
      // Said before the screenshot, whose tool is another child of the test.
      const std::string why = silence(shell, at, "the probe's next step, request or report; last step: " + lastStep);
      screenshot();
      FAIL() << why;
    }
    report = Json::parse(*text);
    if (report.value("kind", "") == "step") {
      lastStep = report["name"].get<std::string>();
      std::cerr << "probe: " << lastStep << std::endl;
      continue;
    }
    if (report.value("kind", "") != "input") break;
    ASSERT_EQ(xdotool(report["args"].get<std::vector<std::string>>()), "");
    ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  }
  screenshot();
  ASSERT_EQ(report.value("kind", ""), "session") << report.dump() << " (last step: " << lastStep << ")";

  const Json& placed = report["placed"];
  ASSERT_EQ(placed.size(), 12u) << report.dump();
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Json& clip = placed[i];
    SCOPED_TRACE(clip["name"].get<std::string>());
    // Every selection drag moved the clip's start on.
    EXPECT_GT(clip["start"].get<int>(), 0);
    // The stage shows the clip upright from its first frame: every size its video ever
    // reported is taller than wide, and the first picture it could draw is red over blue; so
    // does the card.
    ASSERT_FALSE(clip["sizes"].empty()) << clip.dump();
    for (const Json& size : clip["sizes"]) EXPECT_LT(size[0].get<int>(), size[1].get<int>()) << clip.dump();
    const Json& first = clip["first"];
    ASSERT_TRUE(first.is_object() && !first.contains("error")) << clip.dump();
    expectRedOverBlue(first, "the stage's first picture", clip);
    expectRedOverBlue(clip["thumbnail"], "the card thumbnail", clip);
  }

  // The double-click: the engine counts its second click as such (detail 2) though it lands on
  // another card's ×; one clip goes, and the next one keeps its cell, start and zoom. The list
  // scrolls, so the web view's scroll bar lies beside the × and must leave its middle to it.
  const Json& removal = report["removal"];
  ASSERT_TRUE(removal.is_object()) << report.dump();
  const auto cardsBefore = removal["cardsBefore"].get<std::vector<std::string>>();
  const auto cardsAfter = removal["cardsAfter"].get<std::vector<std::string>>();
  ASSERT_EQ(cardsBefore.size(), 12u) << removal.dump();
  EXPECT_TRUE(removal["listScrolls"].get<bool>()) << removal.dump();
  const std::string top = cardsBefore[0];
  const std::string next = cardsBefore[1];
  const Json clicks = Json::array({Json::array({"移除 " + top, 1}), Json::array({"移除 " + next, 2})});
  EXPECT_EQ(removal["clicks"], clicks) << removal.dump();
  EXPECT_EQ(cardsAfter, std::vector<std::string>(cardsBefore.begin() + 1, cardsBefore.end())) << removal.dump();
  EXPECT_EQ(removal["cellBefore"]["cell"], "主画面，已放入 " + next) << removal.dump();
  EXPECT_GT(std::stoi(removal["cellBefore"]["start"].get<std::string>()), 0) << removal.dump();
  EXPECT_EQ(removal["cellAfter"], removal["cellBefore"]) << removal.dump();
  // Enter and Space on a focused × (a click of detail 0) each remove its clip.
  ASSERT_EQ(removal["byKey"].size(), 2u) << removal.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& key = removal["byKey"][i];
    EXPECT_EQ(key["clicks"], Json::array({Json::array({"移除 " + key["name"].get<std::string>(), 0})})) << removal.dump();
    EXPECT_EQ(key["left"].get<std::size_t>(), cardsAfter.size() - 1 - i) << removal.dump();
  }

  // The zoomed timeline scrolls; a drag pressed on the strip's lower edge moves the selection
  // on, not the scroll bar.
  const Json& edge = report["edge"];
  ASSERT_TRUE(edge.is_object()) << report.dump();
  EXPECT_TRUE(edge["scrolls"].get<bool>()) << edge.dump();
  EXPECT_GT(edge["startAfter"].get<int>(), edge["startBefore"].get<int>()) << edge.dump();
  EXPECT_EQ(edge["scrollAfter"], edge["scrollBefore"]) << edge.dump();

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  EXPECT_EQ(exitOf(shell)->code, 0);
}

}  // namespace
