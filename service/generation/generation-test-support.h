// What the generation tests make alike: short test-pattern clips and a damaged movie, made
// with the ffmpeg program at test time, and a job to render under. Header-only; each test is
// its own program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/av/test-media.h"
#include "service/runtime/cancellation-registry.h"

namespace kestrel::testing {

// An H.264 clip of the lavfi `graph`, with sound when `sound`: a 440 Hz tone at an eighth of
// full scale, or the lavfi `soundGraph` when one is given; `extra` are more output options
// (movflags).
inline void makeClip(const std::filesystem::path& path, const std::string& graph, bool sound = false,
                     const std::string& soundGraph = "sine=frequency=440:sample_rate=48000:duration=4",
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", soundGraph, "-shortest", "-c:a", "aac"});
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path.string());
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", args), 0) << graph;
}

// A movie whose container reads but whose pictures do not decode: only a conversion helps.
inline void makeUndecodable(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  ASSERT_NO_FATAL_FAILURE(makeClip(scratch / "good-for-damage.mov", "testsrc2=s=320x240:r=30:d=2.6"));
  std::string bytes = tessel::av::testing::readText(scratch / "good-for-damage.mov");
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  const uint32_t size = (uint8_t(bytes[mdat - 4]) << 24) | (uint8_t(bytes[mdat - 3]) << 16) |
                        (uint8_t(bytes[mdat - 2]) << 8) | uint8_t(bytes[mdat - 1]);
  std::fill(bytes.begin() + static_cast<long>(mdat + 4), bytes.begin() + static_cast<long>(mdat - 4 + size), '\0');
  std::ofstream(path, std::ios::binary) << bytes;
}

// A job running under the id "job", as a request's road begins it: `registry.cancel("job")`
// or a stop of `shutdown` stops its token.
struct RunningJob {
  CancellationRegistry registry;
  std::stop_source shutdown;
  CancellationRegistry::Job running{registry, "job", CancellationRegistry::kNoCookie, shutdown.get_token()};
  std::stop_token token() const { return running.token(); }
};

}  // namespace kestrel::testing
