// pairLivePhotos through the real kestrel: one result line with the pairs, or one error
// line with the pairing's code and texts.
#include <gtest/gtest.h>

#include "platform/av/test-media.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
namespace qt = tessel::quicktime;
using testing::Json;
using testing::KestrelProcess;
using tessel::av::testing::TempDir;

// Each scenario has its own identifier, so files of different scenarios do not match: kA and kB
// make the two good pairs, kS the short movie, kN the one without a marker, and kC is shared by
// the cut and the zeroed movie.
const std::string kA = "A1000000-0000-4000-8000-00000000000A";
const std::string kB = "B1000000-0000-4000-8000-00000000000B";
const std::string kS = "51000000-0000-4000-8000-000000000005";
const std::string kN = "41000000-0000-4000-8000-000000000004";
const std::string kC = "C1000000-0000-4000-8000-00000000000C";
// Expected beside each INVALID_LIVE_PHOTO answer below; it must match the service's text exactly.
const std::string kRecovery = "请同时选择未经修改的原始照片和它的 MOV（例如从手机直接拷贝的文件）；同名文件不一定是 Live Photo";

class PairLivePhotosAction : public ::testing::Test {
 protected:
  // Runs once before the first test. The tests only read these files, so they can share one folder
  // and run in either order.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    tessel::av::testing::MovieSpec spec;
    spec.seconds = 3;
    tessel::av::testing::makeMovie(path("plain.mov"), spec);
    // 0.8 s is below the 1.0 s minimum, and the refusal quotes both numbers.
    spec.seconds = 0.8;
    tessel::av::testing::makeMovie(path("plain-short.mov"), spec);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("IMG_0001.MOV"), kA, 1500);
    qt::writeLivePhotoMetadata(path("plain.mov"), path("other.mov"), kB, 1200);
    qt::writeLivePhotoMetadata(path("plain-short.mov"), path("short.mov"), kS, 100);
    // Writes the identifier alone, where writeLivePhotoMetadata also takes a cover time. The pair
    // therefore matches by identifier and is refused for the missing marker.
    qt::MovieEditor editor(path("plain.mov"));
    editor.setMetadataText(qt::kContentIdentifierKey, kN);
    editor.save(path("nomarker.mov"));
    tessel::av::testing::writeText(path("clip.mp4"), "");
    // A copy that stopped partway through a movie whose index comes first.
    ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i",
                                                  path("plain.mov"), "-c", "copy", "-movflags", "+faststart",
                                                  path("index-first.mov")}),
              0);
    qt::writeLivePhotoMetadata(path("index-first.mov"), path("whole-c.mov"), kC, 1500);
    fs::resize_file(path("whole-c.mov"), fs::file_size(path("whole-c.mov")) / 2);
    fs::rename(path("whole-c.mov"), path("cut.mov"));
    // A copy whole in size whose last bytes (the cover-time marker's sample) are zeros, as a
    // preallocated copy that stopped leaves them.
    qt::writeLivePhotoMetadata(path("index-first.mov"), path("zeroed.mov"), kC, 1500);
    // Shrinking by 9 bytes and growing by 9 restores the size, and the regrown bytes read as
    // zeros.
    fs::resize_file(path("zeroed.mov"), fs::file_size(path("zeroed.mov")) - 9);
    fs::resize_file(path("zeroed.mov"), fs::file_size(path("zeroed.mov")) + 9);

    // Writes a 40×30 JPEG whose maker note carries the identifier as entry 17. An empty note gives
    // a photo with no pairing data, as plain.jpg needs.
    auto photo = [](const std::string& name, tessel::image::AppleMakerNote note) {
      tessel::image::JpegOptions options;
      options.appleMakerNote = std::move(note);
      tessel::image::writeJpeg(path(name), tessel::image::Bitmap::make(40, 30, tessel::image::PixelFormat::bgra), options);
    };
    photo("IMG_0001.JPG", {{17, kA}});
    photo("b.jpeg", {{17, kB}});
    photo("s.jpg", {{17, kS}});
    photo("n.jpg", {{17, kN}});
    photo("c.jpg", {{17, kC}});
    photo("plain.jpg", {});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Usable only between the suite's set-up and tear-down, as it reads through dir_. That is why
  // the case table is built inside its test.
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  static Json paths(std::initializer_list<const char*> names) {
    Json list = Json::array();
    for (const char* n : names) list.push_back(path(n));
    return list;
  }
  static TempDir* dir_;
};

TempDir* PairLivePhotosAction::dir_ = nullptr;

