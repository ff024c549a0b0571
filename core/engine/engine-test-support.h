// Test support for the engine: fixture movies and stills made with ffmpeg at test time,
// projects with one or more slots, and a runner for the real tessel-engine command.
// Header-only, test-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/lsan-suppressions.h"
#include "core/model/core-error.h"
#include "core/model/project-fixtures.h"
#include "core/model/render-cancellation.h"
#include "core/model/render-request.h"
#include "platform/av/test-media.h"
#include "platform/json/json.h"

namespace tessel::core::enginetest {

namespace fs = std::filesystem;
using av::testing::makeMovie;
using av::testing::MovieSpec;
using av::testing::TempDir;

// The names in a folder, sorted (none when it does not exist).
inline std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// How `work` ended: "succeeded", "cancelled", the engine's own message, or "other: …".
inline std::string failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const TesselCoreError& e) {
    return e.localizedDescription();
  } catch (const CancellationError&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "succeeded";
}

inline fs::path engineBinary() {
  const char* dir = std::getenv("TESSEL_BUILD_DIR");
  return fs::path(dir ? dir : ".") / "core" / "engine" / "tessel-engine";
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct EngineRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  Json json() const { return json::parse(out); }
};

// Starts tessel-engine with the input in a file; stdout and stderr go to files in `dir`.
class EngineProcess {
 public:
  // `flags` go between the command and the input file ("--purpose", "lockScreenWallpaper").
  EngineProcess(const fs::path& dir, const std::string& command, const Json& input,
                const std::vector<std::string>& flags = {})
      : out_(dir / (command + ".out")), err_(dir / (command + ".err")) {
    const fs::path in = dir / (command + ".json");
    std::ofstream(in, std::ios::binary) << json::write(input);
    const std::string program = engineBinary().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str())};
    for (const std::string& flag : flags) argv.push_back(const_cast<char*>(flag.c_str()));
    argv.push_back(const_cast<char*>(in.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid() const { return pid_; }
  std::string errorOutput() const { return readFile(err_); }
  EngineRun wait() {
    EngineRun run;
    int status = 0;
    if (pid_ > 0) {
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = readFile(out_);
    run.err = readFile(err_);
    return run;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

inline EngineRun runEngine(const fs::path& dir, const std::string& command, const Json& input,
                           const std::vector<std::string>& flags = {}) {
  return EngineProcess(dir, command, input, flags).wait();
}

// A render input for `request` whose assets map to the given sources JSON.
inline Json renderInput(const RenderRequest& request, const Json& sources, const fs::path& output) {
  return Json{{"request", request.toJson()}, {"sources", sources}, {"outputDirectory", output.string()}};
}

inline RenderRequest livePhotoRequest(ProjectDocument project, CanvasSize size = CanvasSize(1080, 1920),
                                      RenderDynamicRange range = RenderDynamicRange::sdr,
                                      RenderAudioPolicy audio = RenderAudioPolicy::perPlacement) {
  return RenderRequest(std::move(project), size, audio, size, range, RenderPurpose::livePhoto);
}

inline Placement placeWithAudio(Uuid asset, std::string slot, std::int64_t start = 0, std::int64_t cover = 0,
                                std::int64_t rotation = 0) {
  return Placement(Uuid::random(), asset, std::move(slot), start, true, CropPosition(0.5, 0.5, 1), true, cover,
                   CoverSource::videoFrame, rotation);
}

}  // namespace tessel::core::enginetest
