// Test support: runs a tool from /usr/bin (ffmpeg, ffprobe, exiftool) used as an oracle and
// captures what it says. Header-only; tests that include it link tessel_process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace tessel::process::testing {

struct ToolOutput {
  bool ok = false;
  std::string out, err;
};

inline ToolOutput tool(const std::string& name, std::vector<std::string> args) {
  LaunchOptions options;
  options.executable = std::filesystem::path("/usr/bin") / name;
  options.arguments = std::move(args);
  options.standardOutput = Stream::Pipe;
  options.standardError = Stream::Pipe;
  auto child = ChildProcess::start(options);
  auto status = child.wait();
  return {status.succeeded(), child.standardOutput(), child.standardError()};
}

}  // namespace tessel::process::testing
