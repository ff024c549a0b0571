// The Live Photo pair check against real files: movies made by ffmpeg, metadata written by
// the QuickTime toolkit, photos written by the image layer. One table holds every refusal
// with its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/model/core-error.h"
#include "core/model/live-photo-pair.h"
#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"

namespace tessel::core {
namespace {

namespace fs = std::filesystem;
namespace qt = tessel::quicktime;
using av::testing::TempDir;

// The letters are upper case, which is what makes the lower.jpg copy below differ from it.
constexpr const char* kId = "3C1B9A7E-2F4D-4E6A-8B0C-1D2E3F405162";

// Sets the movie header's duration (version 0 header) in an edited moov, so a test can put a
// marker at or past the end without the movie growing to cover it.
void setMovieDuration(qt::MovieEditor& editor, std::uint32_t ticks) {
  // The duration is a big-endian 32-bit number at bytes 16 to 19, so 3000 (0x0BB8) is stored as 00
  // 00 0B B8. The movie must have an mvhd atom, as the result of child() is used unchecked.
  auto& fields = editor.moov().child(qt::FourCC("mvhd"))->fields;
  fields[16] = std::uint8_t(ticks >> 24), fields[17] = std::uint8_t(ticks >> 16);
  fields[18] = std::uint8_t(ticks >> 8), fields[19] = std::uint8_t(ticks);
}

// Makes all movies and photos once for the whole suite, in one shared directory. The tests only
// read them, so they can run in any order; a test that changed a file would affect the others.
class PairFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    av::testing::MovieSpec spec;
    spec.seconds = 3;
    av::testing::makeMovie(path("plain.mov"), spec);
    // Audio only, 3 s.
    av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:a", "pcm_s16le",
                                path("audio.mov").string()});

    // The plain and audio movies must exist by now, since each movie derived from here on starts
    // from one of them. Most differ from a good pair in a single point, so a refusal can be traced
    // to one rule.
    qt::writeLivePhotoMetadata(path("plain.mov"), path("paired.mov"), kId, 1500);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("marker-zero.mov"), kId, 0);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("other-id.mov"), "99999999-0000-4000-8000-000000000000", 1500);
    qt::writeLivePhotoMetadata(path("audio.mov"), path("audio-paired.mov"), kId, 1500);
    // Has the marker but no identifier; the next file has the identifier but no marker.
    edit("plain.mov", "no-id.mov", [](qt::MovieEditor& e) { e.addTimedMetadataTrack(qt::stillImageTimeTrack(1500)); });
    edit("plain.mov", "no-marker.mov", [](qt::MovieEditor& e) { e.setMetadataText(qt::kContentIdentifierKey, kId); });
    edit("plain.mov", "other-key.mov", [](qt::MovieEditor& e) {
      e.setMetadataText(qt::kContentIdentifierKey, kId);
      auto spec = qt::stillImageTimeTrack(1500);
      // The marker track is there with its sample, but under another key, so the check must go by
      // the key and not by the mere presence of a timed metadata track.
      spec.keys[0].identifier = "mdta/com.example.other-marker";
      e.addTimedMetadataTrack(spec);
    });
    edit("plain.mov", "marker-at-end.mov", [](qt::MovieEditor& e) {
      e.setMetadataText(qt::kContentIdentifierKey, kId);
      e.addTimedMetadataTrack(qt::stillImageTimeTrack(3000));
      // Has to follow addTimedMetadataTrack(), which may lengthen the movie; set earlier, the
      // value could be overwritten and the marker would no longer lie at the end.
      setMovieDuration(e, 3000);
    });
    edit("plain.mov", "marker-later-past-end.mov", [](qt::MovieEditor& e) {
      e.setMetadataText(qt::kContentIdentifierKey, kId);
      auto spec = qt::stillImageTimeTrack(1000);
      spec.samples.push_back({spec.samples[0].data, 2.5});  // second marker at 3.5 s after a valid one
      // The first marker starts at 1 s and now lasts 2.5 s, so the second starts at 1 + 2.5 = 3.5
      // s, past the 3 s end. A check that looked only at the first marker would accept this file.
      spec.samples[0].duration = 2.5;
      e.addTimedMetadataTrack(spec);
      setMovieDuration(e, 3000);
    });
    av::testing::writeText(path("broken.mov"), "this is not a movie");

    image::Bitmap pixels = image::Bitmap::make(32, 24, image::PixelFormat::bgra);
    auto photo = [&](const char* name, image::AppleMakerNote note) {
      image::JpegOptions options;
      options.appleMakerNote = std::move(note);
      image::writeJpeg(path(name), pixels, options);
    };
    photo("photo.jpg", {{17, std::string(kId)}});
    photo("no-note.jpg", {});
    // The same key as in photo.jpg but with an integer value, which must count as a mismatch.
    photo("number.jpg", {{17, std::int64_t(17)}});
    std::string lower = kId;
    for (auto& c : lower) {
      c = char(std::tolower(c));
    }
    photo("lower.jpg", {{17, lower}});
    av::testing::writeText(path("text.jpg"), "not a picture");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // Loads one movie, applies the change in memory and saves under another name, so plain.mov stays
  // unchanged for the next call.
  static void edit(const std::string& from, const std::string& to, const std::function<void(qt::MovieEditor&)>& change) {
    qt::MovieEditor editor(path(from));
    change(editor);
    editor.save(path(to));
  }

  // The expected identifier is always kId, so the outcome depends on the files, the requested
  // length and the two ways to cancel.
  static void check(const std::string& photo, const std::string& movie, std::int64_t ms = 3000,
                    std::shared_ptr<RenderCancellation> token = nullptr, std::stop_token task = {}) {
    TesselMediaEngine::validate(LivePhotoPair(path(photo), path(movie), kId), ms, token, task);
  }

  // The text of the TesselCoreError the check throws, or "" when it passes.
  static std::string refusal(const std::string& photo, const std::string& movie, std::int64_t ms = 3000) {
    try {
      check(photo, movie, ms);
      return "";
    } catch (const TesselCoreError& e) {
      // Every refusal of a pair must use this one case; the texts alone tell the rules apart.
      // Other exception types are not caught here and fail the calling test.
      EXPECT_EQ(e.errorCase(), TesselCoreError::Case::renderFailed);
      return e.localizedDescription();
    }
  }

  static TempDir* dir_;
};

