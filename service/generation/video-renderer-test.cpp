/*
 * Checks the collage renderer in two ways. The pure calculations (bit rate, progress, placement)
 * are compared with numbers worked out by hand, while the other tests have ffmpeg write small
 * source clips into a temporary folder, build a project around them, render it and read the result
 * back. That reading uses ffprobe, the QuickTime parser and the audio reader, so what is judged is
 * the finished file rather than the renderer's own account of it. Each test has its own sources
 * and output, and those that render start their own job, whose token the render polls.
 */
#include "service/generation/video-renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/av/asset.h"
#include "platform/av/audio-reader.h"
#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "platform/image/image.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"
#include "platform/quicktime/test-header-times.h"
#include "service/generation/cover-stills.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/generation/render-stages.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
namespace av = tessel::av;
namespace qt = tessel::quicktime;
using av::testing::run;
using av::testing::TempDir;

using Job = testing::RunningJob;

// Writes an H.264 test clip from a lavfi graph, with a 500 Hz tone if `sound` is set. The ASSERT
// needs a void function and returns only from this helper: a failed ffmpeg run is recorded, but
// the calling test goes on without its clip.
void makeClip(const fs::path& path, const std::string& graph, bool sound = false) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", graph};
  // The tone is a second input, so it must be added before the output options. It lasts 3 s;
  // -shortest ends the file with the shorter input, so a 2 s picture graph gives a clip of about 2
  // s.
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=3", "-shortest", "-c:a", "aac"});
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()});
  ASSERT_EQ(run("ffmpeg", args), 0) << graph;
}

// The source duration is set to 3000 whatever the file's real length. That does no harm to the
// renders here, because the renderer measures the opened track itself.
RenderProject::Clip clip(const fs::path& path, const std::string& slot, bool audio = false, int64_t start = 0) {
  RenderProject::Clip c;
  c.id = "clip-" + slot;
  c.sourcePath = path.string();
  c.sourceDurationMs = 3000;
  c.startTimeMs = start;
  c.targetSlotId = slot;
  c.audioEnabled = audio;
  return c;
}

// The canvas runs at 30 frames a second, so 1500 ms makes 45 frames. The cover time of 500 ms is
// where the metadata test later looks for the still-image marker.
RenderProject project(std::string templateId, int64_t w, int64_t h, int64_t durationMs) {
  RenderProject p;
  p.id = "job";
  p.templateId = std::move(templateId);
  p.canvas = {w, h, 30, durationMs};
  p.coverTimeMs = 500;
  return p;
}

// Returns ffprobe's key=value lines for the streams and the container. The paths go in as $0 and
// $1, so the shell does not split or interpret them. EXPECT is used because ASSERT cannot stand in
// a function that returns a value.
std::string probe(const fs::path& movie, const fs::path& scratch) {
  const fs::path out = scratch / "probe.txt";
  EXPECT_EQ(run("sh", {"-c",
                       "ffprobe -v error -show_entries stream=codec_type,codec_name,profile,width,height,r_frame_rate,"
                       "sample_rate,channels:format=duration -of default=nw=1 \"$0\" > \"$1\"",
                       movie.string(), out.string()}),
            0);
  std::ifstream in(out);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VideoRenderer, AdaptiveBitRate) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {1920, 1080, 12'000'000}, {1080, 1920, 12'000'000}, {1080, 1440, 9'000'000}, {720, 1280, 5'333'333},
      {640, 360, 4'000'000},    {1440, 1920, 16'000'000}, {2160, 3840, 48'000'000},
  };
  // The rate is 12,000,000 × pixels / 2,073,600, truncated and then clamped. 720×1280 has 921,600
  // pixels and gives 5,333,333; 640×360 would give 1,333,333 and is raised to 4,000,000; 2160×3840
  // lands exactly on the upper limit of 48,000,000.
  for (auto [w, h, rate] : cases) EXPECT_EQ(VideoRenderer::adaptiveBitRate(w, h), rate) << w << "x" << h;
}

