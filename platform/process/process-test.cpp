/*
 * Runs real programs through the child-process layer and checks the exit status, the captured
 * text, the descriptors and signals a child sees, and which processes remain. A shared helper
 * starts shell scripts with both output streams piped. A test then drives the child with wait or
 * poll before it reads the captured text, because those calls move the bytes out of the pipes.
 * Whether a process is gone is read from /proc, not from the object under test. The last test
 * checks the processor count by narrowing its own thread's affinity for a moment.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace tp = tessel::process;
using namespace std::chrono_literals;

namespace {

// The shell takes the word after the script as $0, so the entries of `extra` arrive as $1, $2 and
// on, never parsed as script text.
tp::ChildProcess shell(const std::string& script, std::vector<std::string> extra = {}) {
  tp::LaunchOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", script, "sh"};
  o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
  o.standardOutput = tp::Stream::Pipe;
  o.standardError = tp::Stream::Pipe;
  return tp::ChildProcess::start(o);
}

bool processExists(pid_t pid) {
  // A zombie counts as gone: it no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces or a closing parenthesis, so the search runs
  // from the right: in "42 (a) b) S 1" it stops at index 8 and the state letter is at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  auto child = shell("echo out; echo err >&2; exit 3");
  auto status = child.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.succeeded());
  EXPECT_EQ(child.standardOutput(), "out\n");
  EXPECT_EQ(child.standardError(), "err\n");
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would split, expand, unquote or run these, or drop the empty one.
  const std::vector<std::string> tricky = {"a b", "$(touch /nonexistent/x)", "'q\"", "; ls", ""};
  tp::LaunchOptions o;
  o.executable = "/usr/bin/printf";
  // printf repeats its format until the arguments run out, so each argument gets its own bracketed
  // line and the empty one shows as [].
  o.arguments = {"[%s]\n"};
  o.arguments.insert(o.arguments.end(), tricky.begin(), tricky.end());
  o.standardOutput = tp::Stream::Pipe;
  auto child = tp::ChildProcess::start(o);
  EXPECT_TRUE(child.wait().succeeded());
  std::string expected;
  for (const auto& t : tricky) expected += "[" + t + "]\n";
  EXPECT_EQ(child.standardOutput(), expected);
}

TEST(ChildProcess, StandardInputIsTheNullDeviceAndNoDescriptorLeaks) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls lists its own descriptors: the three standard ones and the folder it reads (3).
  auto child = shell("readlink /proc/self/fd/0; exec ls /proc/self/fd");
  EXPECT_TRUE(child.wait().succeeded());
  ::close(leaky);
  // The folder gets 3 as the lowest free number; a leaked descriptor would add a fifth number to
  // the list.
  EXPECT_EQ(child.standardOutput(), "/dev/null\n0\n1\n2\n3\n");
}

TEST(ChildProcess, NullStreamsGoNowhere) {
  tp::LaunchOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "echo lost; echo lost >&2; readlink /proc/self/fd/1 /proc/self/fd/2 > /dev/null"};
  auto child = tp::ChildProcess::start(o);
  EXPECT_TRUE(child.wait().succeeded());
  EXPECT_EQ(child.standardOutput(), "");
  EXPECT_EQ(child.standardError(), "");
}

TEST(ChildProcess, MissingProgramFailsToLaunch) {
  tp::LaunchOptions o;
  o.executable = "/nonexistent/program";
  try {
    // The exec fails in the forked child, which sends its errno back through the report pipe;
    // start reaps it and throws.
    tp::ChildProcess::start(o);
    FAIL() << "expected a launch error";
  } catch (const tp::LaunchError& e) {
    EXPECT_EQ(e.errorNumber(), ENOENT);
  }
}

TEST(ChildProcess, ALargeOutputNeverBlocksTheChildAndIsCappedOnCapture) {
  tp::LaunchOptions o;
  o.executable = "/bin/sh";
  // The shell reaches echo only after head has written all 5000000 bytes, far more than a pipe
  // holds, so "done" shows that reading went on past the limit of 1000.
  o.arguments = {"-c", "head -c 5000000 /dev/zero >&2; echo done"};
  o.standardOutput = tp::Stream::Pipe;
  o.standardError = tp::Stream::Pipe;
  o.captureLimit = 1000;
  auto child = tp::ChildProcess::start(o);
  EXPECT_TRUE(child.wait().succeeded());
  EXPECT_EQ(child.standardError().size(), 1000u);
  EXPECT_EQ(child.standardOutput(), "done\n");
}

TEST(ChildProcess, CancellationStopsTheChildAndWhatItStarted) {
  // $! is the id of the background sleep, and the closing wait keeps the shell alive so that there
  // is a group of two to stop.
  auto child = shell("sleep 60 & echo $!; wait");
  pid_t grandchild = 0;
  int asked = 0;
  while (grandchild == 0) {
    ++asked;
    // poll also drains the pipes; without this call the captured text would stay empty and the
    // loop would not end.
    ASSERT_FALSE(child.poll()) << "the child ended by itself";
    if (!child.standardOutput().empty()) grandchild = std::stoi(child.standardOutput());
    else std::this_thread::sleep_for(1ms);
  }
  // The stop comes from another thread, before or while the wait waits.
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  auto status = child.wait(stop.get_token());
  stopper.join();
  EXPECT_TRUE(status.cancelled);
  EXPECT_FALSE(status.timedOut);
  EXPECT_FALSE(status.succeeded());
  EXPECT_FALSE(child.running());
  EXPECT_GE(asked, 1);
  ASSERT_GT(grandchild, 0);
  // The grandchild got the signal with its group; give init a moment to reap it.
  for (int i = 0; i < 500 && processExists(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processExists(grandchild));
}

TEST(ChildProcess, AChildThatIgnoresTerminationIsKilled) {
  // An ignored signal stays ignored across exec, so each sleep survives SIGTERM as well as the
  // shell.
  auto child = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  // Stop once the trap is in place.
  while (child.standardOutput().empty()) {
    ASSERT_FALSE(child.poll()) << "the child ended by itself";
    std::this_thread::sleep_for(1ms);
  }
  std::stop_source stop;
  // The stop is requested before the wait begins, so its first pass goes straight to terminate:
  // SIGTERM, the 500 ms grace, then SIGKILL.
  stop.request_stop();
  auto status = child.wait(stop.get_token());
  EXPECT_TRUE(status.cancelled);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ATimeLimitStopsAndReapsTheChild) {
  auto child = shell("sleep 60");
  // Kept now because reaping sets the object's id to -1.
  pid_t pid = child.id();
  const auto status = child.wait({}, 50ms);
  EXPECT_TRUE(status.timedOut);
  EXPECT_FALSE(status.cancelled);
  EXPECT_FALSE(child.running());
  // No retry is needed here: wait has already reaped this direct child, while a grandchild depends
  // on another process to reap it.
  EXPECT_FALSE(processExists(pid));
  // A child that ends within its limit is not stopped.
  auto quick = shell("exit 0");
  EXPECT_TRUE(quick.wait({}, 60s).succeeded());
}

TEST(ChildProcess, DestroyingARunningChildTerminatesIt) {
  pid_t pid;
  {
    // The end of this block runs the destructor, which terminates and reaps before it returns.
    auto child = shell("sleep 60");
    pid = child.id();
    ASSERT_TRUE(processExists(pid));
  }
  EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcess, IgnoredSignalsOfTheParentAreNotInherited) {
  // An ignored signal would survive both fork and exec, so only the reset in the child can clear
  // it.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto child = shell("grep SigIgn /proc/self/status");
  EXPECT_TRUE(child.wait().succeeded());
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(child.standardOutput(), "SigIgn:\t0000000000000000\n");
}

TEST(ChildProcess, StandardInputTextReachesTheChildWholeThenEnds) {
  // Larger than a pipe buffer, so it can only arrive if wait() keeps feeding it.
  std::string text(3 << 20, 'x');
  // The text is now 3145728 + 4 = 3145732 bytes, the count wc must print.
  text += "\nend";
  // The empty string still counts as set input: the child gets a pipe that is closed at once, and
  // wc prints 0.
  for (const std::string& input : {std::string(), std::string("one line"), text}) {
    tp::LaunchOptions o;
    o.executable = "/usr/bin/wc";
    o.arguments = {"-c"};
    o.standardOutput = tp::Stream::Pipe;
    o.standardInput = input;
    auto child = tp::ChildProcess::start(o);
    EXPECT_TRUE(child.wait().succeeded());
    EXPECT_EQ(child.standardOutput(), std::to_string(input.size()) + "\n");
  }
}

namespace tessel::process {
namespace {

TEST(UsableProcessors, FollowTheAffinityNotTheMachine) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(usableProcessors(), static_cast<unsigned>(CPU_COUNT(&original)));
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Held until the affinity is restored, so a wrong count cannot leave later tests pinned to one
  // processor.
  const unsigned pinned = usableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace tessel::process
