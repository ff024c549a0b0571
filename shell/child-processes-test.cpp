#include "shell/child-processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/window-test-support.h"

using tessel::shell::ChildEvent;
using tessel::shell::ChildProcesses;
using Kind = ChildEvent::Kind;

namespace {

class ChildProcessesTest : public ::testing::Test {
 protected:
  tessel::shell::testing::Loop loop;
  std::vector<ChildEvent> events;
  ChildProcesses children{loop.post(), [this](const ChildEvent& e) { events.push_back(e); }};

  bool exited(pid_t pid) const {
    for (const auto& e : events) {
      if (e.kind == Kind::exited && e.pid == pid) return true;
    }
    return false;
  }
  std::vector<std::string> lines(Kind kind) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.line);
    }
    return out;
  }
  pid_t sh(const std::string& script) { return children.spawn("/bin/sh", {"-c", script}); }
  // Runs the loop until `done` holds; fails the test if nothing arrives for a long time.
  template <class Pred>
  void runUntil(Pred done) {
    ASSERT_TRUE(loop.runUntil(done, std::chrono::seconds(60))) << "no event arrived";
  }
};

TEST_F(ChildProcessesTest, DeliversWholeLinesThenTheExit) {
  pid_t pid = sh("printf 'a\\nbb\\n'; printf 'par'; printf 'tial\\n{\"k\": 1}'; printf 'oops\\n' >&2; exit 3");
  runUntil([&] { return exited(pid); });
  EXPECT_EQ(lines(Kind::stdoutLine), (std::vector<std::string>{"a", "bb", "partial", "{\"k\": 1}"}));
  EXPECT_EQ(lines(Kind::stderrLine), std::vector<std::string>{"oops"});
  ASSERT_EQ(events.back().kind, Kind::exited);
  EXPECT_EQ(events.back().code, 3);
  EXPECT_FALSE(events.back().signal.has_value());
}

TEST_F(ChildProcessesTest, WritesToStandardInputInOrder) {
  pid_t pid = sh("read a; read b; echo \"$b $a\"");
  std::vector<std::string> results;
  ASSERT_TRUE(children.write(pid, "first\n", [&](std::string e) { results.push_back(e); }));
  ASSERT_TRUE(children.write(pid, "second\n", [&](std::string e) { results.push_back(e); }));
  runUntil([&] { return exited(pid) && results.size() == 2; });
  EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(lines(Kind::stdoutLine), std::vector<std::string>{"second first"});
  EXPECT_FALSE(children.write(pid, "late\n", nullptr));
  EXPECT_FALSE(children.kill(pid));
}

TEST_F(ChildProcessesTest, KillEndsTheChildWithSigkill) {
  pid_t pid = sh("echo up; exec sleep 600");
  runUntil([&] { return !lines(Kind::stdoutLine).empty(); });
  EXPECT_TRUE(children.kill(pid));
  runUntil([&] { return exited(pid); });
  EXPECT_EQ(events.back().signal, SIGKILL);
  EXPECT_FALSE(events.back().code.has_value());
  EXPECT_FALSE(children.kill(4194304));
  EXPECT_FALSE(children.write(4194304, "x", nullptr));
}

TEST_F(ChildProcessesTest, StopAllTerminatesThenKillsWhatIgnoresTerm) {
  pid_t polite = children.spawn("/bin/sleep", {"600"});
  pid_t stubborn = sh("trap '' TERM; echo ready; while :; do read x || :; done");
  runUntil([&] { return !lines(Kind::stdoutLine).empty(); });
  children.stopAll(std::chrono::milliseconds(300));
  for (pid_t pid : {polite, stubborn}) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;  // reaped, not a zombie left for someone else
  }
}

// What a page left running when the next page came: ended without the owner waiting, and
// heard of no more, while a child started afterwards is heard as before.
TEST_F(ChildProcessesTest, RetireAllEndsTheRunningChildrenAndSilencesThem) {
  pid_t polite = sh("echo polite; exec sleep 600");
  pid_t stubborn = sh("trap 'echo terminated' TERM; echo stubborn; while :; do read x || sleep 0.05; done");
  runUntil([&] { return lines(Kind::stdoutLine).size() == 2; });
  // A line written now is posted before the retirement and handled after it.
  ASSERT_TRUE(children.write(stubborn, "x\n", nullptr));
  pid_t quick = sh("echo before; sleep 0.3; echo after");
  ::usleep(100 * 1000);
  const std::size_t heard = events.size();

  bool gone = false;
  children.retireAll(std::chrono::milliseconds(300), [&] { gone = true; });
  EXPECT_FALSE(children.write(polite, "x\n", nullptr));
  pid_t next = sh("echo next");
  runUntil([&] { return gone && exited(next); });
  for (pid_t pid : {polite, stubborn, quick}) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;  // reaped, the one ignoring SIGTERM killed
  }
  // Nothing more of the retired children, not even their exits; all of the new one.
  ASSERT_EQ(events.size(), heard + 2);
  EXPECT_EQ(events[heard].line, "next");
  EXPECT_TRUE(exited(next));

  // With nothing running, `gone` still comes.
  gone = false;
  children.retireAll(std::chrono::milliseconds(300), [&] { gone = true; });
  runUntil([&] { return gone; });
}