TEST(VideoRenderer, FrameProgress) {
  // The renderer's share placed in the whole run, as the page receives it.
  const auto frame = [](double seconds, int64_t durationMs) {
    return RenderStages::rendering.at(VideoRenderer::frameProgress(seconds, durationMs));
  };
  // The rendering stage maps a fraction f to 0.25 + 0.4 × f. The first frame's share is 0, held up
  // to 0.02, which gives 0.258; halfway gives 0.45.
  EXPECT_DOUBLE_EQ(frame(0, 3000), 0.258);
  EXPECT_DOUBLE_EQ(frame(1.5, 3000), 0.45);
  // 2.76 s of 3 s is exactly the cap of 0.92; 2.9 s would be 0.967 and is held there, leaving the
  // rest for finishing the movie.
  EXPECT_DOUBLE_EQ(frame(2.76, 3000), 0.25 + 0.4 * 0.92);
  EXPECT_DOUBLE_EQ(frame(2.9, 3000), 0.25 + 0.4 * 0.92);
  EXPECT_DOUBLE_EQ(frame(0.01, 1000), 0.258);
  EXPECT_DOUBLE_EQ(frame(1, 0), 0.25 + 0.4 * 0.92);  // infinite t
  EXPECT_DOUBLE_EQ(frame(0, 0), 0.258);             // not a number
}

TEST(VideoRenderer, PlacementFillsTheSlotAndCutsOnlyTowardNeighbours) {
  const auto identity = av::AffineTransform::identity();
  const tessel::av::Rect top{0, 0, 1080, 960};
  // A 1920×1080 source in "top" of "stack-2" on 1080×1920, centred, scale 1.
  auto p = VideoRenderer::placeClip(top, {1920, 1080}, identity, {0.5, 0.5, 1}, true, 1080, 1920);
  // Filling 1080×960 takes the larger of 1080/1920 and 960/1080, which is 8/9. The picture is then
  // 1706.67 wide, 626.67 too much, and a centre of 0.5 puts half of that, 313.33, to the left of
  // the slot.
  EXPECT_NEAR(p.transform.a, 8.0 / 9, 1e-12);
  EXPECT_NEAR(p.transform.tx, -313.333333, 1e-5);
  EXPECT_NEAR(p.transform.ty, 0, 1e-9);
  ASSERT_TRUE(p.crop);
  EXPECT_NEAR(p.crop->x, 0, 1e-9);
  EXPECT_NEAR(p.crop->y, 0, 1e-9);
  // The slot touches the left, top and right canvas borders, so nothing is cut there, even the
  // parts outside the canvas. The inner edge at 960 + 2 maps back to 962 × 9/8 = 1082.25, which is
  // limited to the picture's 1080.
  EXPECT_NEAR(p.crop->width, 1920, 1e-9);
  EXPECT_NEAR(p.crop->height, 1080, 1e-9);
  // Scale 2: shift (−1166.67, −480); the crop ends 2 px below the slot's inner edge.
  p = VideoRenderer::placeClip(top, {1920, 1080}, identity, {0.5, 0.5, 2}, true, 1080, 1920);
  EXPECT_NEAR(p.transform.a, 16.0 / 9, 1e-12);
  EXPECT_NEAR(p.transform.tx, -1166.666667, 1e-5);
  EXPECT_NEAR(p.transform.ty, -480, 1e-9);
  // The cut at canvas y 962 maps back through the shift and scale: (962 + 480) / (16/9) = 811.125
  // source pixels.
  EXPECT_NEAR(p.crop->height, 811.125, 1e-9);
  EXPECT_NEAR(p.crop->width, 1920, 1e-9);
  // Beyond 3 the zoom is held at 3.
  const auto three = VideoRenderer::placeClip(top, {1920, 1080}, identity, {0.5, 0.5, 3}, true, 1080, 1920);
  // Exact equality is meant: the zoom must be limited before any other arithmetic. Used as it
  // stands, 1e308 would overflow the scaled width to infinity and spoil the shifts.
  for (const double beyond : {3.5, 1e308}) {
    const auto held = VideoRenderer::placeClip(top, {1920, 1080}, identity, {0.5, 0.5, beyond}, true, 1080, 1920);
    EXPECT_EQ(held.transform.a, three.transform.a) << beyond;
    EXPECT_EQ(held.transform.tx, three.transform.tx) << beyond;
    EXPECT_EQ(held.transform.ty, three.transform.ty) << beyond;
  }
  // Scale below 1 and centres outside 0…1 behave as their limits; "single" has no crop.
  auto clamped = VideoRenderer::placeClip(top, {1920, 1080}, identity, {-0.2, 1.7, 0.5}, false, 1080, 1920);
  EXPECT_NEAR(clamped.transform.a, 8.0 / 9, 1e-12);
  // A centre of -0.2 counts as 0, so the picture's left edge sits on the slot's. The vertical
  // centre has no effect here, because at this scale the height fits exactly.
  EXPECT_NEAR(clamped.transform.tx, 0, 1e-9);
  EXPECT_FALSE(clamped.crop);
  // A quarter-turned 1920×1080 source is measured by its display box (1080×1920).
  const av::AffineTransform quarter{0, 1, -1, 0, 1080, 0};
  auto turned = VideoRenderer::placeClip({0, 0, 1080, 960}, {1920, 1080}, quarter, {0.5, 0.5, 1}, true, 1080, 1920);
  const av::Rect box = turned.transform.apply(av::Rect{0, 0, 1920, 1080});
  EXPECT_NEAR(box.width, 1080, 1e-6);
  EXPECT_NEAR(box.height, 1920, 1e-6);
  EXPECT_NEAR(box.y, -480, 1e-6);
}