TEST_F(PairLivePhotosAction, AnswersWithThePairsInPhotoOrder) {
  KestrelProcess service;
  // The pairs are mixed on purpose. b.jpeg belongs to other.mov, so only the identifier can join
  // them, and it is sent before IMG_0001.JPG but expected second, so the answer does not follow
  // the request's order.
  std::string id = service.send("pairLivePhotos", {{"paths", paths({"other.mov", "b.jpeg", "IMG_0001.MOV", "IMG_0001.JPG"})}});
  auto lines = service.collect(id, std::chrono::seconds(120));
  ASSERT_EQ(lines.size(), 1u);  // no progress, one result
  const Json& line = lines[0];
  ASSERT_EQ(line["type"], "result") << line.dump();
  const Json& list = line["payload"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["livePhoto"]["photoPath"], path("IMG_0001.JPG"));
  EXPECT_EQ(list[0]["livePhoto"]["contentIdentifier"], kA);
  EXPECT_EQ(list[0]["livePhoto"]["width"], 40);
  EXPECT_EQ(list[0]["livePhoto"]["height"], 30);
  // The movie's size differs from the photo's 40×30, so swapped fields would show.
  EXPECT_EQ(list[0]["livePhoto"]["motionWidth"], 320);
  EXPECT_EQ(list[0]["livePhoto"]["motionHeight"], 240);
  EXPECT_EQ(list[0]["video"]["path"], path("IMG_0001.MOV"));
  EXPECT_EQ(list[0]["video"]["durationMs"], 3000);
  EXPECT_EQ(list[0]["video"]["codec"], "avc1");
  EXPECT_EQ(list[1]["livePhoto"]["photoPath"], path("b.jpeg"));
  EXPECT_EQ(list[1]["video"]["path"], path("other.mov"));
}

TEST_F(PairLivePhotosAction, AnswersEachRefusalWithOneErrorLine) {
  struct Case {
    Json paths;
    std::string code;
    std::string message;
  };
  // Each row changes one thing about a pair, and the texts are compared whole, including the file
  // name and the seconds they quote.
  std::vector<Case> cases = {
      {Json::array(), "INVALID_LIVE_PHOTO", "所选文件缺少配对资源、配对标识不一致或存在重复资源"},
      {paths({"IMG_0001.JPG", "clip.mp4"}), "INVALID_LIVE_PHOTO", "请选择 HEIC/JPG 和 MOV 配对文件"},
      {paths({"plain.jpg", "IMG_0001.MOV"}), "INVALID_LIVE_PHOTO",
       "无法读取 plain.jpg 的 Live Photo 配对信息，请检查文件及读取权限"},
      {paths({"IMG_0001.JPG", "other.mov"}), "INVALID_LIVE_PHOTO", "所选照片缺少唯一配对 MOV 或存在重复资源"},
      {paths({"IMG_0001.MOV"}), "INVALID_LIVE_PHOTO", "所选文件缺少配对资源、配对标识不一致或存在重复资源"},
      {paths({"n.jpg", "nomarker.mov"}), "INVALID_LIVE_PHOTO", "Live Photo 配对校验失败：Live Photo 缺少封面时间标记"},
      {paths({"s.jpg", "short.mov"}), "VIDEO_TOO_SHORT", "short.mov 只有 0.8 秒，至少需要 1.0 秒"},
      // The identifier still reads from the index; the movie itself is refused as cut.
      {paths({"c.jpg", "cut.mov"}), "VIDEO_READ_FAILED", "无法读取 cut.mov"},
      // It inspects, but its pairing data no longer reads: named, not in the atom reader's words.
      {paths({"c.jpg", "zeroed.mov"}), "INVALID_LIVE_PHOTO", "Live Photo 配对校验失败：无法读取 zeroed.mov"},
  };
  // One process answers all the cases, so a refusal must also leave it able to take the next
  // request.
  KestrelProcess service;
  for (const auto& c : cases) {
    std::string id = service.send("pairLivePhotos", {{"paths", c.paths}});
    auto lines = service.collect(id, std::chrono::seconds(120));
    // Must stop the test on failure, since the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0]["type"], "error") << lines[0].dump();
    EXPECT_EQ(lines[0]["error"]["code"], c.code) << c.message;
    EXPECT_EQ(lines[0]["error"]["message"], c.message);
    // The recovery text is checked for this code only; the two video codes are compared by code
    // and message.
    if (c.code == "INVALID_LIVE_PHOTO") {
      EXPECT_EQ(lines[0]["error"]["recovery"], kRecovery);
    }
  }
  // ServiceErrors pass unchanged: nothing reaches the error log.
  EXPECT_EQ(service.errorOutput().find("[Kestrel] "), std::string::npos) << service.errorOutput();
}

}  // namespace
}  // namespace kestrel