TEST_F(ChildProcessesTest, ReportsAProgramThatCannotStart) {
  try {
    children.spawn("/nonexistent/kestrel", {"serve"});
    FAIL() << "spawn succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// Descriptors the shell holds without close-on-exec never reach the child, also where the
// kernel has no CLOSE_RANGE_CLOEXEC and each one has to be marked.
TEST_F(ChildProcessesTest, KeepsTheShellsDescriptorsOutOfTheChild) {
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const int high = ::fcntl(low, F_DUPFD, 300);
  ASSERT_GE(high, 300);
  const std::string script = "for fd in " + std::to_string(low) + " " + std::to_string(high) +
                             "; do if [ -e /proc/self/fd/$fd ]; then echo leaked; else echo closed; fi; done";
  struct Case {
    int (*closeRange)(unsigned, unsigned, int);
    const char* why;
  } cases[] = {
      {nullptr, "close_range"},
      {[](unsigned, unsigned, int) { errno = ENOSYS; return -1; }, "no close_range"},
      {[](unsigned, unsigned, int) { errno = EINVAL; return -1; }, "close_range without CLOSE_RANGE_CLOEXEC"},
  };
  for (const auto& c : cases) {
    tessel::shell::seams::closeRange = c.closeRange;
    events.clear();
    pid_t pid = sh(script);
    runUntil([&] { return exited(pid); });
    EXPECT_EQ(lines(Kind::stdoutLine), (std::vector<std::string>{"closed", "closed"})) << c.why;
  }
  tessel::shell::seams::closeRange = nullptr;
  ::close(low);
  ::close(high);
}

// A child gets the shell's environment as it is when it starts, with the variables the caller
// sets or leaves out changed and nothing else; the shell's own stays as it was.
TEST_F(ChildProcessesTest, GivesTheChildTheShellsEnvironmentWithTheChangesAsked) {
  const std::vector<std::string> ours = {"TESSEL_TEST_KEPT", "TESSEL_TEST_REPLACED", "TESSEL_TEST_REMOVED", "TESSEL_TEST_EMPTIED"};
  for (const auto& name : ours) ::setenv(name.c_str(), "the shell's", 1);
  ::unsetenv("TESSEL_TEST_ADDED");
  // What env prints for an environment, as the lines it comes in (a value may hold line
  // ends), in order.
  auto printed = [](const std::map<std::string, std::string>& environment) {
    std::vector<std::string> out;
    for (const auto& [name, value] : environment) {
      std::istringstream text(name + "=" + value);
      for (std::string line; std::getline(text, line);) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto printedByChild = [&](const ChildProcesses::EnvironmentChanges& changes) {
    events.clear();
    const pid_t pid = children.spawn("/usr/bin/env", {}, changes);
    runUntil([&] { return exited(pid); });
    auto out = lines(Kind::stdoutLine);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::map<std::string, std::string> shell;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    shell.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
  }

  EXPECT_EQ(printedByChild({}), printed(shell));
  auto expected = shell;
  expected["TESSEL_TEST_REPLACED"] = "the child's";
  expected.erase("TESSEL_TEST_REMOVED");
  expected["TESSEL_TEST_EMPTIED"] = "";
  expected["TESSEL_TEST_ADDED"] = "new";
  EXPECT_EQ(printedByChild({{"TESSEL_TEST_REPLACED", "the child's"},
                            {"TESSEL_TEST_REMOVED", std::nullopt},
                            {"TESSEL_TEST_EMPTIED", ""},
                            {"TESSEL_TEST_ADDED", "new"},
                            {"TESSEL_TEST_NEVER_SET", std::nullopt}}),
            printed(expected));
  for (const auto& name : ours) {
    EXPECT_STREQ(std::getenv(name.c_str()), "the shell's") << name;
    ::unsetenv(name.c_str());
  }
  EXPECT_EQ(std::getenv("TESSEL_TEST_ADDED"), nullptr);
}

}  // namespace
