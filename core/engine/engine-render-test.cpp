// Renders through the library on small movies made at test time: the guards and their
// texts, what a failed or stopped render leaves behind, the watchdog and cancellation.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include "core/engine/engine-test-support.h"
#include "core/engine/clock-video.h"
#include "core/engine/color-compositor.h"
#include "core/engine/engine.h"
#include "core/engine/media-sources.h"
#include "core/model/core-error.h"
#include "core/model/live-photo-pair.h"
#include "platform/colour/colour.h"
#include "platform/image/color-profile.h"
#include "platform/image/image.h"
#include "platform/process/test-tools.h"

namespace tessel::core::enginetest {
namespace {

const CanvasSize kSmall(360, 640);

struct Fixtures {
  TempDir dir;
  fs::path clip = dir / "clip.mov";
  fs::path still = dir / "still.jpg";
  Fixtures() {
    makeMovie(clip, MovieSpec{.width = 320, .height = 240, .seconds = 2,
                              .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, .audio = true});
    image::Bitmap b = image::Bitmap::make(64, 32, image::PixelFormat::bgra);
    std::fill(b.pixels.begin(), b.pixels.end(), std::uint8_t{200});
    image::JpegOptions options;
    options.orientation = 6;
    image::writeJpeg(still, b, options);
  }
};

Fixtures& fixturesOnce() {
  static Fixtures f;
  return f;
}

class EngineLibrary : public ::testing::Test {
 protected:
  Fixtures& f = fixturesOnce();
  TempDir out;
  const Uuid video = fixtures::id(1), photo = fixtures::id(2), live = fixtures::id(3);

