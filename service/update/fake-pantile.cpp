// A stand-in for the main program in the updater's install tests: records that it started
// (its pid into $TESSEL_FAKE_PANTILE_MARKER) and stays up for a while, as a window would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (const char* marker = std::getenv("TESSEL_FAKE_PANTILE_MARKER")) {
    if (std::FILE* f = std::fopen(marker, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  sleep(20);
  return 0;
}