TempDir* PairFiles::dir_ = nullptr;

TEST_F(PairFiles, AcceptsPairsWithinTheRules) {
  EXPECT_EQ(refusal("photo.jpg", "paired.mov"), "");
  EXPECT_EQ(refusal("photo.jpg", "marker-zero.mov"), "");  // a marker at exactly 0 s
  // Both lengths are 34 ms away from the 3000 ms movie. At 30 frames a second, one frame plus 1 ms
  // is 34.33 ms, so these pass while 2965 and 3035, 35 ms away, are refused in the table below.
  EXPECT_EQ(refusal("photo.jpg", "paired.mov", 2966), "");  // one frame and 1 ms either way
  EXPECT_EQ(refusal("photo.jpg", "paired.mov", 3034), "");
}

TEST_F(PairFiles, RefusesEveryBrokenRuleWithItsText) {
  struct Case {
    const char* photo;
    const char* movie;
    std::int64_t ms;
    std::string text;
  };
  // The text reports the movie's measured duration, not the requested one, so the 2965 and 3035
  // rows share it.
  const std::string timing = "Live Photo 视频轨道或时长无效 (duration=3.0, tracks=1)";
  std::vector<Case> cases = {
      {"missing.jpg", "paired.mov", 3000, "Live Photo 配对文件不存在"},
      {"photo.jpg", "missing.mov", 3000, "Live Photo 配对文件不存在"},
      {"missing.jpg", "broken.mov", 3000, "Live Photo 配对文件不存在"},  // before the photo is opened
      {"text.jpg", "paired.mov", 3000, "无法读取 Live Photo 封面"},
      {"no-note.jpg", "paired.mov", 3000, "照片配对标识不匹配"},
      {"number.jpg", "paired.mov", 3000, "照片配对标识不匹配"},
      {"lower.jpg", "paired.mov", 3000, "照片配对标识不匹配"},
      {"photo.jpg", "no-id.mov", 3000, "视频配对标识不匹配"},
      {"photo.jpg", "other-id.mov", 3000, "视频配对标识不匹配"},
      {"photo.jpg", "paired.mov", 3035, timing},
      {"photo.jpg", "paired.mov", 2965, timing},
      {"photo.jpg", "marker-at-end.mov", 3000, "Live Photo 封面时间超出视频范围"},
      {"photo.jpg", "marker-later-past-end.mov", 3000, "Live Photo 封面时间超出视频范围"},
      {"photo.jpg", "no-marker.mov", 3000, "Live Photo 缺少封面时间标记"},
      {"photo.jpg", "other-key.mov", 3000, "Live Photo 缺少封面时间标记"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.photo, c.movie, c.ms), c.text) << c.photo << " + " << c.movie << " @" << c.ms;
  }
  // A movie without a picture track: its duration is what the file says, tracks=0.
  std::string audio = refusal("photo.jpg", "audio-paired.mov");
  // Only the start and end of the text are compared, which leaves the fraction of the audio file's
  // duration open.
  EXPECT_TRUE(audio.starts_with("Live Photo 视频轨道或时长无效 (duration=3")) << audio;
  EXPECT_TRUE(audio.ends_with(", tracks=0)")) << audio;
}