  ProjectDocument single(const SourceAsset& asset, std::int64_t durationMs = 1000) {
    return fixtures::document(TemplateID::single, {asset}, {placeWithAudio(asset.id(), "full")}, durationMs);
  }
  RenderRequest request(ProjectDocument project, CanvasSize canvas = kSmall, CanvasSize cover = kSmall) {
    return RenderRequest(std::move(project), canvas, RenderAudioPolicy::perPlacement, cover, RenderDynamicRange::sdr,
                         RenderPurpose::livePhoto);
  }
  // An earlier run's movie in the output folder: a failed render must not delete what it
  // did not write.
  void plantForeignMovie() {
    fs::create_directories(out.path());
    std::ofstream(out / "paired.mov") << "earlier";
  }
  bool foreignMovieIntact() { return readFile(out / "paired.mov") == "earlier"; }
  // An earlier run's whole pair in `folder`.
  static void plantEarlierPair(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "paired.mov") << "earlier movie";
    std::ofstream(folder / "cover.jpg") << "earlier cover";
  }
  static void expectEarlierPair(const fs::path& folder, const std::string& name) {
    EXPECT_EQ(names(folder), (std::vector<std::string>{"cover.jpg", "paired.mov"})) << name;
    EXPECT_EQ(readFile(folder / "paired.mov"), "earlier movie") << name;
    EXPECT_EQ(readFile(folder / "cover.jpg"), "earlier cover") << name;
  }
};

TEST_F(EngineLibrary, GuardsFailWithTheirTextsAndLeaveOtherFilesAlone) {
  auto token = [] { return std::make_shared<RenderCancellation>(); };
  const SourceAsset clip = fixtures::video(video, 2000, 320, 240);
  const SourceAsset still = fixtures::photo(photo, 32, 64);
  const SourceAsset motion = fixtures::livePhoto(live, 2000, 32, 64, 320, 240);
  const ResolvedSources asVideo{{video, ResolvedMediaSource::video(f.clip)}};
  struct Case {
    const char* name;
    RenderRequest request;
    ResolvedSources sources;
    std::string expected;
  } cases[] = {
      {"off-grid duration", request(single(clip, 999)), asVideo, "Live 时长超出有效范围，精度必须为 0.1 秒"},
      {"cover too large", request(single(clip), kSmall, CanvasSize(9000, 10)), asVideo, "封面尺寸超过安全输出上限"},
      {"movie too large", request(single(clip), CanvasSize(20000, 20000)), asVideo, "封面尺寸超过安全输出上限"},
      {"no files", request(single(clip)), {}, "找不到素材文件"},
      {"photo as video", request(single(still)), {{photo, ResolvedMediaSource::video(f.clip)}}, "照片资源类型不匹配"},
      {"video as photo", request(single(clip)), {{video, ResolvedMediaSource::photo(f.still)}}, "动态资源类型不匹配"},
      {"live as video", request(single(motion)), {{live, ResolvedMediaSource::video(f.clip)}},
       "Live Photo 缺少匹配的照片或动态资源"},
      {"unknown slot", request(fixtures::document(TemplateID::single, {clip}, {placeWithAudio(video, "nowhere")}, 1000)),
       asVideo, "画格素材引用无效"},
  };
  for (Case& c : cases) {
    plantForeignMovie();
    EXPECT_EQ(failureOf([&] { TesselMediaEngine::render(c.request, c.sources, out.path(), token(), {}); }), c.expected)
        << c.name;
    EXPECT_TRUE(foreignMovieIntact()) << c.name;
    EXPECT_EQ(names(out.path()), std::vector<std::string>{"paired.mov"}) << c.name;
  }
  // Every URL handed over plainly is a video: a photo asset then fails its kind check.
  EXPECT_EQ(failureOf([&] {
              TesselMediaEngine::render(request(single(still)), std::map<Uuid, fs::path>{{photo, f.still}}, out.path(),
                                        token(), {});
            }),
            "照片资源类型不匹配");
}

TEST_F(EngineLibrary, PhotoWithOrientationAndRotatedClipRender) {
  const fs::path rotated = f.dir / "rotated.mov";
  if (!fs::exists(rotated)) {
    makeMovie(rotated, MovieSpec{.width = 320, .height = 240, .seconds = 2,
                                 .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, .rotate = 90});
  }
  auto project = fixtures::document(
      TemplateID::stack2, {fixtures::video(video, 2000, 240, 320), fixtures::photo(photo, 32, 64)},
      {placeWithAudio(video, "top", 0, 0, 90), fixtures::place(photo, "bottom")}, 1000);
  std::vector<MediaProgress> reports;
  const LivePhotoPair pair = TesselMediaEngine::render(
      request(project), ResolvedSources{{video, ResolvedMediaSource::video(rotated)}, {photo, ResolvedMediaSource::photo(f.still)}},
      out.path(), std::make_shared<RenderCancellation>(), [&](const MediaProgress& p) { reports.push_back(p); });
  EXPECT_TRUE(fs::exists(pair.videoURL()));
  EXPECT_EQ(names(out.path()), (std::vector<std::string>{"cover.jpg", "paired.mov"}));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (MediaProgress{"completed", 1.0}));
  // The cover's bottom slot shows the still (grey 200 in sRGB, a little less in P3).
  const image::Bitmap cover = image::decode(pair.photoURL(), image::PixelFormat::rgb);
  const std::uint8_t* p = cover.pixels.data() + (std::size_t(cover.height * 3 / 4) * cover.width + cover.width / 2) * 3;
  EXPECT_NEAR(p[1], 200, 8);
}

TEST_F(EngineLibrary, WatchdogWithAnInjectedIdleLimitStopsTheRenderAndCleansUp) {
  plantForeignMovie();
  TesselMediaEngine::RenderOptions options;
  options.watchdog = WatchdogLimits{std::chrono::milliseconds(0), std::chrono::hours(1), std::chrono::milliseconds(2)};
  auto token = std::make_shared<RenderCancellation>();
  const std::string failure = failureOf([&] {
    TesselMediaEngine::render(request(single(fixtures::video(video, 2000, 320, 240), 3000)),
                              ResolvedSources{{video, ResolvedMediaSource::video(f.clip)}}, out.path(), token, {}, {},
                              options);
  });
  EXPECT_EQ(failure, "生成等待超时，请重试或降低画质。");
  EXPECT_EQ(names(out.path()), std::vector<std::string>{"paired.mov"});
  EXPECT_TRUE(foreignMovieIntact());
}

// The total limit holds even while progress keeps coming: the idle limit never runs out here.
TEST_F(EngineLibrary, WatchdogWithAnInjectedTotalLimitStopsABusyRenderAndCleansUp) {
  plantForeignMovie();
  TesselMediaEngine::RenderOptions options;
  options.watchdog = WatchdogLimits{std::chrono::hours(1), std::chrono::milliseconds(0), std::chrono::milliseconds(2)};
  auto token = std::make_shared<RenderCancellation>();
  int reports = 0;
  const std::string failure = failureOf([&] {
    TesselMediaEngine::render(request(single(fixtures::video(video, 2000, 320, 240), 3000)),
                              ResolvedSources{{video, ResolvedMediaSource::video(f.clip)}}, out.path(), token,
                              [&](const MediaProgress&) { ++reports; }, {}, options);
  });
  EXPECT_EQ(failure, "生成等待超时，请重试或降低画质。");
  EXPECT_EQ(token->reason(), RenderCancellation::Reason::timedOut);
  EXPECT_EQ(names(out.path()), std::vector<std::string>{"paired.mov"});
  EXPECT_TRUE(foreignMovieIntact());
}

