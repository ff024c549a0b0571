// The wallpaper road end to end: a real clip through `tessel-engine render --purpose
// lockScreenWallpaper`, the result checked with ffprobe, exiftool and our own validator; the
// curve examples as the command prints them and the retiming along the curve; the guards and
// their texts; stops and failures leaving nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/engine-test-support.h"
#include "core/engine/engine.h"
#include "core/engine/wallpaper-render.h"
#include "core/model/core-error.h"
#include "platform/process/test-tools.h"
#include "platform/quicktime/atom-buffer.h"

namespace tessel::core::enginetest {
namespace {

using process::testing::tool;
namespace qb = quicktime::buffer;

ProjectDocument wallpaperProject(std::vector<SourceAsset> assets, std::vector<Placement> placements,
                                 CustomRatio pixels, WallpaperMotionCurve curve = WallpaperMotionCurve::easeInOut,
                                 std::int64_t durationMs = 3000) {
  ProjectDocument project = fixtures::document(TemplateID::single, std::move(assets), std::move(placements),
                                               durationMs,
                                               fixtures::canvas(AspectRatioID::wallpaper, ExportQuality::p1080, pixels));
  project.motionCurve = curve;
  return project;
}

RenderRequest wallpaperRequest(ProjectDocument project) {
  // The request's own canvas size is not what a wallpaper is drawn at.
  return RenderRequest(std::move(project), CanvasSize(1080, 1920), RenderAudioPolicy::perPlacement, std::nullopt,
                       RenderDynamicRange::preserveHDR, RenderPurpose::lockScreenWallpaper);
}

struct Clip {
  TempDir dir;
  fs::path path = dir / "clip.mov";
  Clip() {
    makeMovie(path, MovieSpec{.width = 320, .height = 240, .seconds = 3,
                              .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, .audio = true});
  }
};

Clip& clipOnce() {
  static Clip c;
  return c;
}

// The wallpaper is composed in Display P3 on black: a Display P3 clip's pure red (outside
// sRGB) keeps its values, a BT.709 clip's red is re-expressed in P3 (no longer pure), and
// the movie and cover are tagged Display P3 (P3 D65 / BT.709 / BT.601; nclx P3 on the HEIC).
TEST(WallpaperRender, ComposedAndTaggedInDisplayP3KeepingWideGamutColours) {
  TempDir dir;
  const fs::path p3 = dir / "p3.mov", srgb = dir / "srgb.mov";
  for (const auto& [path, primaries] : {std::pair{p3, "smpte432"}, std::pair{srgb, "bt709"}}) {
    ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=320x240:rate=30",
                                          "-t", "3", "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", primaries,
                                          "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv",
                                          path.string()}),
              0);
  }
  const Uuid left = fixtures::id(1), right = fixtures::id(2);
  ProjectDocument project = fixtures::document(
      TemplateID::side2, {fixtures::video(left, 3000, 320, 240), fixtures::video(right, 3000, 320, 240)},
      {fixtures::place(left, "left", 0, 1500), fixtures::place(right, "right", 0, 1500)}, 3000,
      fixtures::canvas(AspectRatioID::wallpaper, ExportQuality::p1080, CustomRatio{480, 640}));
  project.canvas.watermark.mode = WatermarkMode::none;
  const fs::path out = dir / "out";
  const EngineRun run = runEngine(dir.path(), "render",
                                  renderInput(wallpaperRequest(project),
                                              Json{{left.text(), Json{{"video", p3.string()}}},
                                                   {right.text(), Json{{"video", srgb.string()}}}},
                                              out),
                                  {"--purpose", "lockScreenWallpaper"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path movie = out / "paired.mov", cover = out / "cover.heic";

  const auto tags = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=color_primaries,color_transfer,color_space", "-of", "default=nw=1",
                                     movie.string()});
  EXPECT_EQ(tags.out, "color_space=smpte170m\ncolor_transfer=bt709\ncolor_primaries=smpte432\n");
  const auto nclx = tool("exiftool", {"-s", "-s", "-s", "-ColorProfiles", "-ColorPrimaries", "-TransferCharacteristics",
                                      "-MatrixCoefficients", cover.string()});
  EXPECT_EQ(nclx.out, "nclx\nSMPTE EG 432-1\nsRGB or sYCC\nBT.601\n");  // exiftool's name for P3 D65
  std::cout << "movie: " << tags.out << "cover: " << nclx.out;

  // Raw R'G'B' samples of the frame as shown (ffmpeg turns it upright; no colour conversion on
  // the way out), with the movie's own BT.601 matrix.
  const fs::path raw = dir / "frame.rgb";
  ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-i", movie.string(), "-frames:v", "1", "-vf",
                                        "scale=in_color_matrix=bt601:in_range=tv,format=rgb24", "-f", "rawvideo", raw.string()}),
            0);
  const std::string rgb = readFile(raw);
  ASSERT_EQ(rgb.size(), std::size_t(480) * 640 * 3);
  auto at = [&](int x, int y) {
    const std::size_t i = (std::size_t(y) * 480 + std::size_t(x)) * 3;
    return std::array<int, 3>{std::uint8_t(rgb[i]), std::uint8_t(rgb[i + 1]), std::uint8_t(rgb[i + 2])};
  };
  // The Display P3 clip's red (left): pure, beyond what sRGB holds.
  const auto wide = at(120, 320);
  EXPECT_GT(wide[0], 240);
  EXPECT_LT(wide[1], 20);
  EXPECT_LT(wide[2], 20);
  // The BT.709 clip's red, in P3: about (235, 62, 47) on the BT.709 curve.
  const auto narrow = at(360, 320);
  EXPECT_NEAR(narrow[0], 235, 8);
  EXPECT_NEAR(narrow[1], 62, 10);
  EXPECT_NEAR(narrow[2], 47, 10);
  std::cout << "P3 red " << wide[0] << "," << wide[1] << "," << wide[2] << "; sRGB red " << narrow[0] << ","
            << narrow[1] << "," << narrow[2] << '\n';
}