TEST(VideoRenderer, WritesALivePhotoMovieOfTheLiveDuration) {
  TempDir dir;
  // The sources differ in size, shape and frame rate, so the output's 180×320 at 30 frames a
  // second must come from the canvas. Two clips have their sound on, which takes the render
  // through the mix of several voices.
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=3", true);
  makeClip(dir / "b.mov", "color=blue:s=240x320:r=24:d=3");
  makeClip(dir / "c.mov", "color=red:s=320x180:r=30:d=3", true);
  RenderProject p = project("stack-3", 180, 320, 1500);
  p.clips = {clip(dir / "a.mov", "top", true), clip(dir / "b.mov", "middle"), clip(dir / "c.mov", "bottom", true)};
  Job job;
  std::vector<double> fractions;
  // The span must open before the render and close right after it, because the header times
  // checked at the end have to fall inside it.
  auto span = qt::testing::WallClockSpan::startingNow();
  VideoRenderer::render(p, dir / "paired.mov", "0A1B2C3D-0000-4000-8000-00000000ABCD", job.token(),
                        [&](double f) { fractions.push_back(RenderStages::rendering.at(f)); });
  span.end();

  ASSERT_EQ(fractions.size(), 46u);  // 45 frames, then the finished movie
  EXPECT_DOUBLE_EQ(fractions.front(), 0.258);
  EXPECT_DOUBLE_EQ(fractions.back(), 0.65);
  // Equal neighbours are allowed: frames 42 to 44 all lie beyond 0.92 of the 1.5 s and report the
  // same value.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

  const std::string info = probe(dir / "paired.mov", dir.path());
  // ffprobe prints fields in its own order, not in the order they were asked for, so this text has
  // to follow that order.
  EXPECT_NE(info.find("codec_name=h264\nprofile=High\ncodec_type=video\nwidth=180\nheight=320"), std::string::npos) << info;
  EXPECT_NE(info.find("r_frame_rate=30/1"), std::string::npos) << info;
  EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=44100\nchannels=2"), std::string::npos) << info;
  // Only the container's duration was requested, so the first match is the movie's; the 9 skips
  // "duration=" itself. One frame of difference is tolerated.
  const auto at = info.find("duration=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(info.substr(at + 9)), 1.5, 1.0 / 30 + 1e-6);

  const auto source = qt::ByteSource::openFile(dir / "paired.mov");
  const qt::Movie movie = qt::readMovie(source);
  EXPECT_EQ(qt::readContentIdentifier(source, movie), "0A1B2C3D-0000-4000-8000-00000000ABCD");
  // Exactly one movie metadata item, and no user-data items (such as the muxer's encoder tag) beside it.
  const auto items = qt::readMovieMetadata(source, movie);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].identifier(), std::string("mdta/") + qt::kContentIdentifierKey);
  EXPECT_FALSE(qt::findFirst(source, movie.moov, "udta")) << "moov/udta present";
  const fs::path tags = dir / "tags.txt";
  // Reads the tags with ffprobe too, so the identifier is confirmed by a reader independent of the
  // QuickTime parser used above.
  ASSERT_EQ(run("sh", {"-c", "ffprobe -v error -show_entries format_tags -of default=nw=1 \"$0\" > \"$1\"",
                       (dir / "paired.mov").string(), tags.string()}),
            0);
  std::ifstream tagsIn(tags);
  std::string tagText(std::istreambuf_iterator<char>(tagsIn), {});
  EXPECT_NE(tagText.find("TAG:com.apple.quicktime.content.identifier=0A1B2C3D-0000-4000-8000-00000000ABCD"),
            std::string::npos) << tagText;
  EXPECT_EQ(tagText.find("encoder"), std::string::npos) << tagText;
  const auto metaTracks = movie.tracksOf(qt::FourCC("meta"));
  ASSERT_EQ(metaTracks.size(), 1u);
  const auto groups = qt::readTimedMetadata(source, movie, *metaTracks[0]);
  ASSERT_EQ(groups.size(), 1u);
  // The marker starts at the project's cover time of 500 ms and lasts one frame at 30 a second.
  EXPECT_NEAR(groups[0].start, 0.5, 1e-3);
  EXPECT_NEAR(groups[0].duration, 1.0 / 30, 1e-3);
  const qt::TimedMetadataItem* item = qt::findItem(groups[0], qt::kStillImageTimeIdentifier);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->dataType, qt::kInt8DataType);
  EXPECT_EQ(item->value, qt::Bytes{0});

  // Dated when it was written (not 1904), the metadata track included, and still with the
  // one metadata item above.
  qt::testing::expectHeaderTimesWithin(dir / "paired.mov", span);
}

