#include "platform/av/composition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <utility>

#include "platform/av/frame-extractor.h"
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

TEST(Composition, A4KSourceLandsLikeASmallOne) {
  // 4K pictures are scaled plane by plane on two threads: the halves must stay in place.
  TempDir dir;
  makeClip(dir / "big.mov", "color=red:s=3840x2160:r=10:d=0.3,drawbox=x=1920:y=0:w=1920:h=2160:color=blue:t=fill");
  Composition c;
  c.width = 360, c.height = 640, c.fps = 10, c.duration = MediaTime::milliseconds(300);
  c.layers.push_back(fill(Asset::open(dir / "big.mov"), {0, 0, 360, 640}, MediaTime::zero(), c.duration));
  writeMovie(c, dir / "out.mov");
  auto rgb = frameRgb(dir / "out.mov", 1, dir.path());
  ASSERT_EQ(rgb.size(), 360u * 640 * 3);
  for (int y : {4, 320, 635}) {
    expectColour(at(rgb, 360, 8, y), kRed, "left half");
    expectColour(at(rgb, 360, 170, y), kRed, "just left of the middle");
    expectColour(at(rgb, 360, 190, y), kBlue, "just right of the middle");
    expectColour(at(rgb, 360, 351, y), kBlue, "right half");
  }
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

// A layer filling the canvas is handed on without a copy, and drawn first where another
// layer lies over it: every frame still shows its own picture, not one the layer has since
// written again.
TEST(Composition, AFullCanvasLayerShowsEachOfItsOwnFrames) {
  TempDir dir;
  // Grey rising by 6 each frame; a white clip for the small layer.
  makeClip(dir / "ramp.mov", "nullsrc=s=64x64:r=30:d=1,geq=lum=20+6*N:cb=128:cr=128", {"-qp", "0"});
  makeClip(dir / "white.mov", "color=white:s=64x64:r=30:d=1");
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "a small layer over it" : "alone");
    Composition c;
    c.width = 64, c.height = 64, c.fps = 30, c.duration = MediaTime::milliseconds(1000);
    const MediaTime zero = MediaTime::zero(), all = MediaTime::milliseconds(1000);
    if (covered) c.layers.push_back(fill(Asset::open(dir / "white.mov"), {0, 0, 64, 16}, zero, all));
    c.layers.push_back(fill(Asset::open(dir / "ramp.mov"), {0, 0, 64, 64}, zero, all));
    CompositionReader reader(c);
    int frames = 0;
    while (const Picture* p = reader.next()) {
      ASSERT_EQ(p->width, 64);
      const int k = static_cast<int>(reader.frameIndex());
      EXPECT_NEAR(p->row(0, 40)[32], 20 + 6 * k, 2) << "frame " << k;
      if (covered) {
        EXPECT_GT(p->row(0, 8)[32], 230) << "frame " << k;
      }
      ++frames;
    }
    EXPECT_EQ(frames, 30);
  }
}

TEST(Composition, ALayerHandsOverThePictureTheExtractorFindsAtItsStillTime) {
  // A two-second clip with B-frames, turned a quarter on display: the still must be the
  // extractor's frame, pixel for pixel and upright, wherever the time lies in what the layer
  // decodes; where the layer cannot be sure of it, nothing is handed over.
  TempDir dir;
  testing::makeMovie(dir / "clip.mov", {.width = 160, .height = 96, .seconds = 2, .rotate = -90});
  const Asset asset = Asset::open(dir / "clip.mov");
  const struct {
    int64_t startMs, segmentMs, stillMs;
    bool handed;
    const char* what;
  } cases[] = {
      {500, 1000, 700, true, "inside the segment"},
      {500, 1000, 1000, true, "on a frame's start"},
      {500, 1000, 1490, true, "in the segment's last frame"},
      {500, 1000, 1550, false, "after the segment"},
      {500, 1500, 1990, true, "in the track's last frame"},
      {500, 1000, 200, true, "before the segment, after the key frame the layer starts from"},
      {0, 1000, 2500, false, "after the track's end"},
  };
  for (const auto& c : cases) {
    Composition composition;
    composition.width = 96, composition.height = 160, composition.fps = 30;
    composition.duration = MediaTime::milliseconds(c.segmentMs);
    VideoLayer layer = fill(asset, {0, 0, 96, 160}, MediaTime::milliseconds(c.startMs), MediaTime::milliseconds(c.segmentMs));
    std::optional<HeldFrame> still;
    int calls = 0;
    layer.stillAt = MediaTime::milliseconds(c.stillMs);
    layer.onStill = [&](HeldFrame f) {
      ++calls;
      still = std::move(f);
    };
    composition.layers.push_back(layer);
    {
      CompositionReader reader(composition);
      while (reader.next()) {
      }
    }
    EXPECT_EQ(calls, c.handed ? 1 : 0) << c.what;
    if (!c.handed || !still) continue;
    FrameReaderOptions options;
    options.applyPreferredTransform = true;
    const VideoFrame want = FrameExtractor(asset, options).frameAt(MediaTime::milliseconds(c.stillMs));
    const VideoFrame got = still->upright();
    EXPECT_EQ(got.width, 96) << c.what;
    EXPECT_EQ(got.height, 160) << c.what;
    EXPECT_EQ(got.width, want.width) << c.what;
    EXPECT_EQ(got.height, want.height) << c.what;
    EXPECT_TRUE(got.pixels == want.pixels) << c.what;
  }
}

