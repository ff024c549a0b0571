#include "platform/av/frame-reader.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/av/audio-reader.h"
#include "platform/av/deep-frame-reader.h"
#include "platform/av/frame-extractor.h"
#include "platform/av/test-media.h"

namespace tessel::av {
namespace {

using testing::TempDir;
using testing::run;

// A grey movie whose frame n has luma 16 + 5n, encoded losslessly, so a decoded pixel tells
// which frame it came from. `setpts` shapes the timing (variable frame rates).
void makeCountingMovie(const std::filesystem::path& path, int frames, const std::string& setpts = "N/30/TB",
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "nullsrc=size=64x48:rate=30,geq=lum='16+5*N':cb=128:cr=128,setpts=" + setpts,
                                   "-frames:v", std::to_string(frames), "-fps_mode", "passthrough",
                                   "-c:v", "libx264", "-qp", "0", "-g", "10", "-bf", "2", "-pix_fmt", "yuv420p"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path.string());
  ASSERT_EQ(run("ffmpeg", args), 0);
}

int frameNumber(const VideoFrame& f) {
  const int y = f.height / 2, x = f.width / 2;
  const double grey = f.pixels[static_cast<size_t>(y) * f.stride + x * 4 + 1];
  const double luma = grey * 219.0 / 255.0 + 16.0;
  return static_cast<int>(std::lround((luma - 16.0) / 5.0));
}

TEST(FrameReaderTest, ReadsEveryFrameInOrderAsOpaqueBgra) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 30);
  const Asset asset = Asset::open(path);
  FrameReader reader(asset, *asset.firstTrack(MediaType::video));
  VideoFrame frame;
  int n = 0;
  while (reader.read(frame)) {
    ASSERT_EQ(frame.width, 64);
    ASSERT_EQ(frame.height, 48);
    EXPECT_EQ(frame.pixels[3], 255);
    EXPECT_EQ(frameNumber(frame), n);
    EXPECT_EQ(frame.presentationTime, MediaTime(n, 30));
    ++n;
  }
  EXPECT_EQ(n, 30);
}

TEST(FrameReaderTest, RangeStartsOnTheFrameShownAtItsStartAndStopsBeforeItsEnd) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 60);
  const Asset asset = Asset::open(path);
  // 0.51 s lies inside frame 15 (0.5 to 0.533 s); the range ends at frame 30.
  FrameReader reader(asset, *asset.firstTrack(MediaType::video), {MediaTime(510, 1000), MediaTime(490, 1000)});
  VideoFrame frame;
  std::vector<int> numbers;
  while (reader.read(frame)) numbers.push_back(frameNumber(frame));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 15);
  EXPECT_EQ(numbers.back(), 29);
  EXPECT_EQ(numbers.size(), 15u);
}

// readUntil passes over frames to the last one that starts by the time asked for; a time
// before the next frame moves nothing, and the frame it decoded to learn that comes next.
TEST(FrameReaderTest, ReadUntilMovesOnToTheFrameOnDisplay) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 30);
  const Asset asset = Asset::open(path);
  FrameReader reader(asset, *asset.firstTrack(MediaType::video));
  VideoFrame frame;
  ASSERT_TRUE(reader.read(frame));
  EXPECT_EQ(frameNumber(frame), 0);
  struct Step {
    MediaTime wanted;
    bool moved;
    int shown;  // the frame `frame` holds afterwards
  };
  for (const Step& step : {Step{MediaTime(1, 60), false, 0}, Step{MediaTime(10, 30), true, 10},
                           Step{MediaTime(10, 30), false, 10}, Step{MediaTime(455, 1000), true, 13}}) {
    EXPECT_EQ(reader.readUntil(step.wanted, frame), step.moved) << step.wanted.seconds();
    EXPECT_EQ(frameNumber(frame), step.shown) << step.wanted.seconds();
    EXPECT_EQ(frame.presentationTime, MediaTime(step.shown, 30)) << step.wanted.seconds();
  }
  ASSERT_TRUE(reader.read(frame));
  EXPECT_EQ(frameNumber(frame), 14);
  EXPECT_TRUE(reader.readUntil(MediaTime(100, 1), frame));
  EXPECT_EQ(frameNumber(frame), 29);
  EXPECT_FALSE(reader.readUntil(MediaTime(100, 1), frame));
  EXPECT_FALSE(reader.read(frame));
}

