// The engine end to end through the real tessel-engine command, on movies made at test time:
// the pair it writes is checked with ffprobe, exiftool and our own pair validator.
#include <gtest/gtest.h>

#include "core/engine/engine-test-support.h"
#include "core/model/live-photo-pair.h"
#include "platform/image/image.h"
#include "platform/process/test-tools.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/test-header-times.h"

namespace tessel::core::enginetest {
namespace {

using process::testing::tool;

std::string probe(const fs::path& file, const std::string& entries, const std::string& stream = "") {
  std::vector<std::string> args = {"-v", "error"};
  if (!stream.empty()) args.insert(args.end(), {"-select_streams", stream});
  args.insert(args.end(), {"-show_entries", entries, "-of", "default=nw=1", file.string()});
  auto r = tool("ffprobe", args);
  EXPECT_TRUE(r.ok) << r.err;
  return r.out + r.err;
}

class EngineRender : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(EngineRender, SingleSlotSdrPairIsAValidLivePhoto) {
  const fs::path clip = dir / "clip.mov";
  makeMovie(clip, MovieSpec{.width = 960, .height = 540, .seconds = 4, .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, .audio = true});
  const Uuid asset = fixtures::id(1);
  ProjectDocument project = fixtures::document(TemplateID::single, {fixtures::video(asset, 4000)},
                                               {placeWithAudio(asset, "full", 500, 1200)}, 3000);
  const fs::path out = dir / "out";
  auto span = quicktime::testing::WallClockSpan::startingNow();
  EngineRun run = runEngine(dir.path(), "render",
                      renderInput(livePhotoRequest(project), Json{{asset.text(), Json{{"video", clip.string()}}}}, out));
  span.end();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Json pair = run.json();
  const fs::path movie = out / "paired.mov", cover = out / "cover.jpg";
  EXPECT_EQ(pair["videoURL"], movie.string());
  EXPECT_EQ(pair["photoURL"], cover.string());
  const std::string id = pair["contentIdentifier"];
  EXPECT_EQ(id.size(), 36u);

  // Progress: stages in order, fractions never falling, ending at completed 1.
  std::istringstream lines(run.err);
  std::string line, lastStage;
  double last = 0;
  std::vector<std::string> stages;
  while (std::getline(lines, line)) {
    const Json p = json::parse(line);
    EXPECT_GE(double(p["fraction"]), last);
    last = p["fraction"];
    if (stages.empty() || stages.back() != p["stage"]) stages.push_back(p["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "rendering", "finalizing", "cover", "validating", "completed"}));
  EXPECT_EQ(last, 1.0);

  // The movie: H.264 High at the canvas size in BT.709, AAC 44.1 kHz stereo, 3 s within a frame.
  EXPECT_EQ(probe(movie, "stream=codec_name,profile,width,height,color_primaries,color_transfer,color_space", "v:0"),
            "codec_name=h264\nprofile=High\nwidth=1080\nheight=1920\ncolor_space=bt709\ncolor_transfer=bt709\n"
            "color_primaries=bt709\n");
  EXPECT_EQ(probe(movie, "stream=codec_name,sample_rate,channels", "a:0"),
            "codec_name=aac\nsample_rate=44100\nchannels=2\n");
  const double duration = std::stod(probe(movie, "format=duration").substr(9));
  EXPECT_NEAR(duration, 3.0, 1.0 / 30 + 0.001);
  // The still-image time is the cover time (1200 ms) on the movie's time line.
  auto packets = tool("ffprobe", {"-v", "error", "-select_streams", "d:0", "-show_entries", "packet=pts_time", "-of",
                                  "csv=p=0", movie.string()});
  EXPECT_EQ(packets.out, "1.200000\n");
  auto tags = tool("ffprobe", {"-v", "error", "-show_entries", "format_tags=com.apple.quicktime.content.identifier",
                               "-of", "default=nw=1:nk=1", movie.string()});
  EXPECT_EQ(tags.out, id + "\n");

  // The cover: a Display P3 JPEG with the identifier in its maker note, no warnings.
  auto exif = tool("exiftool", {"-validate", "-warning", "-error", "-a", "-G1", "-MediaGroupUUID", "-ProfileDescription",
                                "-Orientation", "-ImageSize", cover.string()});
  EXPECT_NE(exif.out.find(id), std::string::npos) << exif.out;
  EXPECT_NE(exif.out.find("Display P3"), std::string::npos) << exif.out;
  EXPECT_NE(exif.out.find("1080x1920"), std::string::npos) << exif.out;
  EXPECT_EQ(exif.out.find("Warning"), std::string::npos) << exif.out;
  auto movieCheck = tool("exiftool", {"-validate", "-warning", "-error", "-a", movie.string()});
  EXPECT_EQ(movieCheck.out.find("Warning"), std::string::npos) << movieCheck.out;
  // Dated when it was written, not 1904; the identifier stays the movie's one metadata item.
  quicktime::testing::expectHeaderTimesWithin(movie, span);
  const auto source = quicktime::ByteSource::openFile(movie);
  const auto items = quicktime::readMovieMetadata(source, quicktime::readMovie(source));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].identifier(), std::string("mdta/") + quicktime::kContentIdentifierKey);

  // Our validator accepts the pair; nothing else is left in the folder.
  EXPECT_NO_THROW(TesselMediaEngine::validate(LivePhotoPair(cover, movie, id), 3000, nullptr));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cover.jpg", "paired.mov"}));
}

}  // namespace
}  // namespace tessel::core::enginetest
