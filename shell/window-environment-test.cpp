// What the window's processes and what it opens for the person are started with, under Xvfb.
// The web view's processes get the allocator setting added to GLIBC_TUNABLES; the media service
// (which sets its allocator itself), the folder it opens for the person and the mail draft the
// shell opens get the value the shell was started with, or none when it had none.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/process/allocator.h"
#include "shell/window-test-support.h"

namespace fs = std::filesystem;
using tessel::json::Json;

namespace {

using WindowEnvironmentTest = tessel::shell::testing::WindowFixture;

// Whether a process was started with GLIBC_TUNABLES `expected` (none: without it), from what
// /proc shows of its environment. That is the process's own copy, over which glibc has written a
// NUL after each tunable it took, in place of the colon that ended it: a NUL stands for a colon
// there, and the value has ended where no further tunable follows.
::testing::AssertionResult startedWithTunables(pid_t pid, const std::optional<std::string>& expected) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "process " << pid << " is gone";
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = "GLIBC_TUNABLES=";
  std::size_t at = raw.starts_with(name) ? 0 : raw.find('\0' + name);
  if (at == std::string::npos) {
    if (!expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "started without GLIBC_TUNABLES";
  }
  at += at == 0 ? name.size() : name.size() + 1;
  if (expected) {
    const std::string value = raw.substr(at, expected->size());
    const std::size_t end = at + value.size();
    bool same = value.size() == expected->size() && (end == raw.size() || (raw[end] == '\0' && raw.compare(end + 1, 6, "glibc.") != 0));
    for (std::size_t i = 0; same && i < value.size(); ++i) same = value[i] == (*expected)[i] || (value[i] == '\0' && (*expected)[i] == ':');
    if (same) return ::testing::AssertionSuccess();
  }
  std::string seen;
  for (char c : raw.substr(at, (expected ? expected->size() : 0) + 60)) seen += c == '\0' ? std::string("\\0") : std::string(1, c);
  return ::testing::AssertionFailure() << "started with GLIBC_TUNABLES=" << seen << "...";
}

// What a program opened for the person recorded: GLIBC_TUNABLES as it had it, "(unset)" without.
std::string recorded(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return "(not opened)";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(WindowEnvironmentTest, OnlyTheWindowsOwnProcessesGetTheAllocatorSetting) {
  auto display = startXvfb();
  ASSERT_TRUE(display) << "Xvfb did not start";
  const fs::path program = layOutShell(TESSEL_PROBE_SHELL, TESSEL_TEST_KESTREL);

  // The person's mail application and folder handler: one program that writes down the
  // GLIBC_TUNABLES it was started with, as <opened>/mail and <opened>/folder.
  const fs::path opened = root / "opened";
  const fs::path recorder = root / "app" / "record-tunables";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"${GLIBC_TUNABLES-(unset)}\" > '" << opened.string() << "'/\"$1.part\" && mv '"
                          << opened.string() << "'/\"$1.part\" '" << opened.string() << "'/\"$1\"\n";
  fs::permissions(recorder, fs::perms::owner_all);
  const fs::path home = root / "home";
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/tessel-test-mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Mail\nExec=" << recorder.string() << " mail %u\nMimeType=x-scheme-handler/mailto;\n";
  std::ofstream(home / ".local/share/applications/tessel-test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << recorder.string() << " folder %f\nMimeType=inode/directory;\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=tessel-test-mail.desktop\n"
                                                << "inode/directory=tessel-test-folders.desktop\n";
  fs::create_directories(home / "Pictures");

  const std::optional<std::string> cases[] = {
      std::nullopt,
      "glibc.malloc.arena_max=2",
      "=:no tunable at all:",
      "glibc.malloc.mmap_threshold=65536",
  };
  for (const auto& given : cases) {
    const std::string person = given.value_or("(unset)");
    SCOPED_TRACE("GLIBC_TUNABLES " + person);
    fs::remove_all(opened);
    fs::create_directories(opened);

    const pid_t shell = children.spawn(program.string(), {TESSEL_ENVIRONMENT_PROBE_SCRIPT}, {{"GLIBC_TUNABLES", given}});
    auto text = line(shell, 0);
    ASSERT_TRUE(text) << silence(shell, 0, "the probe's report \"opened\"");
    const Json report = Json::parse(*text);
    ASSERT_EQ(report.value("kind", ""), "opened") << report.dump() << "\n" << errorsOf(shell);
    EXPECT_EQ(report["mail"], "opened") << report.dump();
    for (int i = 0; i < 600 && !(fs::exists(opened / "mail") && fs::exists(opened / "folder")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string windows = tessel::process::tunablesReturningLargeBlocks(given ? given->c_str() : nullptr);
    int webkit = 0;
    for (pid_t p : processesUnder(shell)) {
      const std::string comm = readProcFile("/proc/" + std::to_string(p) + "/comm");
      if (!comm.starts_with("WebKit")) continue;
      ++webkit;
      EXPECT_TRUE(startedWithTunables(p, windows)) << comm;
    }
    EXPECT_GE(webkit, 2) << "the web view's processes\n" << processTree(shell);
    EXPECT_TRUE(startedWithTunables(report["service"].get<pid_t>(), given)) << "the service";
    EXPECT_EQ(recorded(opened / "mail"), person) << "the mail draft the shell opened";
    EXPECT_EQ(recorded(opened / "folder"), person) << "the folder the service opened";

    ASSERT_TRUE(children.write(shell, "done\n", nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return exitOf(shell).has_value(); }));
    EXPECT_EQ(exitOf(shell)->code, 0) << errorsOf(shell);
  }
}

}  // namespace