// A reader asked for part of its pictures gives that part as the whole picture has it, in
// both colour roads and whether or not the picture is turned upright, and leaves the rest;
// the same with its conversion shared among threads. The scale (487 / 320) maps no source
// column exactly onto an output column.
TEST(FrameReaderTest, AVisibleWindowIsConvertedAloneAndAsInTheWholePicture) {
  TempDir dir;
  const auto plain = dir / "plain.mov", turned = dir / "turned.mov";
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30",
                           "-frames:v", "2", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", plain.string()}),
            0);
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", plain.string(), "-c", "copy",
                           "-metadata:s:v:0", "rotate=-90", turned.string()}),
            0);
  for (const auto& movie : {plain, turned}) {
    for (const bool displayP3 : {false, true}) {
      const Asset asset = Asset::open(movie);
      const Track& track = *asset.firstTrack(MediaType::video);
      FrameReaderOptions options;
      options.applyPreferredTransform = true;
      options.displayP3 = displayP3;
      // Scaled up, as a slot that crops the picture draws it.
      options.outputWidth = movie == plain ? 487 : 274;
      options.outputHeight = movie == plain ? 274 : 487;
      VideoFrame whole, part;
      FrameReader wholeReader(asset, track, {}, options);
      ASSERT_TRUE(wholeReader.read(whole));
      ASSERT_TRUE(wholeReader.read(whole));
      options.visible = PixelWindow{37, 51, 101, 77};
      options.conversionThreads = 3;
      FrameReader reader(asset, track, {}, options);
      ASSERT_TRUE(reader.read(part));
      ASSERT_TRUE(reader.read(part));  // buffers reused: still only the window is written
      ASSERT_EQ(part.width, whole.width);
      ASSERT_EQ(part.height, whole.height);
      const std::string what = movie.filename().string() + (displayP3 ? " P3" : " BT.709");
      int inside = 0, outsideWritten = 0, worst = 0;
      double sum = 0;
      for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width; ++x) {
          const std::size_t at = std::size_t(y) * std::size_t(part.stride) + std::size_t(x) * 4;
          const bool in = x >= 37 && x < 138 && y >= 51 && y < 128;
          const bool written = part.pixels[at + 3] != 0;
          if (in) {
            ++inside;
            for (int c = 0; c < 4; ++c) {
              const int d = std::abs(int(part.pixels[at + c]) - int(whole.pixels[at + c]));
              worst = std::max(worst, d);
              sum += d;
            }
          } else if (written) {
            ++outsideWritten;
          }
        }
      }
      EXPECT_EQ(inside, 101 * 77) << what;
      EXPECT_EQ(outsideWritten, 0) << what;
      // The standard road scales the whole picture and copies the part; the colour road scales
      // only the source columns the part needs, landing within a sixteenth of a pixel.
      EXPECT_LE(worst, displayP3 ? 2 : 0) << what;
      EXPECT_LE(sum / (inside * 4), displayP3 ? 0.05 : 0.0) << what;
    }
  }
}

TEST(FrameExtractorTest, FindsTheExactFrameForwardBackwardAndAcrossKeyFrames) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 40);
  const Asset asset = Asset::open(path);
  FrameExtractor extractor(asset);
  struct Case {
    MediaTime time;
    int frame;
  };
  for (const Case& c : {Case{MediaTime(0, 1), 0}, Case{MediaTime(1, 30), 1}, Case{MediaTime(999, 1000), 29},
                        Case{MediaTime(400, 1000), 12}, Case{MediaTime(401, 1000), 12}, Case{MediaTime(1299, 1000), 38},
                        Case{MediaTime(10, 1000), 0}, Case{MediaTime(1332, 1000), 39}}) {
    const VideoFrame f = extractor.frameAt(c.time);
    EXPECT_EQ(frameNumber(f), c.frame) << c.time.seconds();
    EXPECT_LE(f.presentationTime, c.time);
  }
  EXPECT_THROW(extractor.frameAt(MediaTime(1334, 1000)), MediaError);
}

TEST(FrameExtractorTest, VariableFrameRateHoldsAFrameUntilTheNextOneStarts) {
  TempDir dir;
  const auto path = dir / "vfr.mov";
  // Frames 0-9 every 1/30 s, then a half-second pause, then frames 10-19.
  makeCountingMovie(path, 20, "'N/30/TB+if(gte(N,10),0.5/TB,0)'", {"-video_track_timescale", "600"});
  const Asset asset = Asset::open(path);
  FrameExtractor extractor(asset);
  EXPECT_EQ(frameNumber(extractor.frameAt(MediaTime(310, 1000))), 9);
  EXPECT_EQ(frameNumber(extractor.frameAt(MediaTime(700, 1000))), 9);
  EXPECT_EQ(frameNumber(extractor.frameAt(MediaTime(840, 1000))), 10);
  EXPECT_EQ(frameNumber(extractor.frameAt(MediaTime(100, 1000))), 3);
}

