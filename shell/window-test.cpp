// The real shell under Xvfb: the window shows the page (also at an address it does not
// have), the page starts the media service as the shell's child through the bridge, refused
// commands are refused, and exit_app ends the shell with status 0 and no child left. The
// screenshot stays in the build folder. The editor in the window: a dropped clip plays and gets
// its HEIC cover; secondary clicks open no menu of the web engine's own; a reload leaves one
// service. Beside it: GTK's tooltips of the page follow the pointer, not a scroll under it, and
// stay off the library's menu and an open select list.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/av/test-media.h"
#include "platform/image/hdr.h"
#include "platform/json/json.h"
#include "shell/child-processes.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::json::Json;
using tessel::shell::ChildEvent;
using tessel::shell::ChildProcesses;

namespace {

using WindowTest = tessel::shell::testing::WindowFixture;

// A probe's report as a failure prints it; what the test saw in place of a report ("silence")
// in lines of its own.
std::string shown(const Json& report) {
  if (report.value("kind", "") == "silence") return report["why"].get<std::string>();
  return report.dump();
}

TEST_F(WindowTest, ShowsThePageStartsTheServiceAndExitsCleanly) {
  // A free display: Xvfb picks one and writes its number.
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";

  // The shell starts the `kestrel` beside its own executable.
  // Until the media service exists: a stand-in that answers ping.
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, TESSEL_TEST_KESTREL,
                                       "[ \"$1\" = serve ] || exit 2\n"
                                       "while read -r line; do echo '{\"requestId\":\"probe-1\",\"type\":\"result\",\"payload\":\"pong\"}'; done\n");

  pid_t shell = children.spawn(program.string(), {TESSEL_PROBE_SCRIPT});
  // The probe's report `index`, which should be `kind`; when none came, what the test saw
  // instead (as `shown` prints it).
  auto record = [&](std::size_t index, const std::string& kind) -> Json {
    auto text = line(shell, index);
    if (!text) return Json{{"kind", "silence"}, {"why", silence(shell, index, "the probe's report \"" + kind + "\"")}};
    try {
      return Json::parse(*text);
    } catch (const std::exception&) {
      return Json{{"kind", "unparsable"}, {"text", *text}};
    }
  };

  Json loaded = record(0, "loaded");
  ASSERT_EQ(loaded.value("kind", ""), "loaded") << shown(loaded);
  EXPECT_EQ(loaded["origin"], "tessel://app");
  EXPECT_EQ(loaded["csp"], "img-src");
  EXPECT_EQ(loaded["frames"], (Json{{"blocked", "frame-src"}, {"handlerInPage", false}, {"handlerInBlankFrame", false}}));
  EXPECT_TRUE(loaded["assetBase"].get<std::string>().starts_with("http://127.0.0.1:")) << loaded.dump();

