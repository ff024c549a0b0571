// Test support: testsrc2 movies in HDR and wide-gamut colour, made at test time with the
// ffmpeg program, the same picture as plain RGB (the "original"), ffmpeg's own tone-mapped
// reading as a reference, and the mean colours of its six colour bars. Header-only; tests
// that include it link tessel_colour.
//
// HDR versions place the picture as HDR production places standard-range material: display
// light with its white at 203 cd/m² (zscale's npl=203), BT.2020, 10-bit HEVC.
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/av/test-media.h"
#include "platform/colour/colour.h"

namespace tessel::colour::testing {

enum class Fixture { sdr, hlg, pq, displayP3 };

inline const char* fixtureName(Fixture f) {
  switch (f) {
    case Fixture::sdr: return "sdr";
    case Fixture::hlg: return "hlg";
    case Fixture::pq: return "pq";
    case Fixture::displayP3: return "display-p3";
  }
  return "";
}

inline std::string pattern(int width, int height, double seconds) {
  return "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=30:d=" + std::to_string(seconds) +
         ",format=gbrp";
}

// Writes the test pattern coded as `fixture` into a QuickTime movie at `path`.
inline void makeColourMovie(const std::filesystem::path& path, Fixture fixture, int width = 320, int height = 240,
                            double seconds = 0.5) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   pattern(width, height, seconds)};
  const std::string in = "zscale=tin=709:min=gbr:pin=709:rin=pc:npl=203:";
  switch (fixture) {
    case Fixture::sdr:
      args.insert(args.end(), {"-vf", in + "t=709:m=709:p=709:r=tv,format=yuv420p", "-c:v", "libx264", "-crf", "10",
                               "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
      break;
    case Fixture::hlg:
    case Fixture::pq: {
      const bool hlg = fixture == Fixture::hlg;
      const std::string trc = hlg ? "arib-std-b67" : "smpte2084";
      args.insert(args.end(), {"-vf", in + "t=" + trc + ":m=2020_ncl:p=2020:r=tv,format=yuv420p10le", "-c:v",
                               "libx265", "-x265-params",
                               "log-level=error:crf=10:colorprim=bt2020:colormatrix=bt2020nc:transfer=" + trc,
                               "-tag:v", "hvc1", "-colorspace", "bt2020nc", "-color_primaries", "bt2020",
                               "-color_trc", trc});
      break;
    }
    case Fixture::displayP3:
      args.insert(args.end(), {"-vf", in + "t=709:m=709:p=smpte432:r=tv,format=yuv420p", "-c:v", "libx264", "-crf",
                               "10", "-colorspace", "bt709", "-color_primaries", "smpte432", "-color_trc", "bt709"});
      break;
  }
  args.push_back(path.string());
  if (av::testing::run("ffmpeg", args) != 0) throw std::runtime_error("ffmpeg could not make " + path.string());
}

inline std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The test pattern's first picture as RGB24 rows.
inline std::vector<std::uint8_t> originalPicture(const std::filesystem::path& folder, int width = 320, int height = 240) {
  const auto out = folder / "original.rgb";
  if (av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  pattern(width, height, 0.1), "-frames:v", "1", "-pix_fmt", "rgb24", "-f",
                                  "rawvideo", out.string()}) != 0) {
    throw std::runtime_error("ffmpeg could not draw the test pattern");
  }
  return readAll(out);
}

// ffmpeg's own HDR -> SDR reading of a movie's first picture (zscale + the Hable tone map,
// white at 203 cd/m² as the movie was made), as RGB24 rows.
inline std::vector<std::uint8_t> referencePicture(const std::filesystem::path& movie) {
  const auto out = movie.parent_path() / (movie.stem().string() + "-reference.rgb");
  if (av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", movie.string(),
                                  "-frames:v", "1", "-vf",
                                  "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=709,tonemap=hable:desat=0,"
                                  "zscale=t=709:m=709:r=pc,format=gbrp",
                                  "-pix_fmt", "rgb24", "-f", "rawvideo", out.string()}) != 0) {
    throw std::runtime_error("ffmpeg could not tone map " + movie.string());
  }
  return readAll(out);
}

// Mean R, G, B of the middle of each of the six colour bars (red, green, yellow, blue,
// magenta, cyan) in the pattern's bottom rows, where nothing moves over them. `step` is 3
// for RGB24 and 4 for BGRA (then channels are read backwards).
inline std::array<std::array<double, 3>, 6> barMeans(const std::uint8_t* pixels, int width, int height, int step,
                                                     std::size_t stride) {
  std::array<std::array<double, 3>, 6> means{};
  const int y0 = height * 86 / 100, y1 = height * 97 / 100;
  for (int bar = 0; bar < 6; ++bar) {
    const int x0 = width * (6 * bar + 2) / 36, x1 = width * (6 * bar + 4) / 36;
    double count = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x, ++count) {
        const std::uint8_t* p = pixels + y * stride + std::size_t(x) * step;
        for (int c = 0; c < 3; ++c) means[bar][c] += step == 4 ? p[2 - c] : p[c];
      }
    }
    for (double& v : means[bar]) v /= count;
  }
  return means;
}

// Mean and largest ΔE2000 between two sets of bar colours (BT.709 video coding).
inline std::pair<double, double> barDeltaE(const std::array<std::array<double, 3>, 6>& a,
                                           const std::array<std::array<double, 3>, 6>& b) {
  double sum = 0, worst = 0;
  for (int i = 0; i < 6; ++i) {
    const double de = deltaE2000(a[i], b[i], 2.4);
    sum += de;
    worst = std::max(worst, de);
  }
  return {sum / 6, worst};
}

}  // namespace tessel::colour::testing