TEST(FrameExtractorTest, ACheckpointThatThrowsEndsALongDecodeForward) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 46, "N/30/TB", {"-g", "60"});  // one key frame: a late time decodes everything
  const Asset asset = Asset::open(path);
  FrameExtractor extractor(asset);
  struct Stop {};
  int calls = 0;
  extractor.setCheckpoint([&] {
    if (++calls == 5) throw Stop{};
  });
  EXPECT_THROW(extractor.frameAt(MediaTime(40, 30)), Stop);
  EXPECT_EQ(calls, 5);
  // Without a stop the same extractor still finds the frame.
  extractor.setCheckpoint({});
  EXPECT_EQ(frameNumber(extractor.frameAt(MediaTime(40, 30))), 40);
}

// Reads until the reader gives no more; the count of pictures.
template <typename Reader, typename Frame>
int readAll(Reader& reader) {
  Frame frame;
  int count = 0;
  while (reader.read(frame)) ++count;
  EXPECT_FALSE(reader.read(frame));
  return count;
}

TEST(FrameReaderTest, ACancelledReaderStopsBeforeItsNextPictureInBothDepths) {
  TempDir dir;
  const auto path = dir / "count.mov";
  makeCountingMovie(path, 20);
  const Asset asset = Asset::open(path);
  const Track& track = *asset.firstTrack(MediaType::video);
  for (bool deep : {false, true}) {
    // Cancelled from inside the decode of the third picture, as another thread would while
    // the reader waits: that read and every later one give no picture.
    FrameReaderOptions options;
    std::stop_source stop;
    options.stop = stop.get_token();
    int decodes = 0;
    options.beforeDecode = [&decodes, stop]() mutable {
      if (++decodes == 3) stop.request_stop();
    };
    int read = 0;
    if (deep) {
      DeepFrameReader reader(asset, track, {}, options);
      read = readAll<DeepFrameReader, DeepFrame>(reader);
    } else {
      FrameReader reader(asset, track, {}, options);
      read = readAll<FrameReader, VideoFrame>(reader);
    }
    EXPECT_GE(read, 1) << deep;
    EXPECT_LT(read, 3) << deep;
  }
  // The same while readUntil passes over frames toward a late time: it gives the last frame
  // decoded before the stop, and nothing after it.
  FrameReaderOptions options;
  std::stop_source stop;
  options.stop = stop.get_token();
  int decodes = 0;
  options.beforeDecode = [&decodes, stop]() mutable {
    if (++decodes == 3) stop.request_stop();
  };
  FrameReader reader(asset, track, {}, options);
  VideoFrame frame;
  ASSERT_TRUE(reader.read(frame));
  EXPECT_TRUE(reader.readUntil(MediaTime(19, 30), frame));
  EXPECT_EQ(frameNumber(frame), 1);
  EXPECT_FALSE(reader.readUntil(MediaTime(19, 30), frame));
  EXPECT_FALSE(reader.read(frame));
  EXPECT_EQ(decodes, 3);
}

TEST(FrameReaderTest, TurnsPortraitPhoneMoviesUprightAndScales) {
  TempDir dir;
  const auto plain = dir / "plain.mov";
  const auto rotated = dir / "rotated.mov";
  // Red in the top-left quarter of the stored picture, blue elsewhere.
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "color=blue:size=320x180:rate=30,drawbox=x=0:y=0:w=160:h=90:color=red:t=fill",
                           "-frames:v", "3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", plain.string()}),
            0);
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", plain.string(), "-c", "copy",
                           "-metadata:s:v:0", "rotate=-90", rotated.string()}),
            0);
  const Asset asset = Asset::open(rotated);
  const Track& track = *asset.firstTrack(MediaType::video);

  auto isRed = [](const VideoFrame& f, int x, int y) {
    const uint8_t* p = &f.pixels[static_cast<size_t>(y) * f.stride + x * 4];
    return p[2] > 200 && p[0] < 60;
  };

  VideoFrame frame;
  FrameReader stored(asset, track);
  ASSERT_TRUE(stored.read(frame));
  EXPECT_EQ(frame.width, 320);
  EXPECT_TRUE(isRed(frame, 10, 10));

  // Turned a quarter clockwise: the stored top-left lands top-right.
  FrameReader upright(asset, track, {}, {.applyPreferredTransform = true});
  ASSERT_TRUE(upright.read(frame));
  EXPECT_EQ(frame.width, 180);
  EXPECT_EQ(frame.height, 320);
  EXPECT_TRUE(isRed(frame, 170, 10));
  EXPECT_FALSE(isRed(frame, 10, 10));
  EXPECT_FALSE(isRed(frame, 170, 300));

  FrameReader half(asset, track, {}, {.applyPreferredTransform = true, .outputWidth = 90, .outputHeight = 160});
  ASSERT_TRUE(half.read(frame));
  EXPECT_EQ(frame.width, 90);
  EXPECT_EQ(frame.height, 160);
  EXPECT_TRUE(isRed(frame, 85, 5));
}