// Where a movie's picture data lies in its bytes: the payload of its 'mdat' box (offset, size).
std::pair<std::size_t, std::size_t> mediaData(const std::string& bytes) {
  const std::size_t mdat = bytes.find("mdat");
  if (mdat == std::string::npos || mdat < 4) return {0, 0};
  const std::size_t size = (static_cast<uint8_t>(bytes[mdat - 4]) << 24 | static_cast<uint8_t>(bytes[mdat - 3]) << 16 |
                            static_cast<uint8_t>(bytes[mdat - 2]) << 8 | static_cast<uint8_t>(bytes[mdat - 1]));
  return {mdat + 4, size < 8 ? 0 : size - 8};
}

TEST(Composition, TheFirstFrameCheckTellsWhatDecodes) {
  // Codecs that reorder frames (H.264 and HEVC with B-frames) pass, a movie whose picture
  // data is wiped does not.
  TempDir dir;
  const struct {
    const char* name;
    testing::MovieSpec spec;
  } movies[] = {
      {"h264.mov", {.seconds = 0.5}},
      {"hevc.mov", {.seconds = 0.5, .videoCodec = "libx265", .videoOptions = {"-pix_fmt", "yuv420p", "-x265-params", "log-level=error:bframes=3"}}},
  };
  for (const auto& m : movies) {
    testing::makeMovie(dir / m.name, m.spec);
    EXPECT_TRUE(firstVideoTrackDecodes(Asset::open(dir / m.name))) << m.name;
  }
  std::filesystem::copy_file(dir / "h264.mov", dir / "wiped.mov");
  std::fstream file(dir / "wiped.mov", std::ios::in | std::ios::out | std::ios::binary);
  const auto [data, size] = mediaData(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_GT(size, 0u);
  file.seekp(static_cast<std::streamoff>(data));
  file << std::string(size, '\0');
  file.close();
  EXPECT_FALSE(firstVideoTrackDecodes(Asset::open(dir / "wiped.mov")));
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

// The encoder's flush holds frames still to encode (for HEVC a good part of a short movie): a
// stopped token ends it there, leaving the movie unfinished as a destroyed writer does; the
// same writing without a stop completes the movie.
TEST(Composition, AStopEndsTheEncoderFlushAndLeavesTheMovieUnfinished) {
  TempDir dir;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    bool stop;
  };
  // H.264 only: libx265 keeps tables after it is closed, which the leak checker of this
  // program would report; HEVC's flush is the same code.
  for (const Case& c : {Case{"whole", false}, Case{"stopped", true}}) {
    const auto out = dir / (std::string(c.name) + ".mov");
    {
      VideoEncoding video{128, 128, 30, 500'000, "veryfast", 0};
      MovieWriter writer(out, video, std::nullopt);
      Picture picture(128, 128);
      picture.fillBlack();
      for (int64_t i = 0; i < 20; ++i) writer.appendVideo(picture, i);
      writer.finish(c.stop ? stopped.get_token() : std::stop_token{});
    }
    if (c.stop) {
      EXPECT_THROW(Asset::open(out), MediaError) << c.name;
    } else {
      EXPECT_NEAR(Asset::open(out).duration().seconds(), 20.0 / 30, 1.0 / 30) << c.name;
    }
  }
}

// A frame decoded back from the encoder's stream while the movie is written is the very
// picture a reader of the finished movie gets at that frame's time, pixel for pixel; it is
// at hand once its packet is out, before the movie is finished.
TEST(Composition, AFrameDecodedBackIsTheFinishedMoviesFrame) {
  TempDir dir;
  const auto out = dir / "back.mov";
  for (const bool displayP3 : {false, true}) {
    VideoEncoding video{160, 96, 30, 800'000, "veryfast", 0};
    FrameReaderOptions reading;
    reading.displayP3 = displayP3;
    video.decodeBack = VideoEncoding::DecodeBack{7, reading};
    VideoFrame back;
    {
      MovieWriter writer(out, video, std::nullopt);
      Picture picture(160, 96);
      bool early = false;
      for (int64_t i = 0; i < 60; ++i) {
        // Each frame its own: a luma ramp moving with the frame, chroma by frame.
        for (int y = 0; y < 96; ++y) {
          for (int x = 0; x < 160; ++x) picture.row(0, y)[x] = uint8_t(16 + (x + y + 3 * i) % 200);
        }
        for (int p = 1; p < 3; ++p) {
          for (int y = 0; y < 48; ++y) std::fill_n(picture.row(p, y), 80, uint8_t(p == 1 ? 60 + 4 * i : 200 - 3 * i));
        }
        writer.appendVideo(picture, i);
        if (i < 7) {
          EXPECT_FALSE(writer.decodedBack(back)) << i;
        }
        early = early || writer.decodedBack(back);
      }
      EXPECT_TRUE(early) << "not before the flush";
      writer.finish();
      ASSERT_TRUE(writer.decodedBack(back));
    }
    const VideoFrame read = FrameExtractor(Asset::open(out), reading).frameAt(MediaTime(7, 30));
    EXPECT_EQ(back.presentationTime, MediaTime(7, 30));
    EXPECT_EQ(read.presentationTime, MediaTime(7, 30));
    ASSERT_EQ(back.width, read.width);
    ASSERT_EQ(back.height, read.height);
    EXPECT_TRUE(back.pixels == read.pixels) << displayP3;
  }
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

// A source whose pictures turn to garbage part-way: a short stretch of bad packets is
// passed over and the last good picture held to the end; a long one fails the reader with
// a decode error, however far ahead of the layer the decoder runs.
TEST(Composition, ASourceBrokenPartWayHoldsItsLastPictureOrFails) {
  TempDir dir;
  // Every frame a key frame of one colour, so bytes and frames match: 4 s, 120 frames.
  makeClip(dir / "red.mov", "color=red:s=160x120:r=30:d=4", {"-g", "1"});
  const struct {
    const char* name;
    double from;  // where in the picture data the garbage starts
    bool fails;
  } cases[] = {
      {"the last frames", 0.9, false},  // ~12 bad packets
      {"from the first second", 0.25, true},  // ~90 bad packets, more than the decoder passes over
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = dir / (std::string("broken-") + (k.fails ? "long" : "short") + ".mov");
    std::filesystem::copy_file(dir / "red.mov", path, std::filesystem::copy_options::overwrite_existing);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto [data, size] = mediaData(std::string(std::istreambuf_iterator<char>(file), {}));
    ASSERT_GT(size, 0u);
    const std::size_t from = data + static_cast<std::size_t>(size * k.from), end = data + size;
    std::string garbage(end - from, '\0');
    uint32_t x = 2463534242u;
    for (char& c : garbage) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    file.seekp(static_cast<std::streamoff>(from));
    file << garbage;
    file.close();

    Composition c;
    c.width = 160, c.height = 120, c.fps = 30, c.duration = MediaTime::milliseconds(3900);
    c.layers.push_back(fill(Asset::open(path), {0, 0, 160, 120}, MediaTime::zero(), MediaTime::milliseconds(3900)));
    CompositionReader reader(c);
    int64_t frames = 0;
    const Picture* last = nullptr;
    try {
      while (const Picture* p = reader.next()) last = p, ++frames;
      EXPECT_FALSE(k.fails);
    } catch (const MediaError& e) {
      EXPECT_TRUE(k.fails) << e.what();
      EXPECT_EQ(e.kind(), MediaError::Kind::decodeFailed);
    }
    if (!k.fails) {
      EXPECT_EQ(frames, reader.frameCount());
      ASSERT_NE(last, nullptr);
      // Red in BT.709 standard range: Y 63, Cr well above the middle.
      EXPECT_NEAR(last->row(0, 60)[80], 63, 8);
      EXPECT_GT(last->row(2, 30)[40], 200);
    }
  }
}

// The first composed frame, read straight from the reader (no encoder in between).
Picture firstPicture(const Composition& c) {
  CompositionReader reader(c);
  const Picture* p = reader.next();
  if (!p) return {};
  return *p;
}

// Where a profile of samples crosses midway between its levels at `from` and `to`, found
// between those two indices; in sample edges (sample i spans [i, i + 1)). NaN when it does not.
template <typename At>
double crossing(At at, int from, int to) {
  const double outside = at(from), inside = at(to), mid = (outside + inside) / 2;
  const int step = to > from ? 1 : -1;
  for (int i = from; i != to; i += step) {
    const double a = at(i), b = at(i + step);
    if ((a - mid) * (b - mid) <= 0 && a != b) return i + 0.5 + step * (mid - a) / (b - a);
  }
  return std::nan("");
}

// A 4:4:4 movie stored without loss: black with three red boxes (top left, centre, bottom
// right) whose edges lie at the given source pixels.
struct Box {
  int x0, y0, x1, y1;
};
constexpr Box kBoxes[] = {{8, 8, 40, 40}, {140, 100, 180, 140}, {280, 200, 312, 232}};

void makeMarkers(const std::filesystem::path& path) {
  std::string graph = "color=black:s=320x240:r=10:d=1";
  for (const Box& b : kBoxes) {
    graph += ",drawbox=x=" + std::to_string(b.x0) + ":y=" + std::to_string(b.y0) + ":w=" + std::to_string(b.x1 - b.x0) +
             ":h=" + std::to_string(b.y1 - b.y0) + ":c=0xE02020:t=fill";
  }
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-c:v",
                           "libx264", "-qp", "0", "-pix_fmt", "yuv444p", path.string()}),
            0);
}

// Every box edge of the first frame lands where the layer's transform puts it, in luma
// and in chroma, at several zooms, with a crop, and turned.
TEST(Composition, PicturesLandWhereTheTransformPutsThemWithinHalfAPixel) {
  TempDir dir;
  makeMarkers(dir / "markers.mov");
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", (dir / "markers.mov").string(), "-c",
                           "copy", "-metadata:s:v:0", "rotate=90", (dir / "turned.mov").string()}),
            0);
  struct Case {
    const char* what;
    const char* movie;
    double scale, dx, dy;
    std::optional<Rect> crop;
  };
  const Case cases[] = {
      {"zoom 1", "markers.mov", 1, 3.3, 2.7, {}},
      {"zoom 2 in a cropped slot", "markers.mov", 2, -9.5, 5.25, Rect{4, 4, 313, 233}},
      {"zoom 3", "markers.mov", 3, 1.6, 0.45, {}},
      {"shrunk", "markers.mov", 0.6, 2.2, 1.9, {}},
      {"turned at 1.5", "turned.mov", 1.5, 0.4, 1.3, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Asset asset = Asset::open(dir / k.movie);
    const Track* t = asset.firstTrack(MediaType::video);
    const Rect box = t->preferredTransform.apply(Rect{0, 0, t->naturalSize.width, t->naturalSize.height});
    const AffineTransform transform = t->preferredTransform.then(AffineTransform::translation(-box.minX(), -box.minY()))
                                          .then(AffineTransform::scale(k.scale, k.scale))
                                          .then(AffineTransform::translation(k.dx, k.dy));
    const Size shown = displayedSize(t->naturalSize, t->preferredTransform);
    Composition c;
    c.width = static_cast<int>(std::ceil(shown.width * k.scale / 2 + 8)) * 2;
    c.height = static_cast<int>(std::ceil(shown.height * k.scale / 2 + 8)) * 2;
    c.duration = MediaTime::milliseconds(100);
    c.layers.push_back({asset, t->index, MediaTime::zero(), MediaTime::milliseconds(100), transform, k.crop});
    const Picture p = firstPicture(c);
    ASSERT_EQ(p.width, c.width);

    for (const Box& b : kBoxes) {
      const Rect r = transform.apply(Rect{double(b.x0), double(b.y0), double(b.x1 - b.x0), double(b.y1 - b.y0)});
      const int cx = static_cast<int>(r.x + r.width / 2), cy = static_cast<int>(r.y + r.height / 2);
      const int reach = std::max(3, static_cast<int>(std::min(r.width, r.height) / 2) - 1);
      const auto row = [&](int plane, int y) {
        return [&p, plane, y](int x) { return double(p.row(plane, y)[x]); };
      };
      const auto column = [&](int plane, int x) {
        return [&p, plane, x](int y) { return double(p.row(plane, y)[x]); };
      };
      // Searched from just outside each edge (within the canvas) to just inside.
      const auto in = [](int v, int n) { return std::clamp(v, 0, n - 1); };
      const int left = static_cast<int>(r.minX()), right = static_cast<int>(r.maxX());
      const int top = static_cast<int>(r.minY()), bottom = static_cast<int>(r.maxY());
      // Luma: each edge within half a pixel of the transform.
      EXPECT_NEAR(crossing(row(0, cy), in(left - reach, p.width), left + reach), r.minX(), 0.5) << "left " << b.x0;
      EXPECT_NEAR(crossing(row(0, cy), in(right + reach, p.width), right - reach), r.maxX(), 0.5) << "right " << b.x0;
      EXPECT_NEAR(crossing(column(0, cx), in(top - reach, p.height), top + reach), r.minY(), 0.5) << "top " << b.x0;
      EXPECT_NEAR(crossing(column(0, cx), in(bottom + reach, p.height), bottom - reach), r.maxY(), 0.5) << "bottom " << b.x0;
      // Chroma (Cr, half resolution, sited with the left luma sample and between two rows):
      // the same edges.
      const int hr = std::max(2, reach / 2);
      const auto chromaX = [](double q) { return 2 * (q - 0.5) + 0.5; };
      const auto chromaY = [](double q) { return 2 * (q - 0.5) + 1.0; };
      EXPECT_NEAR(chromaX(crossing(row(2, cy / 2), in(left / 2 - hr, p.width / 2), left / 2 + hr)), r.minX(), 0.5) << "Cr left " << b.x0;
      EXPECT_NEAR(chromaX(crossing(row(2, cy / 2), in(right / 2 + hr, p.width / 2), right / 2 - hr)), r.maxX(), 0.5) << "Cr right " << b.x0;
      EXPECT_NEAR(chromaY(crossing(column(2, cx / 2), in(top / 2 - hr, p.height / 2), top / 2 + hr)), r.minY(), 0.5) << "Cr top " << b.x0;
      EXPECT_NEAR(chromaY(crossing(column(2, cx / 2), in(bottom / 2 + hr, p.height / 2), bottom / 2 - hr)), r.maxY(), 0.5)
          << "Cr bottom " << b.x0;
    }
  }
}