TEST_F(EngineLibrary, CancelWhileRenderingRemovesWhatTheRenderWrote) {
  auto token = std::make_shared<RenderCancellation>();
  std::atomic<bool> stopped{false};
  std::thread stopper;
  const std::string failure = failureOf([&] {
    TesselMediaEngine::render(request(single(fixtures::video(video, 2000, 320, 240), 2000)),
                              ResolvedSources{{video, ResolvedMediaSource::video(f.clip)}}, out.path(), token,
                              [&](const MediaProgress& p) {
                                // Stopped from another thread while frames are being encoded.
                                if (p.stage == "rendering" && !stopped.exchange(true)) {
                                  stopper = std::thread([token] { token->cancel(RenderCancellation::Reason::user); });
                                  stopper.join();
                                }
                              });
  });
  EXPECT_EQ(failure, "cancelled");
  EXPECT_TRUE(names(out.path()).empty());
}

// A stop at any stage leaves an earlier run's pair in the folder exactly as it was, and none
// of this render's files.
TEST_F(EngineLibrary, StopAtAnyStageKeepsTheEarlierPair) {
  for (const std::string stage : {"preparing", "rendering", "finalizing", "cover", "validating"}) {
    const fs::path folder = out / stage;
    plantEarlierPair(folder);
    auto token = std::make_shared<RenderCancellation>();
    const std::string failure = failureOf([&] {
      TesselMediaEngine::render(request(single(fixtures::video(video, 2000, 320, 240))),
                                ResolvedSources{{video, ResolvedMediaSource::video(f.clip)}}, folder, token,
                                [&](const MediaProgress& p) {
                                  if (p.stage == stage) token->cancel(RenderCancellation::Reason::user);
                                });
    });
    EXPECT_EQ(failure, "cancelled") << stage;
    expectEarlierPair(folder, stage);
  }
}

TEST_F(EngineLibrary, FailureAfterTheMovieRemovesTheMovieAndKeepsTheEarlierPair) {
  // The Live Photo's own still is the cover but does not decode: the movie is already written.
  const fs::path broken = out / "broken.jpg";
  plantEarlierPair(out / "result");
  std::ofstream(broken) << "not a picture";
  SourceAsset asset = fixtures::livePhoto(live, 2000, 32, 64, 320, 240);
  Placement placement = placeWithAudio(live, "full");
  placement.coverSource = CoverSource::originalPhoto;
  auto project = fixtures::document(TemplateID::single, {asset}, {placement}, 1000);
  EXPECT_EQ(failureOf([&] {
              TesselMediaEngine::render(request(project), ResolvedSources{{live, ResolvedMediaSource::livePhoto(broken, f.clip)}},
                                        out.path() / "result", std::make_shared<RenderCancellation>(), {});
            }),
            "无法解码照片");
  expectEarlierPair(out / "result", "cover failed");
}