TEST(FrameReaderTest, DecodesHevcAndProRes) {
  TempDir dir;
  for (const auto& [file, codec] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"hevc.mov", {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"}},
           {"prores.mov", {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}}}) {
    std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=128x72:rate=30", "-frames:v", "10"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((dir / file).string());
    ASSERT_EQ(run("ffmpeg", args), 0);
    const Asset asset = Asset::open(dir / file);
    FrameReader reader(asset, *asset.firstTrack(MediaType::video));
    VideoFrame frame;
    int n = 0;
    while (reader.read(frame)) ++n;
    EXPECT_EQ(n, 10) << file;
  }
}

TEST(FrameReaderTest, RefusesPicturesBeyondTheSizeLimitBeforeDecoding) {
  TempDir dir;
  const auto path = dir / "wide.mov";
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=black:size=16400x16:rate=1",
                           "-frames:v", "1", "-c:v", "rawvideo", "-pix_fmt", "gray", path.string()}),
            0);
  const Asset asset = Asset::open(path);
  try {
    FrameReader reader(asset, *asset.firstTrack(MediaType::video));
    ADD_FAILURE() << "opened";
  } catch (const MediaError& e) {
    EXPECT_EQ(e.kind(), MediaError::Kind::tooLarge) << e.what();
  }
}

// A file cut off inside its picture data (a copy that stopped short) hands out the frames
// before the cut, in order, then fails as truncated instead of ending as if the movie were
// over; a reader whose range ends before the cut never meets it. A file cut only after its
// last sample (a trailing box cut away) is whole. Neither hangs.
TEST(FrameReaderTest, AFileCutInsideItsSamplesFailsAfterTheFramesBeforeTheCut) {
  TempDir dir;
  const auto full = dir / "full.mov";
  // 40 frames (the count stays within video range); the index first, so a cut keeps it.
  makeCountingMovie(full, 40, "N/30/TB", {"-movflags", "+faststart"});
  const std::string bytes = testing::readText(full);
  testing::writeText(dir / "cut.mov", bytes.substr(0, bytes.size() * 3 / 4));
  std::string trailing = bytes;
  trailing += std::string("\0\0\x04\0free", 8) + std::string(1024 - 8, '\0');
  trailing.resize(trailing.size() - 512);
  testing::writeText(dir / "trailing-cut.mov", trailing);

  for (const auto& [name, whole] : {std::pair{"cut.mov", false}, {"trailing-cut.mov", true}}) {
    SCOPED_TRACE(name);
    const Asset asset = Asset::open(dir / name);
    const Track& track = *asset.firstTrack(MediaType::video);
    FrameReader reader(asset, track);
    VideoFrame frame;
    int n = 0;
    bool cut = false;
    try {
      while (reader.read(frame)) EXPECT_EQ(frameNumber(frame), n++);
    } catch (const MediaError& e) {
      EXPECT_EQ(e.kind(), MediaError::Kind::truncated) << e.what();
      EXPECT_EQ(e.context(), name);
      cut = true;
    }
    EXPECT_EQ(cut, !whole);
    if (whole) {
      EXPECT_EQ(n, 40);
      continue;
    }
    EXPECT_GE(n, 4);
    EXPECT_LT(n, 40);
    // The first half of what survived lies well before the cut.
    FrameReader early(asset, track, TimeRange{MediaTime::zero(), MediaTime(n / 2, 30)});
    int m = 0;
    EXPECT_NO_THROW(while (early.read(frame)) ++m);
    EXPECT_EQ(m, n / 2);
  }
}

