// How long the Photos worker takes to list the library before its picker opens, for a
// Pictures folder of 5,000 photos (100 of them Live Photo pairs, spread over 50 folders):
// the first listing reads every file; later ones answer from the scan cache.
//
//   photo-library-bench [photos] [runs]
//
// Runs in a private HOME under /tmp; prints each listing's wall time in milliseconds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "service/photos/photo-library.h"
#include "service/photos/photo-test-support.h"

namespace fs = std::filesystem;
using namespace kestrel::photos;

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  tessel::av::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(v);
  const fs::path pictures = home.path() / "Pictures";
  const fs::path source = testing::plainMovie(home.path());

  const int pairs = photos / 50;
  for (int i = 0; i < photos; ++i) {
    const fs::path folder = pictures / ("Folder " + std::to_string(i % 50));
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012X", i, i);
    if (i < pairs) {
      testing::writePair(source, folder, "IMG_" + std::to_string(i), id);
    } else {
      testing::writePhoto(folder / ("IMG_" + std::to_string(i) + ".JPG"), i % 3 == 0 ? id : "", 64, 48);
    }
  }
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kAuthorized);
  std::printf("Pictures: %d photos, %d Live Photo pairs\n", photos, pairs);
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto listed = PhotoLibrary::livePhotos();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("listing %d (%s): %zu Live Photos in %.1f ms\n", run + 1, run == 0 ? "cold" : "cached", listed.size(), ms);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %ld MB\n", usage.ru_maxrss / 1024);
  return 0;
}