TEST(WallpaperRender, ThreeSecondClipThroughTheCommandIsAValidWallpaper) {
  TempDir dir;
  const Uuid asset = fixtures::id(1);
  const ProjectDocument project = wallpaperProject({fixtures::video(asset, 3000, 320, 240)},
                                                   {fixtures::place(asset, "full", 0, 1500)}, CustomRatio{1440, 1920});
  const fs::path out = dir / "out";
  // The request says Live Photo; the flag makes it a wallpaper.
  RenderRequest live(project, CanvasSize(1080, 1920), RenderAudioPolicy::perPlacement, std::nullopt,
                     RenderDynamicRange::sdr, RenderPurpose::livePhoto);
  EngineRun run = runEngine(dir.path(), "render",
                            renderInput(live, Json{{asset.text(), Json{{"video", clipOnce().path.string()}}}}, out),
                            {"--purpose", "lockScreenWallpaper"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Json pair = run.json();
  const fs::path movie = out / "paired.mov", cover = out / "cover.heic";
  EXPECT_EQ(pair["videoURL"], movie.string());
  EXPECT_EQ(pair["photoURL"], cover.string());
  const std::string id = pair["contentIdentifier"];
  EXPECT_EQ(names(out), (std::vector<std::string>{"cover.heic", "paired.mov"}));

  std::istringstream lines(run.err);
  std::string line;
  double last = 0;
  std::vector<std::string> stages;
  while (std::getline(lines, line)) {
    const Json p = json::parse(line);
    EXPECT_GE(double(p["fraction"]), last);
    last = p["fraction"];
    if (stages.empty() || stages.back() != p["stage"]) stages.push_back(p["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "rendering", "finalizing", "packaging", "cover",
                                              "validating", "completed"}));
  EXPECT_EQ(last, 1.0);

  // The fixed container: exactly three top-level atoms.
  const std::string bytes = readFile(movie);
  std::vector<std::string> top;
  for (const auto& atom : qb::atoms(quicktime::Bytes(bytes.begin(), bytes.end()), 0)) top.push_back(atom.key);
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));

  // 60 HEVC frames stored 1920 × 1440, shown a quarter turn (portrait), exactly one second.
  auto probe = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                "stream=codec_name,codec_tag_string,width,height,nb_read_frames:"
                                "stream_side_data=rotation:format=duration",
                                "-of", "default=nw=1", movie.string()});
  ASSERT_TRUE(probe.ok) << probe.err;
  for (const char* expected : {"codec_name=hevc", "codec_tag_string=hvc1", "width=1920", "height=1440",
                               "nb_read_frames=60", "rotation=-90", "duration=1.000000"}) {
    EXPECT_NE(probe.out.find(expected), std::string::npos) << expected << "\n" << probe.out;
  }
  // The clip's sound is left out: the video and the two metadata tracks.
  auto streams =
      tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "default=nw=1", movie.string()});
  std::vector<std::string> types;
  std::istringstream streamLines(streams.out);
  for (std::string l; std::getline(streamLines, l);) {
    if (l.rfind("codec_type=", 0) == 0) types.push_back(l.substr(11));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"video", "data", "data"}));

  // The cover: landscape 1920 × 1440 HEIC, orientation 6, the identifier in the maker note.
  auto exif = tool("exiftool", {"-n", "-s", "-s", "-s", "-FileType", "-ImageWidth", "-ImageHeight", "-Orientation",
                                "-MediaGroupUUID", cover.string()});
  ASSERT_TRUE(exif.ok) << exif.err;
  EXPECT_EQ(exif.out, "HEIC\n1920\n1440\n6\n" + id + "\n");

  EngineRun check = runEngine(dir.path(), "validate",
                              Json{{"photoURL", cover.string()}, {"videoURL", movie.string()}, {"contentIdentifier", id}},
                              {"--purpose", "lockScreenWallpaper"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "{\"valid\":true}\n");

  // One flipped byte: in the still-image sample (right after the video samples) or the
  // info track refused; in the file type's minor version, which carries no wallpaper data,
  // still valid.
  const quicktime::Bytes written(bytes.begin(), bytes.end());
  std::vector<quicktime::Bytes> tracks;
  for (const auto& atom : qb::atoms(qb::child(written, "moov", 0), 8)) {
    if (atom.key == "trak") tracks.push_back(atom.data);
  }
  ASSERT_EQ(tracks.size(), 3u);
  const auto stillOffset = std::size_t(
      qb::number(qb::child(qb::child(qb::child(qb::child(tracks[1], "mdia", 8), "minf", 8), "stbl", 8), "stco", 8), 16, 4));
  const std::string key = "SetupDataVersion";  // in the info track's sample description
  const std::size_t infoKey = bytes.find(key);
  ASSERT_NE(infoKey, std::string::npos);
  const fs::path flippedMovie = out / "flipped.mov";
  struct Flip {
    const char* name;
    std::size_t at;
    bool valid;
  };
  for (const Flip& f : {Flip{"still sample", stillOffset + 40, false}, Flip{"info track", infoKey + 3, false},
                        Flip{"file type minor version", 12, true}}) {
    std::string flipped = bytes;
    flipped[f.at] = char(flipped[f.at] ^ 0x04);
    std::ofstream(flippedMovie, std::ios::binary | std::ios::trunc) << flipped;
    EngineRun again = runEngine(
        dir.path(), "validate",
        Json{{"photoURL", cover.string()}, {"videoURL", flippedMovie.string()}, {"contentIdentifier", id}},
        {"--purpose", "lockScreenWallpaper"});
    if (f.valid) {
      EXPECT_EQ(again.status, 0) << f.name << again.out;
    } else {
      EXPECT_EQ(again.status, 1) << f.name;
      EXPECT_NE(again.out.find("动态锁屏容器或定时元数据不符合固定配置"), std::string::npos) << f.name << again.out;
    }
  }
}

