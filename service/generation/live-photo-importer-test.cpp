// Pairing photo and movie files by content identifier, against real files: movies made by
// ffmpeg with our metadata, JPEG photos with our maker note. One table holds the cases.
#include <gtest/gtest.h>

#include <functional>

#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"
#include "service/generation/live-photo-importer.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
namespace qt = tessel::quicktime;
using tessel::av::testing::TempDir;

// One identifier per pair of fixture files: a, b, IMG_1, s with short, and n with nomarker.
const std::string kA = "A0000000-0000-4000-8000-00000000000A";
const std::string kB = "B0000000-0000-4000-8000-00000000000B";
const std::string kC = "C0000000-0000-4000-8000-00000000000C";
const std::string kS = "50000000-0000-4000-8000-000000000005";
const std::string kN = "40000000-0000-4000-8000-000000000004";
const std::string kRecovery = "请同时选择未经修改的原始照片和它的 MOV（例如从手机直接拷贝的文件）；同名文件不一定是 Live Photo";

// The files are made once and shared by the suite's tests, so a test that adds a file to the
// folder removes it again.
class Pairing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because path() reads `dir_`.
    dir_ = new TempDir();
    tessel::av::testing::MovieSpec spec;
    spec.seconds = 3;
    tessel::av::testing::makeMovie(path("plain.mov"), spec);
    // 800 ms, below the 1000 ms the importer asks of a paired movie.
    spec.seconds = 0.8;
    tessel::av::testing::makeMovie(path("plain-short.mov"), spec);
    // The writer reads the first path and writes the second, so plain.mov stays without an
    // identifier and serves as the source of each movie here.
    qt::writeLivePhotoMetadata(path("plain.mov"), path("a.mov"), kA, 1500);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("b.mov"), kB, 1500);
    // A second movie with kB, so that b.jpg has no unique match.
    qt::writeLivePhotoMetadata(path("plain.mov"), path("b-copy.mov"), kB, 1500);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("IMG_1.MOV"), kC, 1500);
    qt::writeLivePhotoMetadata(path("plain-short.mov"), path("short.mov"), kS, 100);
    fs::copy_file(path("plain.mov"), path("none.mov"));
    {
      // Sets the identifier but no still-image-time track: the pair matches and passes inspection,
      // and then the core validator refuses it.
      qt::MovieEditor editor(path("plain.mov"));
      editor.setMetadataText(qt::kContentIdentifierKey, kN);
      editor.save(path("nomarker.mov"));
    }
    // Empty files are enough, since these extensions are refused before a file is opened.
    tessel::av::testing::writeText(path("clip.mp4"), "");
    tessel::av::testing::writeText(path("p.png"), "");

    auto photo = [](const std::string& name, tessel::image::AppleMakerNote note) {
      tessel::image::JpegOptions options;
      options.appleMakerNote = std::move(note);
      tessel::image::writeJpeg(path(name), tessel::image::Bitmap::make(32, 24, tessel::image::PixelFormat::bgra), options);
    };
    photo("a.jpg", {{17, kA}});
    // Shares kA with a.jpg, which makes a repeated photo identifier.
    photo("a2.jpeg", {{17, kA}});
    photo("b.jpg", {{17, kB}});
    photo("IMG_1.HEIC", {{17, kC}});  // JPEG content: the photo is told by its bytes, not its name
    photo("s.jpg", {{17, kS}});
    photo("n.jpg", {{17, kN}});
    // Entry 17 is there but holds a number, so it yields no string and the photo counts as
    // unreadable.
    photo("number.jpg", {{17, std::int64_t(7)}});
    photo("no-note.jpg", {});
    // An empty text does read as a string; matchedIndices refuses it later, with the text for
    // incomplete pairs.
    photo("empty-id.jpg", {{17, std::string()}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }
  static std::vector<std::string> paths(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(path(n).string());
    return out;
  }
  static TempDir* dir_;
};

TempDir* Pairing::dir_ = nullptr;