// Stopped while encoding: a folder the render made is gone again (its missing parent too),
// and a folder holding an earlier run's pair keeps it untouched.
TEST_F(EngineLibrary, CtrlCStopsTheCommandAndLeavesNothing) {
  const fs::path fresh = out / "new" / "result", earlier = out / "earlier";
  plantEarlierPair(earlier);
  for (const fs::path& folder : {fresh, earlier}) {
    auto project = single(fixtures::video(video, 2000, 320, 240), 3000);
    const Json input = renderInput(request(project, CanvasSize(1080, 1920), CanvasSize(1080, 1920)),
                                   Json{{video.text(), Json{{"video", f.clip.string()}}}}, folder);
    EngineProcess engine(out.path(), "render", input);
    ASSERT_GT(engine.pid(), 0);
    while (engine.errorOutput().find("\"rendering\"") == std::string::npos) {
      siginfo_t ended{};
      // Looked at without reaping it, so that wait() still reads its status.
      if (waitid(P_PID, engine.pid(), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(engine.pid(), SIGINT);
    const EngineRun run = engine.wait();
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(run.json()["error"]["kind"], "cancelled");
  }
  EXPECT_FALSE(fs::exists(out / "new"));
  expectEarlierPair(earlier, "stopped");
}


// The pair is published all or none: when the cover cannot take its name (a folder stands
// there), the movie already renamed into place is undone, back to the earlier one or to
// nothing, and no working file is left.
TEST_F(EngineLibrary, CoverThatCannotBePublishedLeavesTheEarlierFilesAsTheyWere) {
  for (const bool earlierMovie : {true, false}) {
    const fs::path folder = out / (earlierMovie ? "earlier" : "fresh");
    fs::create_directories(folder / "cover.jpg");
    std::ofstream(folder / "cover.jpg" / "keep.txt") << "user's";
    if (earlierMovie) std::ofstream(folder / "paired.mov") << "earlier movie";
    const std::string failure = failureOf([&] {
      TesselMediaEngine::render(request(single(fixtures::video(video, 2000, 320, 240))),
                                ResolvedSources{{video, ResolvedMediaSource::video(f.clip)}}, folder,
                                std::make_shared<RenderCancellation>(), {});
    });
    EXPECT_NE(failure, "succeeded") << earlierMovie;
    EXPECT_EQ(names(folder), earlierMovie ? (std::vector<std::string>{"cover.jpg", "paired.mov"})
                                          : std::vector<std::string>{"cover.jpg"});
    // Compared as a flag: a replaced movie would print megabytes.
    if (earlierMovie) {
      EXPECT_TRUE(readFile(folder / "paired.mov") == "earlier movie");
    }
    EXPECT_EQ(names(folder / "cover.jpg"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(readFile(folder / "cover.jpg" / "keep.txt"), "user's");
  }
}

// Nothing can clean up after SIGKILL, so the next render alone in the folder removes the
// killed one's working files: only regular files named exactly as the engine names them
// that no live render holds locked. Look-alikes and a held file stay.
TEST_F(EngineLibrary, NextRenderRemovesTheWorkingFilesOfAKilledOne) {
  const fs::path folder = out / "result";
  fs::create_directories(folder);
  const std::string upper = Uuid::random().text();
  std::string lower = upper;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::vector<std::string> lookAlikes = {
      ".paired-" + lower + ".mov",       ".paired-draft.mov",       "paired-" + upper + ".mov",
      ".cover-" + upper + ".jpg.bak",    ".cover-" + upper + ".png", ".Paired-" + upper + ".mov",
      ".paired-" + upper + "0.mov",      ".notes-" + upper + ".mov"};
  for (const std::string& name : lookAlikes) std::ofstream(folder / name) << "user's";
  const std::string folderLike = ".clock-" + Uuid::random().text() + ".mov";
  fs::create_directories(folder / folderLike / "inside");
  const std::string linkLike = ".cover-" + Uuid::random().text() + ".heic";
  std::ofstream(out / "target") << "user's";
  fs::create_symlink(out / "target", folder / linkLike);
  // A live render's file: held locked, as the render holds its own.
  const std::string held = ".cover-" + Uuid::random().text() + ".jpg";
  const int heldLock = ::open((folder / held).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(heldLock, 0);
  ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);

  const Json sources{{video.text(), Json{{"video", f.clip.string()}}}};
  auto project = single(fixtures::video(video, 2000, 320, 240), 2000);
  const auto working = [&] {
    std::vector<std::string> found;
    for (const std::string& name : names(folder)) {
      for (const std::string prefix : {".paired-", ".clock-"}) {
        if (!name.starts_with(prefix) || !name.ends_with(".mov") || name == folderLike) continue;
        const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (Uuid::parse(id) && Uuid::parse(id)->text() == id) found.push_back(name);
      }
    }
    return found;
  };
  {
    // Large enough to be caught while encoding.
    EngineProcess engine(out.path(), "render",
                         renderInput(request(project, CanvasSize(1080, 1920), CanvasSize(1080, 1920)), sources, folder));
    ASSERT_GT(engine.pid(), 0);
    // Killed once the movie's working file is there.
    for (;;) {
      const std::vector<std::string> found = working();
      if (std::any_of(found.begin(), found.end(), [](const std::string& n) { return n.starts_with(".paired-"); })) break;
      siginfo_t ended{};
      ASSERT_EQ(::waitid(P_PID, id_t(engine.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
      ASSERT_EQ(ended.si_pid, 0) << "ended before its working files were seen: " << engine.errorOutput();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(engine.pid(), SIGKILL);
    EXPECT_EQ(engine.wait().status, 128 + SIGKILL);
  }
  ASSERT_EQ(working().size(), 2u) << "the killed render's movie and clock";
  // The movie rewriter's temporary, as a kill during the metadata rewrite leaves it.
  const std::string partial = ".paired-" + Uuid::random().text() + ".mov.0badcafe.partial";
  std::ofstream(folder / partial) << "half a movie";
  for (const std::string& name : {".paired-" + upper + ".mov.0BADCAFE.partial", ".paired-" + upper + ".mov.partial",
                                  ".paired-" + upper + ".mov.0badcafe.partial.old"}) {
    std::ofstream(folder / name) << "user's";
    lookAlikes.push_back(name);
  }

  // While another render is live in the folder nothing is swept: its movie's working file
  // is briefly not the one it locked while the metadata is rewritten.
  {
    const int otherRender = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(otherRender, 0);
    ASSERT_EQ(::flock(otherRender, LOCK_SH), 0);
    const EngineRun alongside = runEngine(out.path(), "render", renderInput(request(project), sources, folder));
    ::close(otherRender);
    ASSERT_EQ(alongside.status, 0) << alongside.out << alongside.err;
    EXPECT_EQ(working().size(), 2u);
    EXPECT_TRUE(fs::exists(folder / partial));
  }

  const EngineRun run = runEngine(out.path(), "render", renderInput(request(project), sources, folder));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string id = run.json()["contentIdentifier"];
  EXPECT_NO_THROW(TesselMediaEngine::validate(LivePhotoPair(folder / "cover.jpg", folder / "paired.mov", id), 2000, nullptr));
  std::vector<std::string> expected = lookAlikes;
  expected.insert(expected.end(), {"cover.jpg", "paired.mov", folderLike, linkLike, held});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(folder), expected);
  for (const std::string& name : lookAlikes) EXPECT_EQ(readFile(folder / name), "user's") << name;
  EXPECT_TRUE(fs::exists(folder / folderLike / "inside"));
  EXPECT_EQ(readFile(folder / linkLike), "user's");
  ::close(heldLock);
}

// Clips and photos of extreme shape aspect-filled into a slot are drawn far larger than any
// picture the movie layer decodes (a 1080 × 2 clip fills 640 rows at 345,600 columns): they
// render, the slot showing the source's middle in the movie and on the cover.
TEST_F(EngineLibrary, ExtremeShapesFillTheirSlot) {
  auto solid = [&](const std::string& name, int w, int h, const std::vector<std::string>& codec) {
    const fs::path path = f.dir / name;
    if (fs::exists(path)) return path;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x30C060:size=" + size + ":rate=30",
                                     "-frames:v", path.extension() == ".jpg" ? "1" : "30"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path.string());
    EXPECT_EQ(av::testing::run("ffmpeg", args), 0) << name;
    return path;
  };
  // Tagged, so the decoder need not guess the matrix from the picture's size.
  const std::vector<std::string> h264 = {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-colorspace", "bt709",
                                         "-color_primaries", "bt709", "-color_trc", "bt709"};
  const std::vector<std::string> hlg = {"-vf", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
                                        "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                        "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace",
                                        "bt2020nc", "-tag:v", "hvc1"};
  struct Case {
    std::string name;
    int width, height;
    bool photo, hdr;
    std::int64_t rotation;
  } cases[] = {
      {"thin.mov", 1080, 2, false, false, 0},
      {"tall.mov", 2, 1080, false, false, 0},
      {"thin.jpg", 1024, 2, true, false, 90},  // turned a quarter: drawn 360 wide, 184,320 tall
      {"thin-hlg.mov", 1024, 16, false, true, 0},  // the encoder's smallest height
  };
  for (const Case& c : cases) {
    const fs::path source = solid(c.name, c.width, c.height, c.photo ? std::vector<std::string>{} : c.hdr ? hlg : h264);
    const SourceAsset asset = c.photo ? fixtures::photo(photo, c.width, c.height)
                                      : fixtures::video(video, 1000, c.width, c.height);
    const ResolvedSources sources{{asset.id(), c.photo ? ResolvedMediaSource::photo(source)
                                                       : ResolvedMediaSource::video(source)}};
    ProjectDocument project = fixtures::document(TemplateID::single, {asset},
                                                 {placeWithAudio(asset.id(), "full", 0, 0, c.rotation)}, 1000);
    project.canvas.watermark.mode = WatermarkMode::none;
    RenderRequest r(project, kSmall, RenderAudioPolicy::perPlacement, kSmall,
                    c.hdr ? RenderDynamicRange::preserveHDR : RenderDynamicRange::sdr, RenderPurpose::livePhoto);
    const fs::path folder = out / c.name;
    LivePhotoPair pair("", "", "");
    auto token = std::make_shared<RenderCancellation>();
    ASSERT_EQ(failureOf([&] { pair = TesselMediaEngine::render(r, sources, folder, token, {}); }), "succeeded") << c.name;
    EXPECT_EQ(pair.photoURL().extension(), c.hdr ? ".heic" : ".jpg") << c.name;
    EXPECT_NO_THROW(TesselMediaEngine::validate(pair, 1000, nullptr)) << c.name;
    // Every corner and the middle show the source's green, not the background (standard range;
    // the HLG road is brought back through the tone map, so only its grey level is known).
    const image::Bitmap frame = MediaSources::frame(pair.videoURL(), 500, nullptr);
    const image::Bitmap cover = image::decode(pair.photoURL(), image::PixelFormat::bgra);
    for (const image::Bitmap* picture : {&frame, &cover}) {
      for (auto [x, y] : {std::pair{2, 2}, {picture->width - 3, 2}, {picture->width / 2, picture->height / 2},
                          {2, picture->height - 3}, {picture->width - 3, picture->height - 3}}) {
        const std::uint8_t* p = picture->pixels.data() + std::size_t(y) * picture->stride() + std::size_t(x) * 4;
        const std::string where = c.name + (picture == &frame ? " movie " : " cover ") + std::to_string(x) + "," +
                                  std::to_string(y);
        EXPECT_GT(p[1], 100) << where;
        if (!c.hdr) {
          EXPECT_NEAR(p[1], 0xC0, 16) << where;
          EXPECT_LT(p[2], 0x70) << where;
        }
      }
    }
  }
}

// A clip cut short (a copy that stopped inside its samples: 40 % of a 3 s clip's bytes) fails
// the render naming it, sound on or off, and leaves nothing behind. A clip that ends after its
// last sample (a trailing box cut away), or an intact one shorter than the Live duration,
// renders, holding its last frame to the end.
TEST_F(EngineLibrary, AClipCutShortFailsNamedAndLeavesNothing) {
  const fs::path whole = f.dir / "whole.mov";
  if (!fs::exists(whole)) {
    makeMovie(whole, MovieSpec{.width = 320, .height = 240, .seconds = 3,
                               .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}, .audio = true,
                               .extra = {"-movflags", "+faststart"}});  // the index first, as phones write it
  }
  const std::string bytes = readFile(whole);
  std::ofstream(f.dir / "cut.mov", std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 5);
  std::ofstream(f.dir / "trailing-cut.mov", std::ios::binary)
      << bytes << std::string("\0\0\x04\0free", 8) << std::string(512, '\0');  // a 1 KiB box, cut in half
  const Uuid id = fixtures::id(5);
  struct Case {
    const char* name;
    fs::path clip;
    std::int64_t clipMs;
    bool sound;
    std::string expected;
  } cases[] = {
      {"cut", f.dir / "cut.mov", 3000, true, "视频解码未完成：cut.mov"},
      {"cut, silent", f.dir / "cut.mov", 3000, false, "视频解码未完成：cut.mov"},
      {"cut after its samples", f.dir / "trailing-cut.mov", 3000, true, "succeeded"},
      {"intact, shorter than the Live duration", f.clip, 2000, true, "succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceAsset asset = fixtures::video(id, c.clipMs, 320, 240);
    Placement placement = c.sound ? placeWithAudio(id, "full") : fixtures::place(id, "full");
    const ProjectDocument project = fixtures::document(TemplateID::single, {asset}, {placement}, 3000);
    const fs::path folder = out / c.name;
    LivePhotoPair pair("", "", "");
    EXPECT_EQ(failureOf([&] {
                pair = TesselMediaEngine::render(request(project),
                                                 ResolvedSources{{id, ResolvedMediaSource::video(c.clip)}}, folder,
                                                 std::make_shared<RenderCancellation>(), {});
              }),
              c.expected);
    if (c.expected != "succeeded") {
      EXPECT_FALSE(fs::exists(folder)) << names(folder).size();
      continue;
    }
    // The last picture stays from the clip's end to the movie's: the same at 2.5 s and 2.95 s.
    const image::Bitmap late = MediaSources::frame(pair.videoURL(), 2950, nullptr);
    const image::Bitmap held = MediaSources::frame(pair.videoURL(), c.clipMs < 3000 ? 2500 : 2950, nullptr);
    const image::Bitmap early = MediaSources::frame(pair.videoURL(), 1000, nullptr);
    const auto difference = [](const image::Bitmap& a, const image::Bitmap& b) {
      double sum = 0;
      for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
      return sum / double(a.pixels.size());
    };
    EXPECT_LT(difference(late, held), 2.0);
    EXPECT_GT(difference(late, early), 5.0);  // the clip did move before
  }
}

// The standard cover is composed in Display P3, its own space: a phone's P3 photo or clip of
// pure red stays that red (read back through the cover's profile), and a standard-range
// photo's colours come back as they were.
TEST_F(EngineLibrary, TheCoverKeepsWideGamutColoursAndLeavesStandardOnesAlone) {
  const fs::path p3Clip = f.dir / "p3-red.mov";
  if (!fs::exists(p3Clip)) {
    ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=320x240:r=30:d=2",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p",
                                          "-color_primaries", "smpte432", "-color_trc", "iec61966-2-1", "-colorspace",
                                          "bt709", p3Clip.string()}),
              0);
  }
  const auto jpeg = [&](const std::string& name, std::array<std::uint8_t, 3> rgb, bool p3) {
    image::Bitmap b = image::Bitmap::make(64, 64, image::PixelFormat::rgb);
    for (std::size_t i = 0; i < b.pixels.size(); i += 3) {
      std::copy(rgb.begin(), rgb.end(), b.pixels.begin() + std::ptrdiff_t(i));
    }
    image::JpegOptions options;
    if (p3) options.iccProfile = image::displayP3Profile();
    image::writeJpeg(f.dir / name, b, options);
    return f.dir / name;
  };
  struct Case {
    const char* name;
    bool photo;
    fs::path source;
    image::OutputGamut readAs;  // the space the cover is read back into, through its profile
    std::array<int, 3> expected;
  } cases[] = {
      {"P3 photo of P3 red", true, jpeg("p3-red.jpg", {255, 0, 0}, true), image::OutputGamut::displayP3, {255, 0, 0}},
      {"P3 clip of P3 red", false, p3Clip, image::OutputGamut::displayP3, {255, 0, 0}},
      {"sRGB photo", true, jpeg("srgb-orange.jpg", {210, 120, 40}, false), image::OutputGamut::srgb, {210, 120, 40}},
      {"sRGB photo, sky", true, jpeg("srgb-sky.jpg", {60, 140, 220}, false), image::OutputGamut::srgb, {60, 140, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceAsset asset = c.photo ? fixtures::photo(photo, 64, 64) : fixtures::video(video, 2000, 320, 240);
    ProjectDocument project = single(asset);
    project.canvas.watermark.mode = WatermarkMode::none;
    const ResolvedSources sources{{asset.id(), c.photo ? ResolvedMediaSource::photo(c.source)
                                                       : ResolvedMediaSource::video(c.source)}};
    const fs::path folder = out / (c.photo ? c.source.stem().string() : "clip");
    LivePhotoPair pair("", "", "");
    ASSERT_EQ(failureOf([&] {
                pair = TesselMediaEngine::render(request(project), sources, folder,
                                                 std::make_shared<RenderCancellation>(), {});
              }),
              "succeeded");
    const image::Bitmap cover = image::decodeUpright(pair.photoURL(), image::PixelFormat::rgb, {}, c.readAs);
    const std::uint8_t* p = cover.pixels.data() + (std::size_t(cover.height / 2) * cover.width + cover.width / 2) * 3;
    const std::array<double, 3> shown{double(p[0]), double(p[1]), double(p[2])};
    const std::array<double, 3> wanted{double(c.expected[0]), double(c.expected[1]), double(c.expected[2])};
    EXPECT_LT(colour::deltaE2000(shown, wanted, 0), 2.0)
        << "shown " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  }
  // Readers that go by EXIF rather than the profile are told the colour is not sRGB.
  auto exif = process::testing::tool("exiftool", {"-ColorSpace", "-s3", (out / "p3-red" / "cover.jpg").string()});
  EXPECT_EQ(exif.out, "Uncalibrated\n");
}

// A zoomed clip on a large canvas is decoded shrunk to the movie layer's limits; the shrunk
// size must stay within them (rounding to nearest once landed a few pixels over the pixel limit
// for a 1920 x 1080 clip zoomed three times in half of a 2160 x 3840 canvas).
TEST(SlotPlacementLimits, ShrunkDecodeSizesStayWithinTheDecoderLimits) {
  struct Case {
    Size source;
    Rect slot;
    double zoom;
    std::int64_t rotation;
  } cases[] = {
      {{1920, 1080}, {0, 0, 1080, 3840}, 3, 0},
      {{1920, 1080}, {0, 0, 1080, 3840}, 1.7, 0},
      {{3840, 2160}, {0, 0, 2160, 3840}, 3, 90},
      {{1080, 2}, {0, 0, 1080, 1920}, 3, 0},
      {{4000, 3000}, {0, 0, 4096, 4096}, 2.9, 270},
  };
  for (const Case& c : cases) {
    const SlotPlacement p = placeInSlot(c.source, c.slot, CropPosition(0.5, 0.5, c.zoom), c.rotation, 4096, 4096);
    const std::string what = std::to_string(int(c.source.width)) + "x" + std::to_string(int(c.source.height)) + " zoom " +
                             std::to_string(c.zoom);
    EXPECT_GE(p.scaledWidth, 1) << what;
    EXPECT_GE(p.scaledHeight, 1) << what;
    EXPECT_LE(p.scaledWidth, av::kMaxPictureSide) << what;
    EXPECT_LE(p.scaledHeight, av::kMaxPictureSide) << what;
    EXPECT_LE(std::int64_t{p.scaledWidth} * p.scaledHeight, av::kMaxPicturePixels) << what;
  }
}

// The clock movie that times every composition: a lone 16 × 16 H.264 track with a frame at
// i / rate for each of the ceiling of duration × rate frames, written over whatever stood at its
// path. No frames is a failure; so is a stop.
TEST(ClockVideo, FramesAtTheirTimesForTheWholeDuration) {
  using process::testing::tool;
  TempDir dir;
  const fs::path clock = dir / "clock.mov";
  std::ofstream(clock) << std::string(1 << 20, 'x');
  struct Case {
    std::int64_t durationMs;
    int rate;
    int frames;
    const char* end;  // the track's, as ffprobe says it
  };
  const Case cases[] = {
      {3000, 30, 90, "3.000000"},  // a Live Photo's
      {1000, 60, 60, "1.000000"},  // a wallpaper's
      {1001, 30, 31, nullptr},     // a frame begun is a frame
  };
  for (const Case& c : cases) {
    makeClockVideo(clock, c.durationMs, c.rate, std::make_shared<RenderCancellation>());
    EXPECT_LT(fs::file_size(clock), 1u << 20) << "written over, not into";
    const auto streams = tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,duration",
                                          "-of", "csv=p=0", clock.string()});
    ASSERT_TRUE(streams.ok) << streams.err;
    EXPECT_EQ(streams.out.substr(0, streams.out.rfind(',')), "h264,video,16,16") << streams.out;
    if (c.end) {
      EXPECT_EQ(streams.out.substr(streams.out.rfind(',') + 1), std::string(c.end) + "\n");
    }
    const auto packets = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                                          "-of", "csv=p=0", clock.string()});
    ASSERT_TRUE(packets.ok) << packets.err;
    std::vector<double> times;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), std::size_t(c.frames)) << c.durationMs;
    for (int i = 0; i < c.frames; ++i) EXPECT_NEAR(times[std::size_t(i)], double(i) / c.rate, 1e-4) << i;
  }
  EXPECT_EQ(failureOf([&] { makeClockVideo(clock, 0, 30, std::make_shared<RenderCancellation>()); }),
            "照片时间轴生成失败");
  auto stopped = std::make_shared<RenderCancellation>();
  stopped->cancel(RenderCancellation::Reason::user);
  EXPECT_EQ(failureOf([&] { makeClockVideo(clock, 3000, 30, stopped); }), "cancelled");
}

}  // namespace
}  // namespace tessel::core::enginetest