// The curve and offset examples as `tessel-engine curve` prints them: output ticks 0, 10,
// 290, 300, 590, 600 over a 1200-tick window; the cover at 1.5 s of a 3 s source.
TEST(WallpaperRender, CurveExamplesPrintThroughTheCommand) {
  TempDir dir;
  struct Row {
    Json input;
    std::string printed;
  };
  const Row rows[] = {
      {Json{{"curve", "uniform"}, {"coverTimeMs", 1500}, {"durationMs", 3000}},
       R"({"sourceOffsetTicks":320,"sourceTicks":[0,20,580,600,1180,1200]})"},
      {Json{{"curve", "easeIn"}, {"coverTimeMs", 1500}, {"durationMs", 3000}},
       R"({"sourceOffsetTicks":575,"sourceTicks":[0,3,325,345,1163,1200]})"},
      {Json{{"curve", "easeOut"}, {"coverTimeMs", 1500}, {"durationMs", 3000}},
       R"({"sourceOffsetTicks":65,"sourceTicks":[0,37,835,855,1197,1200]})"},
      {Json{{"curve", "easeInOut"}, {"coverTimeMs", 1500}, {"durationMs", 3000}},
       R"({"sourceOffsetTicks":328,"sourceTicks":[0,4,572,600,1196,1200]})"},
      // A cover past the end is held 34 ms before it; a source under 34 ms starts at 0.
      {Json{{"curve", "uniform"}, {"coverTimeMs", 5000}, {"durationMs", 3000}, {"outputTicks", Json::array()}},
       R"({"sourceOffsetTicks":1199,"sourceTicks":[]})"},
      {Json{{"curve", "uniform"}, {"durationMs", 20}, {"outputTicks", Json::array({300})}, {"editTicks", 0}},
       R"({"sourceOffsetTicks":-580,"sourceTicks":[0]})"},
  };
  for (const Row& row : rows) {
    const EngineRun run = runEngine(dir.path(), "curve", row.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, row.printed + "\n") << json::write(row.input);
  }
}

