// The tessel-engine command's own mistakes: what it says for a wrong command line or an
// input file it cannot read, before any work starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/engine-test-support.h"
#include "platform/process/process.h"

namespace tessel::core::enginetest {
namespace {

struct CommandRun {
  int status = -1;
  std::string err;
};

// Standard input is /dev/null: a command that read it would see an empty input.
CommandRun runCommand(std::vector<std::string> args) {
  process::LaunchOptions options;
  options.executable = engineBinary();
  options.arguments = std::move(args);
  options.standardError = process::Stream::Pipe;
  auto child = process::ChildProcess::start(options);
  const process::ExitStatus status = child.wait();
  return {status.exited ? status.code : 128 + status.signal, child.standardError()};
}

TEST(EngineCommand, WrongCommandLinesShowTheUsageWithoutReadingInput) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"rendr"}, {"--purpose", "livePhoto"}}) {
    const CommandRun run = runCommand(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.err.rfind("usage: tessel-engine", 0), 0u) << args[0] << ": " << run.err;
  }
}

TEST(EngineCommand, AnUnreadableInputFileIsNamed) {
  TempDir dir;
  for (const fs::path& input : {dir / "missing.json", dir.path()}) {
    const CommandRun run = runCommand({"inspect", input.string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tessel-engine: cannot read " + input.string() + "\n");
  }
}

// Nothing has been written while the input is still coming, so Ctrl-C and SIGTERM end the
// command there as they end any other; no command is left deaf to them waiting on a pipe.
TEST(EngineCommand, StopSignalsEndACommandStillWaitingForItsInput) {
  signal(SIGPIPE, SIG_IGN);  // a command gone early fails the write below, not this test program
  for (const int stop : {SIGTERM, SIGINT}) {
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = engineBinary().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("inspect"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(feed[0]);
    // More than a pipe holds: once this is written the command is reading its input.
    const std::string blanks(std::size_t(256) << 10, ' ');
    std::size_t sent = 0;
    while (sent < blanks.size()) {
      const ssize_t n = write(feed[1], blanks.data() + sent, blanks.size() - sent);
      ASSERT_GT(n, 0);
      sent += std::size_t(n);
    }
    ASSERT_EQ(kill(pid, stop), 0);
    close(feed[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), stop);
  }
}

}  // namespace
}  // namespace tessel::core::enginetest