TEST(VideoRenderer, TheCoverFromTheRendersPicturesIsTheCoverOfItsOwnDecode) {
  // Each clip's cover moment is handed over as the render decodes it (a turned source and a
  // late start included); a clip with a chosen photo hands nothing. The cover made from them
  // is byte for byte the one made by decoding the sources again.
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=3");
  av::testing::makeMovie(dir / "b.mov", {.width = 320, .height = 180, .seconds = 3, .rotate = -90});
  makeClip(dir / "c.mov", "testsrc2=s=320x180:r=30:d=3");
  tessel::image::writeJpeg(dir / "photo.jpg", tessel::image::Bitmap::make(16, 16, tessel::image::PixelFormat::bgra), {});
  RenderProject p = project("stack-3", 180, 320, 1500);
  // The three clips cover different paths: the first starts 400 ms into its source, the second is
  // stored turned, and the third has a cover photo, for which the renderer sets no still moment.
  p.clips = {clip(dir / "a.mov", "top", false, 400), clip(dir / "b.mov", "middle"), clip(dir / "c.mov", "bottom")};
  p.clips[0].coverTimeMs = 733;
  p.clips[1].coverTimeMs = 1499;
  p.clips[2].coverPhotoPath = (dir / "photo.jpg").string();
  Job job;
  CoverStills stills(3);
  // The render closes the stills itself once its reader is gone. The pictures must still be there
  // to take after the second close below.
  VideoRenderer::render(p, dir / "paired.mov", "ID", job.token(), [](double) {}, &stills);
  stills.close();
  std::optional<av::HeldFrame> handed[3];
  for (std::size_t i = 0; i < 3; ++i) handed[i] = stills.take(i, {});
  EXPECT_TRUE(handed[0] && handed[1]);
  EXPECT_FALSE(handed[2]);
  for (std::size_t i = 0; i < 2; ++i) {
    // The EXPECT above does not stop the test, so an absent picture must be skipped here:
    // dereferencing an empty optional is undefined. Pictures that were taken are offered again
    // under their own clip's index before the cover is written.
    if (handed[i]) stills.put(i, *handed[i]);
  }

  LivePhotoPipeline::writeCover(p, dir / "from-render.jpg", "ID", {}, &stills);
  // Without stills the cover decodes the sources itself. Both calls pass the same identifier,
  // since a difference there could alter the bytes.
  LivePhotoPipeline::writeCover(p, dir / "own-decode.jpg", "ID");
  const auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Two unreadable files would both come back as empty strings and compare equal, so this check
  // gives the next one its meaning.
  EXPECT_FALSE(bytes(dir / "own-decode.jpg").empty());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole JPEGs into the log.
  EXPECT_TRUE(bytes(dir / "from-render.jpg") == bytes(dir / "own-decode.jpg"));
}

