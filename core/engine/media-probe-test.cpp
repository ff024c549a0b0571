// Media inspection on files made at test time: what it reports and what it refuses.
#include <gtest/gtest.h>

#include "core/engine/engine-test-support.h"
#include "core/engine/media-probe.h"
#include "core/model/core-error.h"
#include "platform/av/media-error.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"

namespace tessel::core::enginetest {
namespace {

using namespace TesselMediaEngine;

// The tests look at size, length, codec and sound, not at picture quality, so the quickest preset
// will do.
const std::vector<std::string> kFast = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"};

// Turns the outcome of a call into text to compare: a core error gives its user-facing message, a
// media-layer error one fixed phrase. Any other exception escapes and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const TesselCoreError& e) {
    return e.localizedDescription();
  } catch (const av::MediaError&) {
    return "media error";
  }
  return "accepted";
}

class Inspection : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files of the same name in different tests do
  // not meet.
  TempDir dir;
};

TEST_F(Inspection, MoviesReportDisplayedSizeCodecAndSound) {
  // The upper-case extension also checks that the type test ignores case.
  makeMovie(dir / "clip.MOV", MovieSpec{.seconds = 1.5, .videoOptions = kFast, .audio = true});
  makeMovie(dir / "turned.mp4", MovieSpec{.seconds = 1.2, .videoOptions = kFast, .rotate = 90});
  const MediaInfo clip = inspect(dir / "clip.MOV");
  // Compares the whole record; the last field is empty because only a Live Photo source is given a
  // native cover time.
  EXPECT_EQ(clip, (MediaInfo{1500, 320, 240, "avc1", true, std::nullopt}));
  const MediaInfo turned = inspect(dir / "turned.mp4");
  // The stored picture is 320 by 240; the quarter turn swaps the sides.
  EXPECT_EQ(turned.width, 240);
  EXPECT_EQ(turned.height, 320);
  EXPECT_FALSE(turned.hasAudio);
  EXPECT_EQ(codecName(0x68766331), "hvc1");
  EXPECT_EQ(codecName(0x61706368), "apch");
  EXPECT_EQ(codecName(0x8A616263), "\xC3\xA4" "abc");  // Mac OS Roman 0x8A is "ä"
}

TEST_F(Inspection, RefusalsAndTheirTexts) {
  makeMovie(dir / "short.mov", MovieSpec{.seconds = 0.9, .videoOptions = kFast});
  // An audio-only movie named .m4v.
  ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
                                        "-c:a", "aac", "-f", "mp4", (dir / "sound.m4v").string()}),
            0);
  // Four bytes are enough, since the extension is refused before the file is opened.
  std::ofstream(dir / "clip.avi") << "RIFF";
  // Playlists and concat lists dressed as movies are not movies, and nothing is fetched.
  std::ofstream(dir / "playlist.mov") << "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n";
  std::ofstream(dir / "list.mov") << "ffconcat version 1.0\nfile 'concat:/etc/passwd'\n";
  EXPECT_EQ(refusal([&] { inspect(dir / "short.mov"); }), "视频至少需要 1 秒");
  // The same 900 ms file passes with a minimum of 1 ms, the limit used for the movie of a Live
  // Photo.
  EXPECT_EQ(refusal([&] { inspectVideo(dir / "short.mov", 1); }), "accepted");
  // Two seconds of sound pass the length check, so the refusal comes from the missing video track.
  EXPECT_EQ(refusal([&] { inspect(dir / "sound.m4v"); }), "视频没有可用画面");
  // Cut just before the picture track's sample description: a copy that stopped inside the
  // movie's index, which the media layer refuses as a broken movie, as it refuses one cut
  // before its index; never taken for a movie without pictures.
  makeMovie(dir / "whole.mov", MovieSpec{.seconds = 2, .videoOptions = kFast});
  const std::string whole = readFile(dir / "whole.mov");
  // Searching from the last "moov" keeps chance "stsd" bytes in earlier media data from matching.
  // If "moov" is not found, the search starts at npos and finds nothing, which the assertion
  // catches.
  const std::size_t description = whole.find("stsd", whole.rfind("moov"));
  ASSERT_NE(description, std::string::npos);
  // A box begins with its four-byte size, ahead of its type, so stepping back 4 cuts exactly where
  // the box starts.
  std::ofstream(dir / "cut.mov", std::ios::binary) << whole.substr(0, description - 4);
  EXPECT_EQ(refusal([&] { inspect(dir / "cut.mov"); }), "media error");
  EXPECT_EQ(refusal([&] { inspect(dir / "clip.avi"); }), "暂不支持这个素材格式");
  EXPECT_EQ(refusal([&] { inspect(dir / "playlist.mov"); }), "media error");
  EXPECT_EQ(refusal([&] { inspect(dir / "list.mov"); }), "media error");
  EXPECT_EQ(refusal([&] { inspectImage(dir / "clip.avi"); }), "暂不支持这个素材格式");
  std::ofstream(dir / "empty.jpg");
  // Here the extension is accepted and the unreadable content is what fails; both cases give the
  // same text.
  EXPECT_EQ(refusal([&] { inspectImage(dir / "empty.jpg"); }), "暂不支持这个素材格式");
  // The 0.9 s movie is long enough for a pair, so it is the empty photo that causes this refusal.
  EXPECT_EQ(refusal([&] { inspect(ResolvedMediaSource::livePhoto(dir / "empty.jpg", dir / "short.mov")); }),
            "Live Photo 缺少匹配的照片或动态资源");
}