// Output frame k shows the window at the curve's tick of frame k: a 3 s source at 600 ticks.
TEST(WallpaperRender, MotionFollowsTheCurveAndHoldsTheEnds) {
  const av::TimeRange source{av::MediaTime::zero(), av::MediaTime{3000, 1000}};
  auto frames = [&](std::int64_t offset, WallpaperMotionCurve curve) {
    ClipSource clip;
    TesselMediaEngine::insertWallpaperMotion(clip, source, offset, curve);
    EXPECT_EQ(clip.retimed.size(), 60u);
    return clip.retimed;
  };
  // Uniform from 0: double speed, 20 ticks a frame.
  auto uniform = frames(0, WallpaperMotionCurve::uniform);
  for (std::size_t k = 0; k < 60; ++k) EXPECT_EQ(uniform[k], (av::MediaTime{std::int64_t(20 * k), 600})) << k;
  // Ease-in-out around the cover at 1.5 s: offset 328, frame 29 shows 328 + 572 = 900 ticks.
  auto eased = frames(328, WallpaperMotionCurve::easeInOut);
  EXPECT_EQ(eased[0], (av::MediaTime{328, 600}));
  EXPECT_EQ(eased[1], (av::MediaTime{332, 600}));
  EXPECT_EQ(eased[29], (av::MediaTime{900, 600}));
  EXPECT_EQ(eased[59], (av::MediaTime{328 + 1196, 600}));
  // Half a second before the source: the lead-in stays inside its first 1/30 s.
  auto early = frames(-300, WallpaperMotionCurve::uniform);
  for (std::size_t k = 0; k < 15; ++k) EXPECT_LT(early[k], (av::MediaTime{1, 30})) << k;
  EXPECT_EQ(early[15], (av::MediaTime{0, 600}));
  EXPECT_EQ(early[16], (av::MediaTime{20, 600}));
  // The whole window before the source, or after its end: the first or last 1/30 s throughout.
  for (auto t : frames(-1200, WallpaperMotionCurve::easeIn)) EXPECT_LT(t, (av::MediaTime{1, 30}));
  for (auto t : frames(1800, WallpaperMotionCurve::easeOut)) {
    EXPECT_GE(t, (av::MediaTime{3000, 1000} - av::MediaTime{1, 30}));
    EXPECT_LE(t, (av::MediaTime{3000, 1000}));
  }
  // A source shorter than what is left of the window ends on its last 1/30 s.
  auto tail = frames(1500, WallpaperMotionCurve::uniform);
  EXPECT_EQ(tail[0], (av::MediaTime{1500, 600}));
  EXPECT_EQ(tail[14], (av::MediaTime{1780, 600}));
  EXPECT_GE(tail[15], (av::MediaTime{3000, 1000} - av::MediaTime{1, 30}));
}