TEST(VideoRenderer, ASilentProjectHasNoAudioTrack) {
  TempDir dir;
  // The source must have sound: what leaves the track out is the clip's switched-off audio, not a
  // silent file.
  makeClip(dir / "a.mov", "color=green:s=320x240:r=30:d=2", true);
  RenderProject p = project("single", 240, 320, 1000);
  p.clips = {clip(dir / "a.mov", "full", false)};
  Job job;
  VideoRenderer::render(p, dir / "paired.mov", "ID", job.token(), [](double) {});
  const std::string info = probe(dir / "paired.mov", dir.path());
  EXPECT_EQ(info.find("codec_type=audio"), std::string::npos) << info;
}

TEST(VideoRenderer, MonoAndStereoSourcesKeepTheirLevel) {
  // A 500 Hz tone at 1/8 of full scale is -21.1 dBFS (RMS); the collage's two channels each
  // carry it at that level, whether the source had one channel or two.
  TempDir dir;
  const double expected = 20 * std::log10(1.0 / 8 / std::sqrt(2.0));
  const std::string tone = "0.125*sin(2*PI*500*t)";
  for (const std::string channels : {"1", "2"}) {
    const fs::path source = dir / ("tone-" + channels + ".mov");
    // aevalsrc takes one expression per channel, separated by "|", so the stereo source carries
    // the same tone twice. PCM in the source file avoids a lossy step before the render.
    const std::string graph = "aevalsrc=" + (channels == "1" ? tone : tone + "|" + tone) + ":s=48000:d=2";
    ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "color=gray:s=320x240:r=30:d=2", "-f", "lavfi", "-i", graph, "-c:a", "pcm_s16le",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", source.string()}),
              0);
    RenderProject p = project("single", 240, 320, 1500);
    // A single voice is mixed at volume 1. A second one would lower both to 0.58, about 4.7 dB
    // less, far outside the tolerance below.
    p.clips = {clip(source, "full", true)};
    Job job;
    const fs::path output = dir / ("paired-" + channels + ".mov");
    VideoRenderer::render(p, output, "ID", job.token(), [](double) {});

    const av::Asset movie = av::Asset::open(output);
    const av::Track* sound = movie.firstTrack(av::MediaType::audio);
    ASSERT_NE(sound, nullptr);
    // Measures from 200 ms for 1100 ms, away from both ends of the 1500 ms movie. At 44100 Hz that
    // is about 48,510 frames, so the check for more than 40,000 catches a reading that stops
    // early.
    av::AudioReader reader(movie, *sound, {av::MediaTime::milliseconds(200), av::MediaTime::milliseconds(1100)},
                           {.sampleRate = 44100, .channelCount = 2});
    double sum[2] = {0, 0};
    int64_t frames = 0;
    av::AudioBuffer buffer;
    while (reader.read(buffer)) {
      for (int i = 0; i < buffer.frameCount; ++i) {
        for (int ch = 0; ch < 2; ++ch) sum[ch] += std::pow(buffer.samples[static_cast<size_t>(i) * 2 + ch] / 32768.0, 2);
      }
      frames += buffer.frameCount;
    }
    ASSERT_GT(frames, 40000);
    for (int ch = 0; ch < 2; ++ch) {
      // The sum holds squares, so 10 × log10 of their mean equals 20 × log10 of the RMS value used
      // for the expected level.
      const double level = 10 * std::log10(sum[ch] / double(frames));
      EXPECT_NEAR(level, expected, 0.3) << channels << " source channel(s), output channel " << ch;
    }
  }
}

