// The tessel-engine command's own mistakes: what it says for a wrong command line or an
// input file it cannot read, before any work starts.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessel::core::enginetest