// The frames really show the retimed source: a clip whose grey grows with time (80 t),
// uniform curve, cover at 1.5 s: offset 320 ticks, so frame k shows (320 + 20 k) / 600 s.
TEST(WallpaperRender, FramesShowTheSourceAlongTheCurve) {
  TempDir dir;
  const fs::path ramp = dir / "ramp.mov";
  ASSERT_EQ(av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "nullsrc=s=160x120:r=30:d=3,format=gray,geq=lum='T*80'", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", ramp.string()}),
            0);
  const Uuid asset = fixtures::id(1);
  const ProjectDocument project =
      wallpaperProject({fixtures::video(asset, 3000, 160, 120)}, {fixtures::place(asset, "full", 0, 1500)},
                       CustomRatio{240, 320}, WallpaperMotionCurve::uniform);
  const LivePhotoPair pair =
      TesselMediaEngine::render(wallpaperRequest(project), ResolvedSources{{asset, ResolvedMediaSource::video(ramp)}},
                                dir / "out", std::make_shared<RenderCancellation>(), {});
  auto stats = tool("ffprobe", {"-v", "error", "-f", "lavfi", "-i",
                                "movie=" + pair.videoURL().string() + ",signalstats", "-show_entries",
                                "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  ASSERT_TRUE(stats.ok) << stats.err;
  std::vector<double> luma;
  std::istringstream lines(stats.out);
  for (std::string l; std::getline(lines, l);) luma.push_back(std::stod(l));
  ASSERT_EQ(luma.size(), 60u);
  for (std::size_t k : {0u, 29u, 59u}) {
    const double shown = (320.0 + 20.0 * double(k)) / 600.0;
    // The frame on display at that time: the last one of the 30 fps source at or before it.
    const double frameStart = std::floor(shown * 30.0 + 1e-9) / 30.0;
    // The ramp is drawn in full-range grey and stored at standard range.
    EXPECT_NEAR(luma[k], 16.0 + 80.0 * frameStart * 219.0 / 255.0, 3.0) << k;
  }
}

// Mean luma of each frame of `movie` within a crop (an ffmpeg crop filter's arguments).
std::vector<double> lumaOfFrames(const fs::path& movie, const std::string& crop) {
  auto stats = tool("ffprobe", {"-v", "error", "-f", "lavfi", "-i",
                                "movie=" + movie.string() + ",crop=" + crop + ",signalstats", "-show_entries",
                                "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  EXPECT_TRUE(stats.ok) << stats.err;
  std::vector<double> luma;
  std::istringstream lines(stats.out);
  for (std::string l; std::getline(lines, l);) luma.push_back(std::stod(l));
  return luma;
}

// A window late in a long clip is read from the key frame before it, not from the clip's
// start: a 30 s clip whose first 20 s do not decode (their samples overwritten) renders from
// 24 s. Each frame shows the source frame the curve puts there: the source's top half counts
// the seconds in grey (8 levels a second), its bottom half the frame within its second (8
// levels a frame). Uniform curve, start 24 s, cover 1 s later: the window opens 580 ticks
// before 25 s, so output frame k shows source frame 721 + k.
TEST(WallpaperRender, ALateWindowIsReadFromTheKeyFrameBeforeIt) {
  TempDir dir;
  const fs::path clip = dir / "late.mov";
  ASSERT_EQ(av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "nullsrc=s=160x120:r=30:d=30,format=gray,"
                                        "geq=lum='if(lt(Y,H/2),T*8,mod(N,30)*8)'",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "60", "-pix_fmt",
                                        "yuv420p", clip.string()}),
            0);
  // The samples of the first 20 s overwritten: whatever reads them fails.
  auto packets = tool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time,pos,size",
                                  "-of", "json", clip.string()});
  ASSERT_TRUE(packets.ok) << packets.err;
  std::string bytes = readFile(clip);
  int damaged = 0;
  const Json listed = json::parse(packets.out);
  for (const Json& packet : listed["packets"]) {
    if (std::stod(packet["pts_time"].get<std::string>()) >= 20) continue;
    const std::size_t pos = std::stoul(packet["pos"].get<std::string>());
    const std::size_t size = std::stoul(packet["size"].get<std::string>());
    ASSERT_LE(pos + size, bytes.size());
    std::fill_n(bytes.begin() + std::ptrdiff_t(pos), size, '\xFF');
    ++damaged;
  }
  EXPECT_EQ(damaged, 600);
  std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;

  const Uuid asset = fixtures::id(1);
  const auto project = [&](std::int64_t startMs) {
    return wallpaperProject({fixtures::video(asset, 30000, 160, 120)}, {fixtures::place(asset, "full", startMs, 1000)},
                            CustomRatio{240, 320}, WallpaperMotionCurve::uniform);
  };
  const Json sources{{asset.text(), Json{{"video", clip.string()}}}};
  // The damage is real: a window at the start fails on it.
  const EngineRun early = runEngine(dir.path(), "render", renderInput(wallpaperRequest(project(0)), sources, dir / "early"),
                                    {"--purpose", "lockScreenWallpaper"});
  EXPECT_EQ(early.status, 1) << early.out;
  EXPECT_EQ(names(dir / "early"), std::vector<std::string>{});

  const fs::path out = dir / "late";
  const EngineRun run = runEngine(dir.path(), "render", renderInput(wallpaperRequest(project(24000)), sources, out),
                                  {"--purpose", "lockScreenWallpaper"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(names(out), (std::vector<std::string>{"cover.heic", "paired.mov"}));
  // Stored a quarter turn counter-clockwise: the shown top half is the stored left half.
  const std::vector<double> seconds = lumaOfFrames(out / "paired.mov", "iw/4:ih/2:iw/8:ih/4");
  const std::vector<double> frames = lumaOfFrames(out / "paired.mov", "iw/4:ih/2:iw*5/8:ih/4");
  ASSERT_EQ(seconds.size(), 60u);
  ASSERT_EQ(frames.size(), 60u);
  // Full-range grey stored at standard range.
  const auto coded = [](double grey) { return 16.0 + grey * 219.0 / 255.0; };
  for (std::size_t k = 0; k < 60; ++k) {
    const std::size_t n = 721 + k;
    EXPECT_NEAR(seconds[k], coded(8.0 * double(n) / 30.0), 3.0) << k;
    EXPECT_NEAR(frames[k], coded(8.0 * double(n % 30)), 3.0) << k;
  }
}

// Ctrl-C while the clip is decoded toward a late window (its one key frame is at its start,
// so all of the way there is decoded) ends the command at once, and the folder it made is
// gone.
TEST(WallpaperRender, CtrlCWhileReadingTowardALateWindowEndsItAndLeavesNothing) {
  TempDir dir;
  const fs::path clip = dir / "one-key-frame.mov";
  ASSERT_EQ(av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=s=1280x720:r=30:d=30", "-c:v", "libx264", "-preset", "ultrafast",
                                        "-x264-params", "keyint=infinite:scenecut=0", "-pix_fmt", "yuv420p",
                                        clip.string()}),
            0);
  const Uuid asset = fixtures::id(1);
  const ProjectDocument project =
      wallpaperProject({fixtures::video(asset, 30000, 1280, 720)}, {fixtures::place(asset, "full", 24000, 1000)},
                       CustomRatio{1440, 1920});
  const fs::path out = dir / "new" / "wallpaper";
  EngineProcess engine(dir.path(), "render",
                       renderInput(wallpaperRequest(project), Json{{asset.text(), Json{{"video", clip.string()}}}}, out),
                       {"--purpose", "lockScreenWallpaper"});
  ASSERT_GT(engine.pid(), 0);
  const auto ended = [&] {
    siginfo_t info{};
    // Looked at without reaping it, so that wait() still reads its status.
    return waitid(P_PID, engine.pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  };
  // Every clip laid out: next comes the reading toward the window.
  while (engine.errorOutput().find(R"({"fraction":0.2,"stage":"preparing"})") == std::string::npos && !ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(ended()) << engine.errorOutput();
  ASSERT_EQ(kill(engine.pid(), SIGINT), 0);
  // A generous bound, far below what the whole way to 24 s costs when it is not stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool endedInTime = ended();
  if (!endedInTime) kill(engine.pid(), SIGKILL);
  const EngineRun run = engine.wait();
  EXPECT_TRUE(endedInTime);
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_EQ(run.out, "{\"error\":{\"kind\":\"cancelled\",\"message\":\"cancelled\"}}\n");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(WallpaperRender, GuardsFailWithTheirTexts) {
  TempDir dir;
  const Uuid video = fixtures::id(1), photo = fixtures::id(2);
  const fs::path still = dir / "still.jpg";
  image::writeJpeg(still, image::Bitmap::make(64, 48, image::PixelFormat::bgra), image::JpegOptions{});
  const ResolvedSources sources{{video, ResolvedMediaSource::video(clipOnce().path)},
                                {photo, ResolvedMediaSource::photo(still)}};
  const SourceAsset clip = fixtures::video(video, 3000, 320, 240);
  const SourceAsset picture = fixtures::photo(photo, 64, 48);
  // Placed, but without a resolved source: a render that passed every guard stops there.
  const SourceAsset unresolved = fixtures::video(fixtures::id(9), 3000, 320, 240);
  const std::string tooLarge = "封面尺寸超过安全输出上限", missing = "找不到素材文件";
  const SourceAsset resolved = fixtures::video(video, 3000, 320, 240);
  struct Case {
    const char* name;
    ProjectDocument project;
    RenderPurpose purpose;
    std::string expected;
  };
  const Case cases[] = {
      {"photos only", wallpaperProject({picture}, {fixtures::place(photo, "full")}, {240, 320}),
       RenderPurpose::lockScreenWallpaper, "请添加视频或实况素材"},
      // The canvas pixels are guarded at the wallpaper's limit (24,473,088 pixels); a canvas
      // that passes goes on until the missing source.
      {"4948 square", wallpaperProject({unresolved}, {fixtures::place(fixtures::id(9), "full")}, {4948, 4948}),
       RenderPurpose::lockScreenWallpaper, tooLarge},
      {"4946 square", wallpaperProject({unresolved}, {fixtures::place(fixtures::id(9), "full")}, {4946, 4946}),
       RenderPurpose::lockScreenWallpaper, missing},
      {"8194 wide", wallpaperProject({unresolved}, {fixtures::place(fixtures::id(9), "full")}, {8194, 8192}),
       RenderPurpose::lockScreenWallpaper, tooLarge},
      // A wallpaper always lasts its fixed window, whatever the project says.
      {"off-grid wallpaper", wallpaperProject({unresolved}, {fixtures::place(fixtures::id(9), "full")}, {240, 320},
                                              WallpaperMotionCurve::uniform, 50),
       RenderPurpose::lockScreenWallpaper, missing},
      {"off-grid Live Photo", wallpaperProject({unresolved}, {fixtures::place(fixtures::id(9), "full")}, {240, 320},
                                               WallpaperMotionCurve::uniform, 50),
       RenderPurpose::livePhoto, "Live 时长超出有效范围，精度必须为 0.1 秒"},
      // Refused by the encoder after the folder (and its missing parent) was made.
      {"1x1/canvas", wallpaperProject({resolved}, {fixtures::place(video, "full", 0, 1500)}, {1, 1}),
       RenderPurpose::lockScreenWallpaper, "无法建立动态锁屏编码器"},
      // Stored 40 × 32: a size the encoder takes but mishandles (a heap corruption at its end).
      {"32x40", wallpaperProject({resolved}, {fixtures::place(video, "full", 0, 1500)}, {32, 40}),
       RenderPurpose::lockScreenWallpaper, "无法建立动态锁屏编码器"},
      {"a video under a second", wallpaperProject({fixtures::video(video, 999, 320, 240)},
                                                  {fixtures::place(video, "full")}, {240, 320}),
       RenderPurpose::lockScreenWallpaper, "视频至少需要 1 秒"},
  };
  for (const Case& c : cases) {
    // A failed render leaves no folder it made.
    const fs::path out = dir / c.name;
    RenderRequest request(c.project, CanvasSize(240, 320), RenderAudioPolicy::perPlacement, CanvasSize(240, 320),
                          RenderDynamicRange::sdr, c.purpose);
    const std::string failure = failureOf([&] {
      TesselMediaEngine::render(request, sources, out, std::make_shared<RenderCancellation>(), {});
    });
    EXPECT_EQ(failure, c.expected) << c.name;
    EXPECT_FALSE(fs::exists(dir / *fs::path(c.name).begin())) << c.name;
  }
}

// Frames of the display size, counted: the encoder gets exactly 60.
TEST(WallpaperRender, FrameCountOtherThanSixtyFails) {
  TempDir dir;
  const WallpaperOutputGeometry geometry(CanvasSize(64, 96));
  const image::Bitmap frame = image::Bitmap::make(64, 96, image::PixelFormat::bgra);
  for (const auto& [count, expected] :
       std::vector<std::pair<int, std::string>>{{59, "动态锁屏解码未生成完整帧"}, {61, "动态锁屏合成帧数量无效"}}) {
    int given = 0;
    MonotonicMediaProgress progress(nullptr);
    const std::string failure = failureOf([&] {
      TesselMediaEngine::renderWallpaper([&]() -> const image::Bitmap* { return given++ < count ? &frame : nullptr; },
                                         dir.path(), "ID", geometry, std::make_shared<RenderCancellation>(), {},
                                         progress);
    });
    EXPECT_EQ(failure, expected) << count;
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{}) << count;
  }
}

// The cover is written while the movie's last frames are still encoding, from the cover
// frame decoded back from the encoder's stream: the same photo as one taken from the
// finished movie's frame at the cover tick.
TEST(WallpaperRender, CoverIsTheFinishedMoviesFrameAtTheCoverTick) {
  TempDir dir;
  const Uuid asset = fixtures::id(1);
  const ProjectDocument project = wallpaperProject({fixtures::video(asset, 3000, 320, 240)},
                                                   {fixtures::place(asset, "full", 0, 1500)}, CustomRatio{240, 320});
  const LivePhotoPair pair = TesselMediaEngine::render(
      wallpaperRequest(project), ResolvedSources{{asset, ResolvedMediaSource::video(clipOnce().path)}}, dir / "out",
      std::make_shared<RenderCancellation>(), {});
  const fs::path again = dir / "again.heic";
  TesselMediaEngine::writeWallpaperCover(pair.videoURL(), again, pair.contentIdentifier(),
                                         WallpaperOutputGeometry(CanvasSize(240, 320)),
                                         std::make_shared<RenderCancellation>());
  const image::Bitmap written = image::decode(pair.photoURL(), image::PixelFormat::rgb);
  const image::Bitmap taken = image::decode(again, image::PixelFormat::rgb);
  EXPECT_EQ(written.width, 320);
  EXPECT_EQ(written.height, 240);
  EXPECT_TRUE(written.pixels == taken.pixels);
}

TEST(WallpaperRender, CoverFrameMustSitExactlyOnTheCoverTick) {
  TempDir dir;
  // At 30 frames a second no frame starts at 290/600 s.
  const fs::path movie = dir / "thirty.mov";
  makeMovie(movie, MovieSpec{.width = 64, .height = 48, .seconds = 1,
                             .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
  EXPECT_EQ(failureOf([&] {
              TesselMediaEngine::writeWallpaperCover(movie, dir / "cover.heic", "ID",
                                                     WallpaperOutputGeometry(CanvasSize(48, 64)),
                                                     std::make_shared<RenderCancellation>());
            }),
            TesselCoreError::invalidLivePhoto().localizedDescription());
  EXPECT_FALSE(fs::exists(dir / "cover.heic"));
}

// A stop at any stage leaves none of the render's files, and an earlier run's pair stays as
// it was.
TEST(WallpaperRender, StopAtAnyStageLeavesNothing) {
  const Uuid asset = fixtures::id(1);
  const ProjectDocument project = wallpaperProject({fixtures::video(asset, 3000, 320, 240)},
                                                   {fixtures::place(asset, "full", 0, 1500)}, CustomRatio{240, 320});
  const ResolvedSources sources{{asset, ResolvedMediaSource::video(clipOnce().path)}};
  for (const std::string stage : {"rendering", "finalizing", "packaging", "cover", "validating"}) {
    TempDir out;
    std::ofstream(out / "paired.mov") << "earlier movie";
    std::ofstream(out / "cover.heic") << "earlier cover";
    auto token = std::make_shared<RenderCancellation>();
    const std::string failure = failureOf([&] {
      TesselMediaEngine::render(wallpaperRequest(project), sources, out.path(), token, [&](const MediaProgress& p) {
        if (p.stage == stage) token->cancel(RenderCancellation::Reason::user);
      });
    });
    EXPECT_EQ(failure, "cancelled") << stage;
    EXPECT_EQ(names(out.path()), (std::vector<std::string>{"cover.heic", "paired.mov"})) << stage;
    EXPECT_EQ(readFile(out / "paired.mov"), "earlier movie") << stage;
    EXPECT_EQ(readFile(out / "cover.heic"), "earlier cover") << stage;
  }
}

}  // namespace
}  // namespace tessel::core::enginetest