TEST(VideoRenderer, ClipFailures) {
  TempDir dir;
  makeClip(dir / "a.mov", "color=green:s=320x240:r=30:d=2");
  struct Case {
    std::string templateId, slot;
    int64_t start;
    ServiceError error;
  } cases[] = {
      {"single", "full", 1001, {"VIDEO_TOO_SHORT", "所选片段不足 1 秒", "请向前移动片段起点或替换对应素材"}},
      {"single", "full", 5000, {"VIDEO_TOO_SHORT", "所选片段不足 1 秒", "请向前移动片段起点或替换对应素材"}},
      {"single", "top", 0, {"INVALID_PROJECT", "模板与素材位置不匹配", "请重新选择模板"}},
  };
  // The source lasts 2000 ms. A start at 1001 leaves 999, one too few; a start at 5000 lies past
  // the end and counts as 0 left. The last case starts at 0 and so passes the length check,
  // failing on its slot instead.
  for (const Case& c : cases) {
    RenderProject p = project(c.templateId, 240, 320, 1500);
    p.clips = {clip(dir / "a.mov", c.slot, false, c.start)};
    Job job;
    try {
      VideoRenderer::render(p, dir / "out.mov", "ID", job.token(), [](double) {});
      // Without this, a render that throws nothing would let the case pass unnoticed.
      ADD_FAILURE() << "rendered " << c.slot << " from " << c.start;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e, c.error);
    }
  }
  // Exactly one second after the start is enough.
  RenderProject p = project("single", 240, 320, 1500);
  p.clips = {clip(dir / "a.mov", "full", false, 1000)};
  Job job;
  EXPECT_NO_THROW(VideoRenderer::render(p, dir / "out.mov", "ID", job.token(), [](double) {}));
  // No clips at all.
  p.clips.clear();
  // With no clips the composition is refused before any output is touched, so the movie from the
  // previous render stays where it is.
  try {
    VideoRenderer::render(p, dir / "out.mov", "ID", job.token(), [](double) {});
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e, ServiceError("INVALID_PROJECT", "项目中没有可用视频", "请先添加视频"));
  }
}

TEST(VideoRenderer, ACancelEndsTheRenderBetweenFrames) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=3");
  RenderProject p = project("single", 240, 320, 2500);
  p.clips = {clip(dir / "a.mov", "full")};
  Job job;
  int frames = 0;
  try {
    VideoRenderer::render(p, dir / "out.mov", "ID", job.token(), [&](double) {
      // The callback runs on the rendering thread after each frame, and the loop checks the token
      // before reading the next. Cancelling in the tenth call therefore allows no eleventh,
      // although 2500 ms would make 75 frames.
      if (++frames == 10) job.registry.cancel("job");
    });
    ADD_FAILURE() << "not cancelled";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e, ServiceError::taskCancelled());
  }
  EXPECT_EQ(frames, 10);
}

}  // namespace
}  // namespace kestrel
