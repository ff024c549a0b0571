// Probing a movie reads its headers and its sample index (to tell a copy cut short), never a
// sample, so its time must not grow with the movie's length beyond that index's share.
// Makes movies of 2, 20 and 120 seconds with the ffmpeg program (index at the end, the
// hardest case), inspects each many times and prints the median per call.
//
//   build/bench/media-probe-bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/av/test-media.h"
#include "service/generation/media-probe.h"

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  tessel::av::testing::TempDir dir;
  std::printf("%10s %12s %14s\n", "seconds", "bytes", "median (us)");
  for (int seconds : {2, 20, 120}) {
    const auto path = dir / ("clip-" + std::to_string(seconds) + ".mov");
    tessel::av::testing::makeMovie(path, {.width = 640, .height = 360, .seconds = double(seconds), .audio = true,
                                          .extra = {"-b:v", "4M"}});
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const kestrel::VideoInfo info = kestrel::MediaInspector::inspect(path.string(), 1000);
      const auto end = std::chrono::steady_clock::now();
      if (info.durationMs < seconds * 1000 - 100) return 1;
      times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    std::printf("%10d %12ju %14.1f\n", seconds, static_cast<uintmax_t>(std::filesystem::file_size(path)),
                times[times.size() / 2]);
  }
  return 0;
}
