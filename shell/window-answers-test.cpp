// The shell's answers to the page under Xvfb: hundreds of answers at once, then answers that
// come after the page has been quiet for over 10 s (WebKit lets go of the script context its
// messages arrive in then, and makes a new one for the next), twice over. JavaScriptCore
// collects garbage every few allocations here and scribbles over what it frees, so an answer
// read in a context other than the one WebKit reads it in breaks the shell at once instead of
// once in many sessions.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::json::Json;

namespace {

using WindowAnswersTest = tessel::shell::testing::WindowFixture;

TEST_F(WindowAnswersTest, AnswersAtOnceAndAfterAQuietPageReachThePageIntact) {
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, "", "while read -r line; do :; done\n");
  const fs::path movie = root / "home" / "Videos" / "walk.mp4";
  fs::create_directories(movie.parent_path());
  std::ofstream(movie) << "not played here";

  setenv("JSC_slowPathAllocsBetweenGCs", "20", 1);
  setenv("JSC_useZombieMode", "1", 1);
  pid_t shell = children.spawn(program.string(), {TESSEL_ANSWERS_PROBE_SCRIPT});
  unsetenv("JSC_slowPathAllocsBetweenGCs");
  unsetenv("JSC_useZombieMode");
  ASSERT_TRUE(children.write(shell, Json{{"movie", movie.string()}}.dump() + "\n", nullptr));

  std::size_t index = 0;
  Json report;
  for (;;) {
    const std::size_t at = index++;
    auto text = line(shell, at);
    ASSERT_TRUE(text) << silence(shell, at, "the probe's report \"quiet\" or \"answers\"");
    report = Json::parse(*text);
    if (report.value("kind", "") == "dialog") continue;  // where the dialog opened, said by the test build
    if (report.value("kind", "") != "quiet") break;
    // The page is quiet now; after WebKit has let its context go, the dialog is answered
    // (the movie typed into its location field) and then the waiting line.
    std::this_thread::sleep_for(std::chrono::milliseconds(10'500));
    const std::string title = "^选择视频或 Live Photo$";
    ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1", "sleep", "0.3", "key", "ctrl+l",
                       "sleep", "0.2", "type", "--delay", "10", movie.string()}),
              "");
    ASSERT_EQ(xdotool({"search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1", "sleep", "0.3", "key", "Return"}), "");
    ASSERT_TRUE(children.write(shell, "after the quiet " + std::to_string(report["round"].get<int>()) + "\n", nullptr));
  }
  ASSERT_EQ(report.value("kind", ""), "answers") << report.dump() << "\n" << errorsOf(shell);
  ASSERT_EQ(report["rounds"].size(), 2u) << report.dump();
  for (int round = 0; round < 2; ++round) {
    const Json& r = report["rounds"][round];
    EXPECT_EQ(r["marks"], 300) << report.dump();
    EXPECT_EQ(r["chosen"], (Json{movie.string()})) << report.dump();
    EXPECT_EQ(r["line"], "after the quiet " + std::to_string(round)) << report.dump();
  }
  ASSERT_TRUE(children.write(shell, "ok\n", nullptr));
  ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
  EXPECT_EQ(exitOf(shell)->code, 0) << errorsOf(shell);
}

}  // namespace