// The rules apply in the order of pair(): file kinds, photo reading, identifiers, unique movies,
// inspection, core check. One bad photo refuses the whole set, even beside a good pair such as
// a.jpg with a.mov.
TEST_F(Pairing, RefusesWithTheTextOfTheFirstBrokenRule) {
  const std::string missing = "所选文件缺少配对资源、配对标识不一致或存在重复资源";
  const std::string noUnique = "所选照片缺少唯一配对 MOV 或存在重复资源";
  struct Case {
    std::vector<std::string> paths;
    std::string code;
    std::string message;
  };
  // Without a photo the set is incomplete; with a photo but no single movie for it, the movie is
  // what is missing. The photo with the empty identifier and none.mov both yield "", yet they must
  // not pair.
  std::vector<Case> cases = {
      {{}, "INVALID_LIVE_PHOTO", missing},
      {paths({"a.jpg", "clip.mp4"}), "INVALID_LIVE_PHOTO", "请选择 HEIC/JPG 和 MOV 配对文件"},
      {paths({"a.jpg", "a.mov", "p.png"}), "INVALID_LIVE_PHOTO", "请选择 HEIC/JPG 和 MOV 配对文件"},
      {paths({"a.jpg", "b.mov"}), "INVALID_LIVE_PHOTO", noUnique},
      {paths({"a.jpg"}), "INVALID_LIVE_PHOTO", noUnique},
      {paths({"a.mov", "b.mov"}), "INVALID_LIVE_PHOTO", missing},
      {paths({"b.jpg", "b.mov", "b-copy.mov"}), "INVALID_LIVE_PHOTO", noUnique},
      {paths({"a.jpg", "a2.jpeg", "a.mov"}), "INVALID_LIVE_PHOTO", missing},
      {paths({"empty-id.jpg", "none.mov"}), "INVALID_LIVE_PHOTO", missing},
      {paths({"a.jpg", "number.jpg", "a.mov"}), "INVALID_LIVE_PHOTO",
       "无法读取 number.jpg 的 Live Photo 配对信息，请检查文件及读取权限"},
      {paths({"no-note.jpg", "a.jpg", "a.mov"}), "INVALID_LIVE_PHOTO",
       "无法读取 no-note.jpg 的 Live Photo 配对信息，请检查文件及读取权限"},
      {paths({"missing.jpg", "a.mov"}), "INVALID_LIVE_PHOTO",
       "无法读取 missing.jpg 的 Live Photo 配对信息，请检查文件及读取权限"},
      {paths({"n.jpg", "nomarker.mov"}), "INVALID_LIVE_PHOTO", "Live Photo 配对校验失败：Live Photo 缺少封面时间标记"},
      // Inspection's own error passes unchanged.
      {paths({"s.jpg", "short.mov"}), "VIDEO_TOO_SHORT", "short.mov 只有 0.8 秒，至少需要 1.0 秒"},
  };
  for (const auto& c : cases) {
    // ADD_FAILURE does not stop the test, so the remaining cases still run; the expected message
    // tells which case failed.
    try {
      LivePhotoImporter::pair(c.paths);
      ADD_FAILURE() << "paired: " << c.message;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code, c.code) << c.message;
      EXPECT_EQ(e.message, c.message);
      // The recovery text belongs to the importer's own errors; the too-short error brings the
      // inspection's.
      if (c.code == "INVALID_LIVE_PHOTO") {
        EXPECT_EQ(e.recovery, kRecovery);
      }
    }
  }
}

TEST_F(Pairing, PairsByIdentifierInPhotoOrderWhateverTheNames) {
  // Input out of order, a repeated path, an unrelated movie and one without identifier.
  auto result = LivePhotoImporter::pair(paths({"b.mov", "none.mov", "b.jpg", "a.mov", "a.jpg", "a.jpg", "IMG_1.MOV",
                                               "IMG_1.HEIC"}));
  // Eight paths, seven of them distinct: three photos and four movies. No photo claims none.mov,
  // so it drops out without an error.
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].livePhoto.photoPath, path("IMG_1.HEIC").string());  // upper case sorts first
  EXPECT_EQ(result[0].video.path, path("IMG_1.MOV").string());
  EXPECT_EQ(result[1].livePhoto.photoPath, path("a.jpg").string());
  EXPECT_EQ(result[1].video.path, path("a.mov").string());
  EXPECT_EQ(result[2].video.path, path("b.mov").string());

  const ImportedLivePhoto& a = result[1];
  EXPECT_EQ(a.livePhoto.contentIdentifier, kA);
  // The photo's size comes from the JPEG (32×24) and the motion size from the movie (320×240), so
  // swapped fields would show.
  EXPECT_EQ(a.livePhoto.width, 32);
  EXPECT_EQ(a.livePhoto.height, 24);
  EXPECT_EQ(a.livePhoto.motionWidth, 320);
  EXPECT_EQ(a.livePhoto.motionHeight, 240);
  EXPECT_EQ(a.video.durationMs, 3000);
  EXPECT_EQ(a.video.codec, "avc1");
}

TEST_F(Pairing, AMovieServesThePhotoOfItsIdentifierOnly) {
  // a.jpg with a.mov under another name pairs; file names play no part.
  fs::copy_file(path("a.mov"), path("holiday.mov"), fs::copy_options::overwrite_existing);
  auto result = LivePhotoImporter::pair(paths({"a.jpg", "holiday.mov", "b.mov", "none.mov"}));
  // b.mov and none.mov have no photo here and are left out.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].video.path, path("holiday.mov").string());
  // Gives the shared folder back as the other tests expect it.
  fs::remove(path("holiday.mov"));
}

TEST(MatchedIndices, FollowsTheIdentifiersOnly) {
  // "x" is at index 2 and "y" at index 0, so the result {2, 0} follows the order of the photos; ""
  // and "z" are passed over.
  EXPECT_EQ(LivePhotoImporter::matchedIndices({"x", "y"}, {"y", "", "x", "z"}, true), (std::vector<std::size_t>{2, 0}));
  // With unmatched movies not allowed, one photo and two movies are refused although "x" has its
  // movie.
  EXPECT_THROW(LivePhotoImporter::matchedIndices({"x"}, {"x", "y"}, false), ServiceError);
  EXPECT_NO_THROW(LivePhotoImporter::matchedIndices({"x"}, {"x"}, false));
}

}  // namespace
}  // namespace kestrel