  // The window is drawn: a screenshot of the screen holds the page, not one flat colour.
  const fs::path shots = fs::path(TESSEL_TEST_ARTIFACTS);
  fs::create_directories(shots);
  const fs::path shot = shots / "window.png";
  // The first frame may still be on its way to the X server when the page reports; look
  // again until it is there.
  int colours = 0;
  for (int attempt = 0; attempt < 60 && colours <= 16; ++attempt) {
    if (attempt) ::usleep(250 * 1000);
    ASSERT_EQ(runTool("/usr/bin/import", {"-display", ":" + *display, "-window", "root", shot.string()}), 0);
    std::string text;
    ASSERT_EQ(runTool("/usr/bin/identify", {"-format", "%k", shot.string()}, &text), 0);
    colours = std::stoi(text);
  }
  EXPECT_GT(colours, 16) << "the window looks empty";
  std::string geometry;
  runTool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Tessel$", "getwindowgeometry", "--shell"}, &geometry);
  // 1280 x 820 of page, inside whatever frame the window draws itself, centred on the screen.
  auto field = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    if (at == std::string::npos) return -1;
    return std::atoi(geometry.c_str() + at + key.size() + 1);
  };
  const int frame = (field("WIDTH") - 1280) / 2;
  EXPECT_TRUE(frame >= 0 && frame <= 40) << geometry;
  EXPECT_EQ(field("HEIGHT"), 820 + 2 * frame) << geometry;
  EXPECT_EQ(field("X"), (1600 - field("WIDTH")) / 2) << geometry;
  EXPECT_EQ(field("Y"), (1000 - field("HEIGHT")) / 2) << geometry;
  // Xvfb has no compositor: the frame GTK draws then is the page's dark colour, never light.
  // Its middle on each side, and the corner.
  const int x0 = field("X"), y0 = field("Y"), w = field("WIDTH"), h = field("HEIGHT");
  if (frame > 0) {
    for (auto [x, y] : {std::pair{x0 + frame / 2, y0 + h / 2}, {x0 + w - 1 - frame / 2, y0 + h / 2}, {x0 + w / 2, y0 + h - 1 - frame / 2},
                        {x0 + w / 2, y0 + frame / 2}, {x0, y0}}) {
      std::string level;
      ASSERT_EQ(runTool("/usr/bin/convert", {shot.string(), "-format", "%[fx:int(255*maxima)]\n",
                                             "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "info:"}, &level), 0);
      EXPECT_LT(std::stoi(level), 60) << "light frame at " << x << "," << y;
    }
  }

  // An H.264 movie in the user's folders plays and seeks in the page through the file server.
  const fs::path movie = root / "home" / "Movies" / "片段 #1.mp4";
  fs::create_directories(movie.parent_path());
  ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=320x180:rate=30:duration=3",
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", movie.string()}),
            0);
  ASSERT_TRUE(children.write(shell, movie.string() + "\n", nullptr));
  Json video = record(1, "video");
  ASSERT_EQ(video.value("kind", ""), "video") << shown(video);
  EXPECT_NEAR(video["duration"].get<double>(), 3.0, 0.1);
  EXPECT_NEAR(video["currentTime"].get<double>(), 2.0, 0.05);
  const Json& pixel = video["pixel"];
  EXPECT_GT(pixel[0].get<int>(), 200) << pixel.dump();
  EXPECT_LT(pixel[1].get<int>(), 60) << pixel.dump();
  EXPECT_LT(pixel[2].get<int>(), 60) << pixel.dump();
  // The web view composites, so the page hears of the frames it presents. One that does not
  // holds the player's thread until the page's thread has drawn each frame, and a pause or
  // seek meanwhile deadlocked the page's process.
  EXPECT_GT(video.value("presented", 0), 0) << video.dump();

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  Json refusals = record(2, "refusals");
  ASSERT_EQ(refusals.value("kind", ""), "refusals") << shown(refusals);
  for (const Json& r : refusals["results"]) {
    EXPECT_FALSE(r["allowed"].get<bool>()) << r.dump();
    EXPECT_TRUE(r.value("isError", false)) << r.dump();
    EXPECT_FALSE(r.value("message", "").empty()) << r.dump();
  }

  Json service = record(3, "service");
  ASSERT_EQ(service.value("kind", ""), "service") << shown(service);
  const pid_t servicePid = service["pid"].get<pid_t>();
  EXPECT_EQ(service["linePid"], servicePid);
  Json answer = Json::parse(service["line"].get<std::string>());
  EXPECT_EQ(answer["requestId"], "probe-1");
  EXPECT_EQ(answer["payload"], "pong");
  // The service runs as the shell's own child, started with "serve".
  std::string stat = readText("/proc/" + std::to_string(servicePid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  EXPECT_EQ(parent, shell);
  std::string cmdline = readText("/proc/" + std::to_string(servicePid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("serve")), std::string::npos);
  // With no session bus and none to be started (as under this bare X server), the shell and
  // its children get an address that fails at once: else GLib forks the web view's large
  // process to start a bus on each of its connections, and the stage's passes stood still.
  const bool launcher = [] {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && ::access((fs::path(dir) / "dbus-launch").c_str(), X_OK) == 0) return true;
    return false;
  }();
  const fs::path userBus = fs::path("/run/user") / std::to_string(::getuid()) / "bus";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !launcher && !fs::exists(userBus)) {
    const std::string environment = readText("/proc/" + std::to_string(servicePid) + "/environ");
    EXPECT_NE(environment.find(std::string("DBUS_SESSION_BUS_ADDRESS=unix:path=") + userBus.string() + '\0'), std::string::npos);
  }

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  auto exit = exitOf(shell);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(exit->signal.has_value());
  errno = 0;
  EXPECT_EQ(::kill(servicePid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the media service outlived the shell";

  // What the web view stores (the page's library names the person's clips) lies in folders
  // only the person can open. (The XDG folders above them may be made by other libraries
  // first; the paths test covers missing parents.)
  for (const char* made : {".local/share/Tessel", ".local/share/Tessel/WebKit", ".cache/Tessel", ".cache/Tessel/WebKit"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / "home" / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  // The page's origin is fixed, so what it stored is there at the next launch.
  pid_t again = children.spawn(program.string(), {TESSEL_PROBE_SCRIPT});
  auto restored = line(again, 0);
  ASSERT_TRUE(restored) << silence(again, 0, "the report \"restored\"");
  EXPECT_EQ(Json::parse(*restored), (Json{{"kind", "restored"}, {"stored", "kept"}}));
  // Resized as small as it goes, the page still has its minimum of 980 x 700.
  auto smallest = line(again, 1);
  ASSERT_TRUE(smallest) << silence(again, 1, "the report \"smallest\"");
  EXPECT_EQ(Json::parse(*smallest), (Json{{"kind", "smallest"}, {"width", 980}, {"height", 700}}));
  // An address the page does not have shows the page, which then closes the window itself,
  // and the shell quits as exit_app does.
  auto unknownPath = line(again, 2);
  ASSERT_TRUE(unknownPath) << silence(again, 2, "the report \"unknownPath\"");
  EXPECT_EQ(Json::parse(*unknownPath), (Json{{"kind", "unknownPath"}, {"path", "/no/such/page"}, {"title", "Tessel"}}));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(again).has_value(); }, std::chrono::seconds(30))) << "window.close() did not quit";
  EXPECT_EQ(exitOf(again)->code, 0);
}

TEST_F(WindowTest, EditorPlaysADroppedClipShowsAHeicCoverOffersNoBrowserMenuAndReloadsToOneService) {
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const std::string kestrel = TESSEL_TEST_KESTREL;
  if (kestrel.empty()) GTEST_SKIP() << "the media service is not built";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, kestrel);

  // A red movie long enough for the library, a blue HEIC picture for its cover, and a portrait
  // movie at a phone's rate (1080 × 1920 H.264 at about 16.8 Mbit/s with AAC) that takes the red
  // one's cell.
  const fs::path movie = root / "home" / "Movies" / "red clip.mp4";
  const fs::path cover = root / "home" / "Movies" / "cover.heic";
  const fs::path other = root / "home" / "Movies" / "portrait.mp4";
  fs::create_directories(movie.parent_path());
  ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=320x180:rate=30:duration=3",
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p", movie.string()}),
            0);
  ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=30:duration=5",
                                         "-f", "lavfi", "-i", "sine=f=330:duration=5", "-vf", "noise=alls=14:allf=t+u", "-c:v", "libx264",
                                         "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-b:v", "16800k", "-maxrate", "18500k",
                                         "-bufsize", "16800k", "-c:a", "aac", "-shortest", other.string()}),
            0);
  {
    std::vector<std::uint16_t> rgb(std::size_t(300) * 400 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i + 2] = 60000;
    tessel::image::Heif10Options options;
    options.primaries = options.transfer = options.matrix = 1;
    tessel::image::writeHeif10(cover, 300, 400, rgb, options);
  }

  pid_t shell = children.spawn(program.string(), {TESSEL_EDITOR_PROBE_SCRIPT});
  ASSERT_TRUE(children.write(shell, movie.string() + "\n" + cover.string() + "\n" + other.string() + "\n", nullptr));
  // The probe's next report, which should be `kind`, once the xdotool requests before it have
  // been carried out.
  std::size_t index = 0;
  auto next = [&](const std::string& kind) -> Json {
    for (;;) {
      const std::size_t at = index++;
      auto text = line(shell, at);
      if (!text) return Json{{"kind", "silence"}, {"why", silence(shell, at, "the probe's report \"" + kind + "\" or a request before it")}};
      Json report = Json::parse(*text);
      const std::string kind = report.value("kind", "");
      if (kind == "query") {
        const int code = runTool("/usr/bin/xdotool", report["args"].get<std::vector<std::string>>());
        EXPECT_TRUE(children.write(shell, std::to_string(code) + "\n", nullptr));
      } else if (kind == "input") {
        EXPECT_EQ(xdotool(report["args"].get<std::vector<std::string>>()), "") << report.dump();
        EXPECT_TRUE(children.write(shell, "ok\n", nullptr));
      } else if (kind == "menu-window") {
        EXPECT_TRUE(children.write(shell, std::string(menuWindowShows() ? "yes" : "no") + "\n", nullptr));
      } else if (kind != "dialog") {  // the shell's own note of a dialog it opened
        return report;
      }
    }
  };
  Json report = next("editor");
  ASSERT_EQ(report.value("kind", ""), "editor") << shown(report);

  // The thumbnail is a drawn picture of the movie, not the placeholder.
  EXPECT_EQ(report["thumbnail"]["src"], "data:image/jpeg;base64") << report.dump();
  const Json& thumb = report["thumbnail"]["pixel"];
  EXPECT_GT(thumb[0].get<int>(), 180) << report.dump();
  EXPECT_LT(thumb[2].get<int>(), 80) << report.dump();
  // The stage plays the clip from the loopback server, and its frames stay drawable.
  EXPECT_EQ(report["playing"]["playback"], "playing");
  EXPECT_EQ(report["playing"]["src"], "http://127.0.0.1");
  EXPECT_GT(report["playing"]["pixel"][0].get<int>(), 180) << report.dump();
  // The HEIC cover arrives as a picture the web view can show.
  EXPECT_EQ(report["cover"]["width"], 300) << report.dump();
  EXPECT_EQ(report["cover"]["height"], 400) << report.dump();
  EXPECT_GT(report["cover"]["pixel"][2].get<int>(), 180) << report.dump();
  EXPECT_LT(report["cover"]["pixel"][0].get<int>(), 80) << report.dump();

  // Another clip dragged onto the filled cell: from the drag until the stage rests after the
  // replay, the cell always shows something, and the replay waits for the new clip's data.
  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  Json replaced = next("replaced");
  ASSERT_EQ(replaced.value("kind", ""), "replaced") << shown(replaced);
  EXPECT_GT(replaced["frames"].get<int>(), 0) << replaced.dump();
  EXPECT_EQ(replaced["nothing"], 0) << replaced.dump();
  EXPECT_EQ(replaced["playedBeforeData"], false) << replaced.dump();
  // The new clip's player made its first play by itself, hidden, before the replay's pictures
  // moved.
  EXPECT_EQ(replaced["playedFirst"], true) << replaced.dump();

  // Secondary clicks: no menu of the web engine's own where the page has none (no menu window
  // appears); a text field offers its editing commands only; a card opens the page's menu.
  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  Json menus = next("menus");
  ASSERT_EQ(menus.value("kind", ""), "menus") << shown(menus);
  EXPECT_EQ(menus["stage"]["background"], true) << menus.dump();
  for (const char* where : {"stage", "settings"}) {
    EXPECT_EQ(menus[where]["items"], Json::array()) << where << ": " << menus.dump();
    EXPECT_EQ(menus[where]["popup"], false) << where << ": " << menus.dump();
  }
  EXPECT_EQ(menus["field"]["items"], (Json{"cut", "copy", "paste", "select-all"})) << menus.dump();
  EXPECT_EQ(menus["field"]["popup"], true) << menus.dump();
  EXPECT_EQ(menus["library"], (Json{{"items", {"在文件管理器中的位置", "从素材库移除"}}, {"popup", false}})) << menus.dump();

  // A reload by the engine's own road (with the open dialog of the old page showing), then by
  // the page's location.reload(): each leaves one service, the new page's, which the new page
  // hears alone; the old one has ended with whatever it had started, and the dialog has gone.
  std::vector<pid_t> before = processesNamed(shell, "kestrel");
  ASSERT_EQ(before.size(), 1u) << processTree(shell);
  pid_t previous = before.front();
  std::vector<pid_t> previousTree = processesUnder(previous);
  for (const char* road : {"engine", "page"}) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(children.write(shell, "go\n", nullptr));
    Json reloaded = next("reloaded");
    ASSERT_EQ(reloaded.value("kind", ""), "reloaded") << shown(reloaded);
    EXPECT_EQ(reloaded["road"], road);
    const pid_t service = reloaded["servicePid"].get<pid_t>();
    EXPECT_NE(service, previous);
    EXPECT_EQ(processesNamed(shell, "kestrel"), std::vector<pid_t>{service}) << processTree(shell);
    for (pid_t gone : previousTree) {
      errno = 0;
      EXPECT_EQ(::kill(gone, 0), -1) << gone << " of the old page's service is still there";
      EXPECT_EQ(errno, ESRCH) << gone;
    }
    EXPECT_EQ(reloaded["otherPids"], Json::array()) << reloaded.dump();
    EXPECT_EQ(reloaded["dialogOpen"], false) << reloaded.dump();
    previous = service;
    previousTree = processesUnder(service);
  }

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }, std::chrono::seconds(60)))
      << "exit_app did not end the shell\n" << errorsOf(shell) << "\nprocesses:\n" << processTree(shell);
  EXPECT_EQ(exitOf(shell)->code, 0);
}