// Standard-range BT.601 pictures (what SD cameras tag) and full-range ones come out in the
// composition's BT.709 standard range within one level of the exact conversion of their
// code values.
TEST(Composition, BT601AndFullRangeSourcesKeepTheirLevels) {
  TempDir dir;
  const std::string bars =
      "color=white:s=240x64:r=10:d=1,drawbox=x=40:w=40:c=yellow:t=fill,drawbox=x=80:w=40:c=cyan:t=fill,"
      "drawbox=x=120:w=40:c=lime:t=fill,drawbox=x=160:w=40:c=magenta:t=fill,drawbox=x=200:w=40:c=red:t=fill";
  struct Case {
    const char* what;
    std::vector<std::string> encode;
    double kr, kb;
    bool full;
  };
  const Case cases[] = {
      {"BT.601 standard range",
       {"-vf", "scale=out_color_matrix=bt601:out_range=tv", "-colorspace", "smpte170m", "-color_range", "tv"},
       0.299, 0.114, false},
      {"BT.709 full range",
       {"-vf", "scale=out_color_matrix=bt709:out_range=pc", "-colorspace", "bt709", "-color_range", "pc"},
       0.2126, 0.0722, true},
      {"BT.709 standard range",
       {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709", "-color_range", "tv"},
       0.2126, 0.0722, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", bars};
    args.insert(args.end(), k.encode.begin(), k.encode.end());
    args.insert(args.end(), {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", (dir / "bars.mov").string()});
    ASSERT_EQ(run("ffmpeg", args), 0);
    // The source's own code values, as stored.
    ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", (dir / "bars.mov").string(), "-vf",
                             k.full ? "scale=in_range=full:out_range=full" : "null", "-frames:v", "1", "-f", "rawvideo",
                             "-pix_fmt", "yuv444p", (dir / "bars.yuv").string()}),
              0);
    std::ifstream in(dir / "bars.yuv", std::ios::binary);
    const std::vector<uint8_t> source{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(source.size(), 240u * 64 * 3);

    const Asset asset = Asset::open(dir / "bars.mov");
    Composition c;
    c.width = 240, c.height = 64, c.duration = MediaTime::milliseconds(100);
    c.layers.push_back(fill(asset, {0, 0, 240, 64}, MediaTime::zero(), MediaTime::milliseconds(100)));
    const Picture p = firstPicture(c);
    ASSERT_EQ(p.width, 240);
    for (int bar = 0; bar < 6; ++bar) {
      const int x = bar * 40 + 20;
      const std::size_t at = 32 * 240 + x;
      const double ys = k.full ? 255 : 219, cs = k.full ? 255 : 224, y0 = k.full ? 0 : 16;
      const double yn = (source[at] - y0) / ys, pb = (source[240 * 64 + at] - 128) / cs,
                   pr = (source[2 * 240 * 64 + at] - 128) / cs;
      const double r = yn + 2 * (1 - k.kr) * pr, b = yn + 2 * (1 - k.kb) * pb;
      const double g = (yn - k.kr * r - k.kb * b) / (1 - k.kr - k.kb);
      const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      const double want[3] = {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
      EXPECT_NEAR(p.row(0, 32)[x], std::clamp(want[0], 0.0, 255.0), 1.0) << "Y of bar " << bar;
      EXPECT_NEAR(p.row(1, 16)[x / 2], std::clamp(want[1], 0.0, 255.0), 1.0) << "Cb of bar " << bar;
      EXPECT_NEAR(p.row(2, 16)[x / 2], std::clamp(want[2], 0.0, 255.0), 1.0) << "Cr of bar " << bar;
    }
    // Peak white keeps its level.
    if (!k.full) {
      EXPECT_EQ(p.row(0, 32)[20], source[32 * 240 + 20]);
    }
  }
}

// Pictures stored as RGB (PNG frames here) are converted first and placed like any other.
TEST(Composition, RgbSourcesComeOutInBT709) {
  TempDir dir;
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "color=0xFF0000:s=64x48:r=10:d=1,drawbox=x=32:w=32:c=0x0000FF:t=fill,format=rgb24", "-c:v",
                           "png", (dir / "rgb.mov").string()}),
            0);
  const Asset asset = Asset::open(dir / "rgb.mov");
  Composition c;
  c.width = 128, c.height = 96, c.duration = MediaTime::milliseconds(100);
  c.layers.push_back(fill(asset, {0, 0, 128, 96}, MediaTime::zero(), MediaTime::milliseconds(100)));
  const Picture p = firstPicture(c);
  ASSERT_EQ(p.width, 128);
  // BT.709 standard range of pure red and pure blue.
  EXPECT_NEAR(p.row(0, 48)[20], 63, 1);
  EXPECT_NEAR(p.row(1, 24)[10], 102, 1);
  EXPECT_NEAR(p.row(2, 24)[10], 240, 1);
  EXPECT_NEAR(p.row(0, 48)[108], 32, 1);
  EXPECT_NEAR(p.row(1, 24)[54], 240, 1);
  EXPECT_NEAR(p.row(2, 24)[54], 118, 1);
}

}  // namespace
}  // namespace tessel::av
