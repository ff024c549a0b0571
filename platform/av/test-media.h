// Test support: movies made at test time with the ffmpeg program, in a private folder per
// test, and whole files written and read back. Header-only so tests of any layer can include
// it; not part of tessel_av.
//
// ffmpeg runs through posix_spawnp with an argument vector (no shell), stdin from /dev/null.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// Tests describe fixtures with designated initializers that name only what differs from the
// defaults; GCC's -Wextra would flag every member left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessel::av::testing {

// Runs `program` with `args`; returns its exit status (-1 when it could not start).
inline int run(const std::string& program, const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary folder removed when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct MovieSpec {
  int width = 320;
  int height = 240;
  double seconds = 1.0;
  int fps = 30;
  std::string videoCodec = "libx264";  // "libx265", "prores_ks", "mpeg4", ...
  std::vector<std::string> videoOptions = {"-pix_fmt", "yuv420p"};
  bool audio = false;
  int sampleRate = 44100;
  // Quarter-turn display rotation in degrees as ffmpeg's "rotate" tag states it
  // (counter-clockwise; -90 is the portrait phone recording).
  int rotate = 0;
  std::vector<std::string> extra;  // more output options (metadata, movflags)
};

// Writes a test-pattern movie (with a 440 Hz tone when `audio`) to `path`; throws when
// ffmpeg fails.
inline void makeMovie(const std::filesystem::path& path, const MovieSpec& spec) {
  const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  const std::string target = spec.rotate ? path.string() + ".plain" + path.extension().string() : path.string();
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(spec.fps)};
  if (spec.audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(spec.sampleRate)});
  }
  args.insert(args.end(), {"-t", std::to_string(spec.seconds), "-c:v", spec.videoCodec});
  args.insert(args.end(), spec.videoOptions.begin(), spec.videoOptions.end());
  if (spec.audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k"});
  args.insert(args.end(), spec.extra.begin(), spec.extra.end());
  args.push_back(target);
  if (run("ffmpeg", args) != 0) throw std::runtime_error("ffmpeg could not make " + target);
  if (spec.rotate) {
    // The muxer writes a display matrix only when copying a stream that carries one.
    const std::vector<std::string> copy = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", target,
                                           "-c", "copy", "-map", "0", "-metadata:s:v:0",
                                           "rotate=" + std::to_string(spec.rotate), path.string()};
    if (run("ffmpeg", copy) != 0) throw std::runtime_error("ffmpeg could not rotate " + target);
    std::filesystem::remove(target);
  }
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tessel::av::testing