TEST_F(PairFiles, UnreadableMovieFailsWithTheToolkitsOwnError) {
  // Uses check() because refusal() handles only TesselCoreError, and this error must arrive
  // untranslated.
  EXPECT_THROW(check("photo.jpg", "broken.mov"), qt::QuickTimeError);
}

TEST_F(PairFiles, AStoppedTokenEndsTheCheckBeforeAnyFile) {
  auto timedOut = std::make_shared<RenderCancellation>();
  timedOut->cancel(RenderCancellation::Reason::timedOut);
  try {
    // Neither file exists, so a check that touched files first would report the missing pair
    // instead of the timeout.
    check("missing.jpg", "missing.mov", 3000, timedOut);
    FAIL() << "passed";
  } catch (const TesselCoreError& e) {
    EXPECT_EQ(e.localizedDescription(), "生成等待超时，请重试或降低画质。");
  }
  auto user = std::make_shared<RenderCancellation>();
  user->cancel(RenderCancellation::Reason::user);
  // The reason decides the type: a timeout is a TesselCoreError with a text for the user, while a
  // user's cancel is a CancellationError.
  EXPECT_THROW(check("missing.jpg", "missing.mov", 3000, user), CancellationError);
  std::stop_source task;
  task.request_stop();
  // The files are good and there is no cancellation token, so only the stop token can end this
  // check.
  EXPECT_THROW(check("photo.jpg", "paired.mov", 3000, nullptr, task.get_token()), CancellationError);
  // A running token lets a good pair pass.
  EXPECT_NO_THROW(check("photo.jpg", "paired.mov", 3000, std::make_shared<RenderCancellation>()));
}

TEST(VideoTimingText, WritesSecondsInTheShortestFormWithAFraction) {
  EXPECT_EQ(TesselMediaEngine::videoTimingText(3.0, 1), "Live Photo 视频轨道或时长无效 (duration=3.0, tracks=1)");
  EXPECT_EQ(TesselMediaEngine::videoTimingText(3.035, 1), "Live Photo 视频轨道或时长无效 (duration=3.035, tracks=1)");
  // 89/30: the shortest text that reads back to this double has 16 digits.
  EXPECT_EQ(TesselMediaEngine::videoTimingText(89.0 / 30.0, 2),
            "Live Photo 视频轨道或时长无效 (duration=2.966666666666667, tracks=2)");
  // Guards the literal expected above: it must read back to exactly the same double.
  EXPECT_EQ(std::stod("2.966666666666667"), 89.0 / 30.0);
  // Negative values are written as they are, without being clamped or refused.
  EXPECT_EQ(TesselMediaEngine::videoTimingText(-1.0, -1), "Live Photo 视频轨道或时长无效 (duration=-1.0, tracks=-1)");
}

}  // namespace
}  // namespace tessel::core