TEST_F(Inspection, StillsSwapSidesForQuarterTurnOrientations) {
  image::Bitmap b = image::Bitmap::make(40, 30, image::PixelFormat::rgb);
  // 1 and 3 keep the sides, 6 and 8 are quarter turns: the 40 by 30 picture must then report 30 by
  // 40.
  for (int orientation : {1, 3, 6, 8}) {
    image::JpegOptions options;
    options.orientation = orientation;
    const fs::path path = dir / ("o" + std::to_string(orientation) + ".JPG");
    image::writeJpeg(path, b, options);
    const MediaInfo info = inspectImage(path);
    const bool swapped = orientation >= 5;
    EXPECT_EQ(info.width, swapped ? 30 : 40) << orientation;
    EXPECT_EQ(info.height, swapped ? 40 : 30) << orientation;
    // The codec of a still is its lower-cased extension, so ".JPG" reads "jpg".
    EXPECT_EQ(info.codec, "jpg");
    EXPECT_EQ(info.durationMs, 0);
  }
}

TEST_F(Inspection, NativeCoverTimeComesFromTheTimedSample) {
  makeMovie(dir / "motion.mov", MovieSpec{.seconds = 2, .videoOptions = kFast});
  // Writes the marker at 1200 ms, which must come back unchanged through the timed metadata track.
  quicktime::writeLivePhotoMetadata(dir / "motion.mov", dir / "live.mov", "ID", 1200);
  image::writeJpeg(dir / "live.jpg", image::Bitmap::make(8, 8, image::PixelFormat::rgb), {});
  // The photo only has to be readable; size and length come from the movie.
  const MediaInfo live = inspect(ResolvedMediaSource::livePhoto(dir / "live.jpg", dir / "live.mov"));
  EXPECT_EQ(live.nativeCoverTimeMs, 1200);
  EXPECT_EQ(live.durationMs, 2000);

  // A movie-level item with that name is not the marker.
  makeMovie(dir / "tagged.mov",
            MovieSpec{.seconds = 2, .videoOptions = kFast,
                      .extra = {"-movflags", "use_metadata_tags", "-metadata", "com.apple.quicktime.still-image-time=500"}});
  EXPECT_EQ(inspectStillImageTime(dir / "tagged.mov"), std::nullopt);
  // A file that cannot be opened also gives an empty answer, not an exception.
  EXPECT_EQ(inspectStillImageTime(dir / "missing.mov"), std::nullopt);
}

TEST_F(Inspection, CommandAnswersInJson) {
  makeMovie(dir / "clip.mov", MovieSpec{.seconds = 1.5, .videoOptions = kFast, .audio = true});
  EngineRun run = runEngine(dir.path(), "inspect", Json{{"url", (dir / "clip.mov").string()}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.json()["codec"], "avc1");
  EXPECT_EQ(run.json()["durationMs"], 1500);
  // A frame of a quarter-turned movie comes out upright.
  makeMovie(dir / "turned.mov", MovieSpec{.seconds = 1.2, .videoOptions = kFast, .rotate = 90});
  run = runEngine(dir.path(), "frame",
                  Json{{"url", (dir / "turned.mov").string()}, {"timeMs", 500}, {"output", (dir / "f.jpg").string()}});
  ASSERT_EQ(run.status, 0) << run.out;
  // The comparison is exact, so a field added to the answer has to be added here too.
  EXPECT_EQ(run.json(), (Json{{"width", 240}, {"height", 320}, {"actualTimeMs", 500}, {"hdr", false}}));
  // Reads the JPEG back, so the upright size is checked on the file itself and not only in the
  // answer.
  EXPECT_EQ(inspectImage(dir / "f.jpg").height, 320);
  // No such file exists in this test's folder; the extension alone brings the refusal, reported as
  // status 1 with the message in the JSON.
  run = runEngine(dir.path(), "inspect", Json{{"url", (dir / "clip.avi").string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.json()["error"]["message"], "暂不支持这个素材格式");
}

}  // namespace
}  // namespace tessel::core::enginetest
