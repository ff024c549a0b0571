#include "platform/av/composition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/av/movie-writer.h"
#include "platform/av/test-media.h"

namespace tessel::av {
namespace {

using testing::run;
using testing::TempDir;

// A clip drawn by an ffmpeg filter graph: `graph` is a lavfi source (with its size, rate
// and duration), `extra` more output options.
void makeClip(const std::filesystem::path& path, const std::string& graph, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()});
  ASSERT_EQ(run("ffmpeg", args), 0) << graph;
}

struct Rgb {
  int r, g, b;
};

// Frame `index` of a movie as RGB, decoded by the ffmpeg program (display matrix applied).
std::vector<uint8_t> frameRgb(const std::filesystem::path& movie, int index, const std::filesystem::path& scratch) {
  const auto out = scratch / ("frame-" + std::to_string(index) + ".rgb");
  EXPECT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", movie.string(), "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", out.string()}),
            0);
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Rgb at(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  if (i + 2 >= rgb.size()) return {-1, -1, -1};
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void expectColour(Rgb c, Rgb want, const char* where) {
  EXPECT_NEAR(c.r, want.r, 40) << where;
  EXPECT_NEAR(c.g, want.g, 40) << where;
  EXPECT_NEAR(c.b, want.b, 40) << where;
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Encodes every composed frame (and the mix) into a movie.
void writeMovie(const Composition& c, const std::filesystem::path& out) {
  CompositionReader reader(c);
  std::optional<AudioEncoding> audio;
  if (!c.audio.empty()) audio = AudioEncoding{};
  MovieWriter writer(out, VideoEncoding{c.width, c.height, c.fps, 2'000'000, "veryfast", 0}, audio);
  std::vector<int16_t> pcm;
  if (audio) pcm = mixAudio(c, 44100, 2);
  int64_t fed = 0;
  while (const Picture* p = reader.next()) {
    writer.appendVideo(*p, reader.frameIndex());
    const int64_t until = std::min<int64_t>(static_cast<int64_t>(pcm.size() / 2), (reader.frameIndex() + 1) * 44100 / c.fps);
    writer.appendAudio(pcm.data() + fed * 2, until - fed);
    fed = until;
  }
  writer.appendAudio(pcm.data() + fed * 2, static_cast<int64_t>(pcm.size() / 2) - fed);
  writer.finish();
}

VideoLayer fill(const Asset& asset, Rect slot, MediaTime start, MediaTime segment, std::optional<Rect> crop = {}) {
  const Track* t = asset.firstTrack(MediaType::video);
  const Size shown = displayedSize(t->naturalSize, t->preferredTransform);
  const Rect box = t->preferredTransform.apply(Rect{0, 0, t->naturalSize.width, t->naturalSize.height});
  const double s = std::max(slot.width / shown.width, slot.height / shown.height);
  VideoLayer layer{asset, t->index, start, segment,
                   t->preferredTransform.then(AffineTransform::translation(-box.minX(), -box.minY()))
                       .then(AffineTransform::scale(s, s))
                       .then(AffineTransform::translation(slot.x - (shown.width * s - slot.width) / 2,
                                                          slot.y - (shown.height * s - slot.height) / 2)),
                   crop};
  return layer;
}

TEST(Composition, LayersLandInTheirSlotsAndTheFirstLiesOnTop) {
  TempDir dir;
  makeClip(dir / "red.mov", "color=red:s=320x240:r=30:d=1");
  makeClip(dir / "green.mov", "color=green:s=320x240:r=30:d=1");
  makeClip(dir / "blue.mov", "color=blue:s=320x240:r=30:d=1");
  Composition c;
  c.width = 180, c.height = 320, c.fps = 30, c.duration = MediaTime::milliseconds(500);
  const MediaTime zero = MediaTime::zero(), half = MediaTime::milliseconds(500);
  // Blue on top of everything: a full-canvas layer under two top layers would hide them,
  // so blue goes first (top) and covers only the bottom third.
  c.layers.push_back(fill(Asset::open(dir / "blue.mov"), {0, 320 * 2.0 / 3, 180, 320 / 3.0}, zero, half));
  c.layers.push_back(fill(Asset::open(dir / "green.mov"), {0, 320 / 3.0, 180, 320 / 3.0}, zero, half,
                          Rect{0, 0, 320, 240}));
  c.layers.push_back(fill(Asset::open(dir / "red.mov"), {0, 0, 180, 320}, zero, half));
  EXPECT_EQ(c.frameCount(), 15);
  writeMovie(c, dir / "out.mov");
  auto rgb = frameRgb(dir / "out.mov", 7, dir.path());
  ASSERT_EQ(rgb.size(), 180u * 320 * 3);
  expectColour(at(rgb, 180, 90, 50), kRed, "top: the bottom layer shows where nothing covers it");
  expectColour(at(rgb, 180, 90, 160), Rgb{0, 128, 0}, "middle");
  expectColour(at(rgb, 180, 90, 290), kBlue, "bottom");
}

TEST(Composition, ACropKeepsALayerInsideItsRegion) {
  TempDir dir;
  makeClip(dir / "red.mov", "color=red:s=320x240:r=30:d=1");
  makeClip(dir / "blue.mov", "color=blue:s=320x240:r=30:d=1");
  Composition c;
  c.width = 320, c.height = 240, c.fps = 30, c.duration = MediaTime::milliseconds(200);
  const MediaTime zero = MediaTime::zero(), len = MediaTime::milliseconds(200);
  // Blue on top over the whole canvas, but cut to its left half.
  c.layers.push_back(fill(Asset::open(dir / "blue.mov"), {0, 0, 320, 240}, zero, len, Rect{0, 0, 160, 240}));
  c.layers.push_back(fill(Asset::open(dir / "red.mov"), {0, 0, 320, 240}, zero, len));
  writeMovie(c, dir / "out.mov");
  auto rgb = frameRgb(dir / "out.mov", 2, dir.path());
  expectColour(at(rgb, 320, 40, 120), kBlue, "left");
  expectColour(at(rgb, 320, 280, 120), kRed, "right");
}

TEST(Composition, ARotatedSourceComesOutUpright) {
  TempDir dir;
  // Stored 320×180: left half white, right half black; shown a quarter turn as ffmpeg does.
  makeClip(dir / "plain.mov", "color=white:s=320x180:r=30:d=1,drawbox=x=160:y=0:w=160:h=180:color=black:t=fill");
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", (dir / "plain.mov").string(), "-c",
                           "copy", "-metadata:s:v:0", "rotate=90", (dir / "rotated.mov").string()}),
            0);
  const Asset asset = Asset::open(dir / "rotated.mov");
  ASSERT_FALSE(asset.firstTrack(MediaType::video)->preferredTransform.isIdentity());
  Composition c;
  c.width = 180, c.height = 320, c.fps = 30, c.duration = MediaTime::milliseconds(200);
  c.layers.push_back(fill(asset, {0, 0, 180, 320}, MediaTime::zero(), MediaTime::milliseconds(200)));
  writeMovie(c, dir / "out.mov");
  const auto ours = frameRgb(dir / "out.mov", 1, dir.path());
  const auto reference = frameRgb(dir / "rotated.mov", 1, dir.path());
  ASSERT_EQ(ours.size(), 180u * 320 * 3);
  ASSERT_EQ(reference.size(), ours.size());
  for (auto [x, y] : {std::pair{90, 40}, {90, 280}, {30, 160}, {150, 160}}) {
    const Rgb want = at(reference, 180, x, y);
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    expectColour(at(ours, 180, x, y), want, "as ffmpeg shows the rotated movie");
  }
  // And the two halves really differ, so the check above means something.
  EXPECT_NE(at(reference, 180, 90, 40).r > 128, at(reference, 180, 90, 280).r > 128);
}

