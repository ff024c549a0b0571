// Test support for the Photos bridge: Live Photo pairs made at test time (a JPEG with the
// content identifier in its Apple maker note, a QuickTime movie made by ffmpeg carrying the
// same identifier), and a home folder of the test program's own. Header-only; not part of
// kestrel_photos.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"

namespace kestrel::photos::testing {

// One home folder for the whole test program (the Pictures folder is looked up once per
// process): made at the first call, with HOME pointing there and the XDG folders following
// it, and removed when the program ends. A test program calls it while it starts.
inline const std::filesystem::path& sandboxHome() {
  static const tessel::av::testing::TempDir home;
  static const bool pointed = [] {
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(v);
    return true;
  }();
  (void)pointed;
  return home.path();
}

// A plain 1.5 s movie, made once per folder and reused.
inline std::filesystem::path plainMovie(const std::filesystem::path& folder) {
  const std::filesystem::path movie = folder / "plain-source.mov";
  if (!std::filesystem::exists(movie)) {
    tessel::av::testing::MovieSpec spec;
    spec.seconds = 1.5;
    spec.width = 160;
    spec.height = 120;
    tessel::av::testing::makeMovie(movie, spec);
  }
  return movie;
}

inline void writePhoto(const std::filesystem::path& path, const std::string& identifier, int width = 40,
                       int height = 30) {
  tessel::image::JpegOptions options;
  if (!identifier.empty()) options.appleMakerNote = {{17, identifier}};
  std::filesystem::create_directories(path.parent_path());
  tessel::image::writeJpeg(path, tessel::image::Bitmap::make(width, height, tessel::image::PixelFormat::bgra), options);
}

inline void writePairedMovie(const std::filesystem::path& source, const std::filesystem::path& path,
                             const std::string& identifier) {
  std::filesystem::create_directories(path.parent_path());
  tessel::quicktime::writeLivePhotoMetadata(source, path, identifier, 500);
}

// <folder>/<stem>.JPG and <folder>/<stem>.MOV sharing `identifier`.
inline void writePair(const std::filesystem::path& movieSource, const std::filesystem::path& folder,
                      const std::string& stem, const std::string& identifier) {
  writePhoto(folder / (stem + ".JPG"), identifier);
  writePairedMovie(movieSource, folder / (stem + ".MOV"), identifier);
}

}  // namespace kestrel::photos::testing