// Widths and heights that are odd or not multiples of 16, upright and turned, through both
// readers: every frame comes out whole, at its size, with its colour.
TEST(FrameReaderTest, PicturesOfOddSizesConvertWhole) {
  struct Size {
    int width, height, rotate;
    const char* pixels;
  };
  const Size sizes[] = {
      {641, 361, 0, "yuv444p"}, {1084, 26, 0, "yuv420p"}, {362, 202, -90, "yuv420p"}, {333, 1001, 90, "yuv444p"}};
  TempDir dir;
  for (const Size& s : sizes) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    SCOPED_TRACE(size);
    const auto path = dir / (size + ".mov");
    // Filter sources make even sizes only: an odd one is cut from a larger picture.
    const std::string even = std::to_string(s.width + 1) + "x" + std::to_string(s.height + 1);
    std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=0x2060C0:s=" + even + ":r=10:d=0.3,format=" + std::string(s.pixels) +
                                         ",crop=" + std::to_string(s.width) + ":" + std::to_string(s.height) + ":0:0",
                                     "-c:v", "libx264"};
    args.push_back(s.rotate ? path.string() + ".plain.mov" : path.string());
    ASSERT_EQ(run("ffmpeg", args), 0);
    if (s.rotate) {
      ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", path.string() + ".plain.mov", "-c", "copy",
                               "-metadata:s:v:0", "rotate=" + std::to_string(s.rotate), path.string()}),
                0);
    }
    const Asset asset = Asset::open(path);
    const Track& track = *asset.firstTrack(MediaType::video);
    const int w = s.rotate ? s.height : s.width, h = s.rotate ? s.width : s.height;

    FrameReader reader(asset, track, {}, {.applyPreferredTransform = true});
    VideoFrame frame;
    int frames = 0;
    while (reader.read(frame)) {
      ++frames;
      ASSERT_EQ(frame.width, w);
      ASSERT_EQ(frame.height, h);
      ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(w) * h * 4);
      for (auto [x, y] : {std::pair{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}}) {
        const uint8_t* p = &frame.pixels[static_cast<size_t>(y) * frame.stride + x * 4];
        // Loose: untagged pictures of 720 rows or more are read as BT.709.
        EXPECT_NEAR(p[0], 0xC0, 10);
        EXPECT_NEAR(p[1], 0x60, 10);
        EXPECT_NEAR(p[2], 0x20, 10);
      }
    }
    EXPECT_EQ(frames, 3);

    DeepFrameReader deep(asset, track, {}, {.applyPreferredTransform = true});
    DeepFrame d;
    ASSERT_TRUE(deep.read(d));
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.rgba.size(), static_cast<size_t>(w) * h * 4);
    const uint16_t* last = &d.rgba[(static_cast<size_t>(h) * w - 1) * 4];
    EXPECT_NEAR(last[0] >> 8, 0x20, 10);
    EXPECT_NEAR(last[2] >> 8, 0xC0, 10);
  }
}

TEST(AudioReaderTest, ResamplesToInterleavedPcmTrimmedToTheSample) {
  TempDir dir;
  const auto path = dir / "tone.mp4";
  ASSERT_EQ(run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                           "-f", "lavfi", "-i", "color=black:size=64x64:rate=30", "-t", "2", "-c:a", "aac",
                           "-c:v", "libx264", path.string()}),
            0);
  const Asset asset = Asset::open(path);
  const Track& audio = *asset.firstTrack(MediaType::audio);

  AudioReader whole(asset, audio, {}, {.sampleRate = 44100, .channelCount = 2});
  AudioBuffer buffer;
  int64_t total = 0;
  int peak = 0;
  while (whole.read(buffer)) {
    ASSERT_EQ(buffer.samples.size(), static_cast<size_t>(buffer.frameCount) * 2);
    total += buffer.frameCount;
    for (int16_t s : buffer.samples) peak = std::max(peak, std::abs(int(s)));
  }
  EXPECT_NEAR(total, 88200, 1100);
  EXPECT_GT(peak, 1000);

  AudioReader part(asset, audio, {MediaTime(500, 1000), MediaTime(250, 1000)}, {.sampleRate = 22050, .channelCount = 1});
  total = 0;
  bool first = true;
  while (part.read(buffer)) {
    if (first) {
      EXPECT_EQ(buffer.presentationTime, MediaTime(11025, 22050));
    }
    first = false;
    total += buffer.frameCount;
  }
  EXPECT_EQ(total, 5513);  // 0.5 s to 0.75 s at 22050 Hz, rounded ends
}

}  // namespace
}  // namespace tessel::av