TEST(Composition, SegmentsStartWhereAskedAndHoldTheirLastFrame) {
  TempDir dir;
  // Red for the first second, green for 0.5 s, then blue.
  makeClip(dir / "timed.mov",
           "color=red:s=160x120:r=30:d=2,drawbox=c=green:t=fill:enable='gte(t\\,1)',drawbox=c=blue:t=fill:enable='gte(t\\,1.5)'");
  Composition c;
  c.width = 160, c.height = 120, c.fps = 30, c.duration = MediaTime::milliseconds(1000);
  // From 1.0 s, 0.5 s long: green, then the last green frame held (never blue).
  c.layers.push_back(fill(Asset::open(dir / "timed.mov"), {0, 0, 160, 120}, MediaTime::milliseconds(1000),
                          MediaTime::milliseconds(500)));
  writeMovie(c, dir / "out.mov");
  for (int frame : {0, 10, 14, 15, 29}) {
    SCOPED_TRACE(frame);
    expectColour(at(frameRgb(dir / "out.mov", frame, dir.path()), 160, 80, 60), Rgb{0, 128, 0}, "green");
  }
}

TEST(Composition, MovieHasTheEncodingAndLengthAsked) {
  TempDir dir;
  testing::MovieSpec spec;
  spec.seconds = 2;
  spec.audio = true;
  testing::makeMovie(dir / "tone.mov", spec);
  const Asset asset = Asset::open(dir / "tone.mov");
  Composition c;
  c.width = 240, c.height = 320, c.fps = 30, c.duration = MediaTime::milliseconds(1500);
  c.layers.push_back(fill(asset, {0, 0, 240, 320}, MediaTime::zero(), MediaTime::milliseconds(1500)));
  c.audio.push_back({asset, asset.firstTrack(MediaType::audio)->index, MediaTime::zero(),
                     MediaTime::milliseconds(1000), 0.58f});
  const std::vector<int16_t> mix = mixAudio(c, 44100, 2);
  ASSERT_EQ(mix.size(), 2u * 66150);
  // Sound for the first second, silence after.
  int16_t loud = 0, after = 0;
  for (std::size_t i = 2 * 4410; i < 2 * 40000; ++i) loud = std::max<int16_t>(loud, static_cast<int16_t>(std::abs(mix[i])));
  for (std::size_t i = 2 * 44200; i < mix.size(); ++i) after = std::max<int16_t>(after, static_cast<int16_t>(std::abs(mix[i])));
  EXPECT_GT(loud, 1000);
  EXPECT_LT(loud, 32767 * 0.58 + 200);  // the volume applies
  EXPECT_EQ(after, 0);

  writeMovie(c, dir / "out.mov");
  const auto probe = dir / "probe.txt";
  ASSERT_EQ(run("sh", {"-c", "ffprobe -v error -show_entries stream=codec_name,profile,width,height,r_frame_rate,sample_rate,channels:format=duration -of default=nw=1 \"$0\" > \"$1\"",
                       (dir / "out.mov").string(), probe.string()}),
            0);
  std::ifstream in(probe);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("codec_name=h264"), std::string::npos) << text;
  EXPECT_NE(text.find("profile=High"), std::string::npos) << text;
  EXPECT_NE(text.find("width=240\nheight=320"), std::string::npos) << text;
  EXPECT_NE(text.find("r_frame_rate=30/1"), std::string::npos) << text;
  EXPECT_NE(text.find("codec_name=aac"), std::string::npos) << text;
  EXPECT_NE(text.find("sample_rate=44100"), std::string::npos) << text;
  EXPECT_NE(text.find("channels=2"), std::string::npos) << text;
  const auto d = text.find("duration=");
  ASSERT_NE(d, std::string::npos);
  EXPECT_NEAR(std::stod(text.substr(d + 9)), 1.5, 1.0 / 30);
}

TEST(Composition, AFailingLayerFailsTheReader) {
  TempDir dir;
  makeClip(dir / "red.mov", "color=red:s=160x120:r=30:d=1");
  Composition c;
  c.width = 160, c.height = 120, c.fps = 30, c.duration = MediaTime::milliseconds(500);
  VideoLayer layer = fill(Asset::open(dir / "red.mov"), {0, 0, 160, 120}, MediaTime::zero(), MediaTime::milliseconds(500));
  layer.trackIndex = 7;  // no such track
  c.layers.push_back(layer);
  EXPECT_THROW(CompositionReader reader(c), MediaError);
}

}  // namespace
}  // namespace tessel::av