// GTK shows the web view's tooltips in windows of their own: a card's tooltip goes when the card
// list scrolls under the still pointer (WebKit would name the card that scrolled in) and comes
// back once the pointer moves; a click right after a move onto a card or the 反馈 button shows no
// tooltip over the menu or popover it opened; the duration select's tooltip is not drawn over
// its open list; none comes while a library card is dragged over the film strip.
TEST_F(WindowTest, TooltipsFollowThePointerNotTheScrollAndStayOffAnOpenList) {
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const std::string kestrel = TESSEL_TEST_KESTREL;
  if (kestrel.empty()) GTEST_SKIP() << "the media service is not built";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, kestrel);

  // Enough clips that the card list scrolls.
  Json movies = Json::array();
  for (int i = 1; i <= 9; ++i) {
    const fs::path movie = root / "home" / "Movies" / ("clip " + std::to_string(i) + ".mp4");
    fs::create_directories(movie.parent_path());
    ASSERT_EQ(runTool("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3",
                                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", movie.string()}),
              0);
    movies.push_back(movie.string());
  }

  pid_t shell = children.spawn(program.string(), {TESSEL_TOOLTIPS_PROBE_SCRIPT});
  ASSERT_TRUE(children.write(shell, movies.dump() + "\n", nullptr));
  Json report;
  for (std::size_t index = 0;; ++index) {
    auto text = line(shell, index);
    ASSERT_TRUE(text) << silence(shell, index, "the probe's report \"tooltips\" or a request before it");
    report = Json::parse(*text);
    const std::string kind = report.value("kind", "");
    if (kind == "input") {
      EXPECT_EQ(xdotool(report["args"].get<std::vector<std::string>>()), "") << report.dump();
      ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
    } else if (kind == "windows") {
      // The shell's visible windows: the page's own and any tooltip or popup list it shows.
      std::string out;
      runTool("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "^pantile$", "getwindowgeometry", "--shell", "%@"}, &out);
      Json found = Json::array();
      std::istringstream lines(out);
      std::map<std::string, int> w;
      for (std::string l; std::getline(lines, l);) {
        const auto eq = l.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = l.substr(0, eq);
        if (key == "WINDOW") w.clear();
        else w[key] = std::atoi(l.c_str() + eq + 1);
        if (key == "SCREEN") found.push_back({w["X"], w["Y"], w["WIDTH"], w["HEIGHT"]});
      }
      ASSERT_TRUE(children.write(shell, found.dump() + "\n", nullptr));
    } else if (kind != "step") {
      break;
    }
  }
  ASSERT_EQ(report.value("kind", ""), "tooltips") << report.dump();
  const Json& card = report["card"];
  ASSERT_FALSE(card["before"].is_null()) << "no tooltip over the card: " << report.dump();
  EXPECT_EQ(card["afterScroll"], Json::array()) << "a tooltip while the list scrolled under the still pointer: " << report.dump();
  EXPECT_FALSE(card["afterMove"].is_null()) << "no tooltip once the pointer moved: " << report.dump();
  EXPECT_EQ(card["overMenu"], Json::array()) << "a tooltip over the library's menu: " << report.dump();
  EXPECT_EQ(card["overPopover"], Json::array()) << "a tooltip over the feedback popover: " << report.dump();
  const Json& select = report["select"];
  ASSERT_FALSE(select["before"].is_null()) << "no tooltip over the duration select: " << report.dump();
  ASSERT_FALSE(select["list"].is_null()) << "the select's list did not open: " << report.dump();
  EXPECT_EQ(select["overList"], Json::array()) << "a tooltip over the open list: " << report.dump();
  const Json& drag = report["drag"];
  EXPECT_TRUE(drag["during"].is_null()) << "a tooltip while a card was dragged over the film strip: " << report.dump();
  EXPECT_FALSE(drag["after"].is_null()) << "no tooltip once the drag ended and the pointer moved: " << report.dump();

  ASSERT_TRUE(children.write(shell, "go\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  EXPECT_EQ(exitOf(shell)->code, 0);
}

}  // namespace
