// The key-frame control's 3D props in the real shell under Xvfb: the models are fetched
// from the page's own origin under its security policy, and each prop settles as the drawn
// model when the web view offers WebGL, else as its flat drawing. The screenshot and the two
// props cut out of it stay in the build folder.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "shell/child-processes.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::json::Json;
using tessel::shell::ChildEvent;
using tessel::shell::ChildProcesses;

namespace {

using WindowPropsTest = tessel::shell::testing::WindowFixture;

TEST_F(WindowPropsTest, PropsSettleAsModelsOrFlatDrawings) {
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";

  // The props need no media service; a stand-in answers ping so the page starts quietly.
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, "", "[ \"$1\" = serve ] || exit 2\nwhile read -r line; do :; done\n");

  pid_t shell = children.spawn(program.string(), {TESSEL_PROPS_PROBE_SCRIPT});
  auto text = line(shell, 0);
  ASSERT_TRUE(text) << silence(shell, 0, "the probe's report \"props\"");
  Json report = Json::parse(*text);
  ASSERT_EQ(report.value("kind", ""), "props") << report.dump();
  std::cout << "props in the window: " << report.dump() << "\n";

  // The renderer module loaded, and the models come from the page's own origin.
  EXPECT_TRUE(report["chunk"].get<bool>()) << report.dump();
  for (const char* model : {"TesselFilm", "PreviewLoupe"}) {
    ASSERT_TRUE(report["fetches"].contains(model)) << report.dump();
    EXPECT_EQ(report["fetches"][model].value("status", 0), 200) << report.dump();
    EXPECT_GT(report["fetches"][model].value("bytes", 0), 100000) << report.dump();
  }
  // With WebGL the models are drawn; without it both props show their flat drawings.
  const std::string expected = report["webgl"].is_null() ? "fallback" : "ready";
  EXPECT_EQ(report["statuses"], (Json{{"cartridge", expected}, {"loupe", expected}})) << report.dump();

  // The screenshot, and each prop cut out of it: drawn, not a flat patch of the page.
  const fs::path shots = fs::path(TESSEL_TEST_ARTIFACTS);
  fs::create_directories(shots);
  const fs::path shot = shots / "window-props.png";
  std::string geometry;
  runTool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Tessel$", "getwindowgeometry", "--shell"}, &geometry);
  auto field = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  const int frame = (field("WIDTH") - 1280) / 2;
  ASSERT_GE(frame, 0) << geometry;
  for (const char* kind : {"cartridge", "loupe"}) {
    const Json& box = report["boxes"][kind];
    const std::string crop = std::to_string(box[2].get<int>()) + "x" + std::to_string(box[3].get<int>()) + "+" +
                             std::to_string(field("X") + frame + box[0].get<int>()) + "+" + std::to_string(field("Y") + frame + box[1].get<int>());
    const fs::path cut = shots / (std::string("window-prop-") + kind + ".png");
    int colours = 0;
    // The last frame may still be on its way to the X server; look again until it is there.
    for (int attempt = 0; attempt < 40 && colours <= 8; ++attempt) {
      if (attempt) ::usleep(250 * 1000);
      ASSERT_EQ(runTool("/usr/bin/import", {"-display", ":" + *display, "-window", "root", shot.string()}), 0);
      ASSERT_EQ(runTool("/usr/bin/convert", {shot.string(), "-crop", crop, "+repage", cut.string()}), 0);
      std::string count;
      ASSERT_EQ(runTool("/usr/bin/identify", {"-format", "%k", cut.string()}, &count), 0);
      colours = std::stoi(count);
    }
    EXPECT_GT(colours, 8) << kind << " at " << crop << " looks empty";
  }

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  EXPECT_EQ(exitOf(shell)->code, 0);
}

}  // namespace
