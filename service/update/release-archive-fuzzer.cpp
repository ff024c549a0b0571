// Feeds arbitrary bytes to the release archive extractor: it must refuse or unpack, never
// write outside its destination folder, and leave no link that resolves outside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "service/update/release-archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "release-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  const fs::path archive = root / "input.tar";
  const fs::path destination = root / "out";
  if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::error_code ec;
  fs::remove_all(destination, ec);
  fs::create_directory(destination, ec);
  bool unpacked = false;
  try {
    kestrel::update::extractReleaseArchive(archive, destination);
    unpacked = true;
  } catch (const kestrel::update::ArchiveError&) {
  }
  // Every link of an accepted archive that leads somewhere leads inside the destination.
  if (unpacked) {
    const std::string inside = fs::canonical(destination).string() + "/";
    for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      char* real = ::realpath(it->path().c_str(), nullptr);
      if (!real) continue;
      const std::string resolved = std::string(real) + "/";
      ::free(real);
      if (resolved.rfind(inside, 0) != 0) std::abort();
    }
  }
  // Nothing may appear beside the destination.
  for (const auto& entry : fs::directory_iterator(root)) {
    const auto name = entry.path().filename();
    if (name != "input.tar" && name != "out") std::abort();
  }
  return 0;
}
