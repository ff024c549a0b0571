// KestrelProcess: a real `kestrel` started over its pipes, for end-to-end tests.
//
// Each process gets a sandbox folder that serves as HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR (mode 0700) and
// TMPDIR, so tests can run in parallel and never touch the user's folders; it is
// removed with the object. Standard error goes to a file in the sandbox
// (errorOutput()). Reads take a time-out so a silent service fails the test instead
// of hanging it; the time-outs are generous and never assert on speed.
//
//   kestrel::testing::KestrelProcess service;
//   std::string id = service.send("inspect", {{"path", "/x.mov"}});
//   Json answer = service.finalLine(id);              // the result or error line
//   EXPECT_EQ(answer["error"]["code"], "VIDEO_READ_FAILED");
//
// Not thread-safe: one test thread drives one process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace kestrel::testing {

using tessel::json::Json;
using namespace std::chrono_literals;

// Paths of the built programs.
std::filesystem::path kestrelExecutable();  // build/service/runtime/kestrel
std::filesystem::path testbedExecutable();  // kestrel plus the test action `testJob`
std::filesystem::path bundleDirectory();    // build/Tessel.app

// Processes whose parent is `parent` (zombies included: they would be unreaped).
std::vector<pid_t> childrenOf(pid_t parent);

// One clip of a render request's project: `source` from `startMs` into the slot `slot`,
// its whole frame, cover at 200 ms.
Json clipJson(const std::filesystem::path& source, const std::string& slot = "full", bool audio = false,
              int64_t startMs = 0, int64_t sourceDurationMs = 2600);
// The smallest render request's project: `clip` alone in the single template, 180x320 for 1.5 s.
Json singleClipProject(const std::string& id, const Json& clip);

struct KestrelOptions {
  std::filesystem::path executable = kestrelExecutable();
  std::vector<std::string> arguments = {"serve"};
  // argv[0]; the executable's path when empty.
  std::string argv0;
  // Set (or, with an empty optional, unset) on top of the sandboxed environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;

  KestrelOptions& withExecutable(std::filesystem::path path) {
    executable = std::move(path);
    return *this;
  }
  KestrelOptions& withArguments(std::vector<std::string> list) {
    arguments = std::move(list);
    return *this;
  }
  KestrelOptions& withEnvironment(std::string key, std::optional<std::string> value) {
    environment.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// The bundle's kestrel, with the programs the bundle puts beside it (its ffmpeg).
KestrelOptions bundled();

class KestrelProcess {
 public:
  explicit KestrelProcess(KestrelOptions options = {});
  ~KestrelProcess();
  KestrelProcess(const KestrelProcess&) = delete;
  KestrelProcess& operator=(const KestrelProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& sandbox() const { return sandbox_; }

  // Writes bytes to the service's standard input as they are.
  void write(std::string_view bytes);
  // Writes one request line and returns its requestId (a fresh one unless given).
  std::string send(std::string_view action, const Json& payload = Json::object(), std::string requestId = {});

  // The next line on standard output, or nullopt at time-out or end of output.
  std::optional<std::string> readRawLine(std::chrono::milliseconds timeout = 30s);
  // The next line parsed as JSON (lines kept back by finalLine() come first).
  std::optional<Json> readLine(std::chrono::milliseconds timeout = 30s);
  // Every line of `requestId` up to and including its final (result or error) line;
  // lines of other requests read meanwhile are kept for readLine(). Empty at time-out.
  std::vector<Json> collect(const std::string& requestId, std::chrono::milliseconds timeout = 30s);
  // The final line of `requestId`, or null at time-out.
  Json finalLine(const std::string& requestId, std::chrono::milliseconds timeout = 30s);

  // Closes the service's standard input.
  void closeInput();
  // The exit status once the process has ended, or nullopt at time-out (or when it
  // was ended by a signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 30s);
  // Everything the service wrote to standard error so far.
  std::string errorOutput() const;

 private:
  std::filesystem::path sandbox_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool outputEnded_ = false;
  std::deque<Json> keptBack_;
  std::optional<int> status_;  // raw wait status once reaped
  int nextId_ = 0;
};

// Preview copies `service` is writing now: the temporary files in its preview cache.
std::size_t copiesBeingWritten(const KestrelProcess& service);

}  // namespace kestrel::testing
