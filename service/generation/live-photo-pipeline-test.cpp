/*
 * Tests the pipeline from its plain rules up to a whole export. Project checks, clip counts and
 * crop windows work on values alone; the other tests build files in temporary folders and look at
 * what is on disk afterwards. Expected errors go through expectError, which compares whole
 * ServiceError values. PipeFeed holds a copy open in the middle of a file, so that name clashes
 * and cancels come at a known point. Job holds the request state of an export and records its
 * stages, and a Sandbox must live around each export because it redirects the temporary folder
 * through the environment.
 */
#include "service/generation/live-photo-pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/av/test-media.h"
#include "platform/files/files.h"
#include "service/generation/generation-test-support.h"
#include "platform/image/image.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
namespace LP = LivePhotoPipeline;
using testing::makeClip;
using tessel::av::testing::run;
using tessel::av::testing::TempDir;

// `context` is declared last because it is built from the registry, the gate and the stop token,
// and members are initialised in order of declaration. Its callback captures `this`, so a Job has
// to stay where it was made.
struct Job {
  CancellationRegistry registry;
  PhotoResetGate gate;
  std::stop_source stop;
  std::vector<std::pair<std::string, double>> stages;
  RequestContext context{"request", "renderAndExport",
                         [this](std::string_view stage, double f) { stages.emplace_back(std::string(stage), f); },
                         registry, gate, stop.get_token()};
};

// Points the private temporary folder at a sandbox for the test.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(dir_ / "run");
    // Leaves access to the owner alone, whatever the umask gave: the rule for a runtime folder is
    // mode 0700.
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  ~Sandbox() {
    // A variable that was not set before is removed again rather than left empty. This body runs
    // before `dir_` is destroyed, so the variable does not outlast the folder it names.
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  // Where the tests expect the working folder of the project with this id.
  fs::path working(const std::string& id) const { return dir_.path() / "run" / "Tessel" / id; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// The source of 2600 ms is longer than the 1200 ms canvas of project(), and the cover at 300 ms
// lies inside both.
RenderProject::Clip clip(const fs::path& path, const std::string& slot) {
  RenderProject::Clip c;
  c.id = "C" + slot;
  c.sourcePath = path.string();
  c.sourceDurationMs = 2600;
  c.targetSlotId = slot;
  c.coverTimeMs = 300;
  return c;
}

RenderProject project(const std::string& templateId, std::vector<RenderProject::Clip> clips) {
  RenderProject p;
  p.id = "5A1F3C8E-2B7D-4E1A-9C6B-0D2E4F6A8B1C";
  p.templateId = templateId;
  // Width, height, frames per second and duration: 1200 ms at 30 fps make 36 frames, a number the
  // export test counts on.
  p.canvas = {180, 320, 30, 1200};
  p.clips = std::move(clips);
  p.coverTimeMs = 400;
  return p;
}

// An exception of another type is not caught here and fails the test through the framework; `what`
// names the case in the output.
void expectError(const std::function<void()>& f, const ServiceError& want, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e, want) << what << ": " << e.code << " " << e.message << " / " << e.recovery;
  }
}

// Each case changes one good project and names the error it must give, or none.
TEST(LivePhotoPipeline, ProjectChecks) {
  const ServiceError params = ServiceError::invalidProjectParameters();
  // `count` and `coreCount` share code and message and differ in the recovery text, so comparing
  // whole errors also tells which set of rules answered.
  const ServiceError count("INVALID_PROJECT", "素材数量与模板不匹配", "请选择对应数量的模板");
  const ServiceError zoom("INVALID_PROJECT", "项目参数无效，画面缩放比例不是有效数字", "请返回编辑器并重新生成");
  // The core rules run first and answer some projects with their own texts.
  const ServiceError coreCount("INVALID_PROJECT", "素材数量与模板不匹配", "请返回编辑器并重新生成");
  const ServiceError coreDuration("INVALID_PROJECT", "Live 时长超出有效范围，精度必须为 0.1 秒", "请返回编辑器并重新生成");
  RenderProject::Clip c = clip("/x.mov", "full");
  struct Case {
    std::string what;
    std::function<void(RenderProject&)> change;
    std::optional<ServiceError> error;
  };
  // Most cases sit on both sides of a limit. Durations of 1000 and 15000 ms pass while 999 and
  // 15001 do not, and height 3002 passes at width 1000 while 3004 does not. A cover time must be
  // below the duration: 1200 is already refused on a canvas of 1200 ms. Finite zooms pass at any
  // size tried here, while infinities and NaN are refused with a text of their own.
  const Case cases[] = {
      {"a good project", [](RenderProject&) {}, std::nullopt},
      {"four clips", [&](RenderProject& p) { p.clips.assign(4, c); }, params},
      {"no clips", [&](RenderProject& p) { p.clips.clear(); }, coreCount},
      {"two clips for single", [&](RenderProject& p) { p.clips.assign(2, c); }, count},
      {"unknown template", [](RenderProject& p) { p.templateId = "grid-4"; }, coreCount},
      {"2160×3840", [](RenderProject& p) { p.canvas.width = 2160, p.canvas.height = 3840; }, std::nullopt},
      {"1000×3002", [](RenderProject& p) { p.canvas.width = 1000, p.canvas.height = 3002; }, std::nullopt},
      {"1000×3004", [](RenderProject& p) { p.canvas.width = 1000, p.canvas.height = 3004; }, params},
      {"odd width", [](RenderProject& p) { p.canvas.width = 1081, p.canvas.height = 1920; }, params},
      {"odd height", [](RenderProject& p) { p.canvas.width = 1080, p.canvas.height = 1921; }, params},
      {"short side 2162", [](RenderProject& p) { p.canvas.width = 2162, p.canvas.height = 3840; }, params},
      {"long side 3842", [](RenderProject& p) { p.canvas.width = 2000, p.canvas.height = 3842; }, params},
      {"1000 ms", [](RenderProject& p) { p.canvas.durationMs = 1000; }, std::nullopt},
      {"15000 ms", [](RenderProject& p) { p.canvas.durationMs = 15000; }, std::nullopt},
      {"999 ms", [](RenderProject& p) { p.canvas.durationMs = 999; }, coreDuration},
      {"15001 ms", [](RenderProject& p) { p.canvas.durationMs = 15001; }, coreDuration},
      {"25 fps", [](RenderProject& p) { p.canvas.fps = 25; }, params},
      {"60 fps", [](RenderProject& p) { p.canvas.fps = 60; }, params},
      {"cover at the end", [](RenderProject& p) { p.coverTimeMs = p.canvas.durationMs; }, params},
      {"negative cover", [](RenderProject& p) { p.coverTimeMs = -1; }, params},
      {"clip cover at the end", [](RenderProject& p) { p.clips[0].coverTimeMs = p.canvas.durationMs; }, params},
      {"negative start", [](RenderProject& p) { p.clips[0].startTimeMs = -1; }, params},
      {"id leaving the folder", [](RenderProject& p) { p.id = "../x"; }, params},
      {"id with a slash", [](RenderProject& p) { p.id = "a/b"; }, params},
      {"hidden id", [](RenderProject& p) { p.id = ".tessel"; }, params},
      {"zoom 3", [](RenderProject& p) { p.clips[0].crop.scale = 3; }, std::nullopt},
      {"zoom below 1", [](RenderProject& p) { p.clips[0].crop.scale = 0.5; }, std::nullopt},
      // Beyond 3 a zoom renders as 3, as the core's rules hold it.
      {"zoom just above 3", [](RenderProject& p) { p.clips[0].crop.scale = 3.001; }, std::nullopt},
      {"zoom 3.5", [](RenderProject& p) { p.clips[0].crop.scale = 3.5; }, std::nullopt},
      {"zoom 1e308", [](RenderProject& p) { p.clips[0].crop.scale = 1e308; }, std::nullopt},
      {"zoom infinite", [](RenderProject& p) { p.clips[0].crop.scale = INFINITY; }, zoom},
      {"zoom -infinite", [](RenderProject& p) { p.clips[0].crop.scale = -INFINITY; }, zoom},
      {"zoom NaN", [](RenderProject& p) { p.clips[0].crop.scale = NAN; }, zoom},
  };
  for (const Case& k : cases) {
    // A fresh project for each case, so no change carries over to the next.
    RenderProject p = project("single", {c});
    k.change(p);
    if (k.error) {
      expectError([&] { LP::validate(p); }, *k.error, k.what);
    } else {
      EXPECT_NO_THROW(LP::validate(p)) << k.what;
    }
  }
}

// Zero stands for an unknown template. The match is exact, so "Single" and the empty id count as
// unknown.
TEST(LivePhotoPipeline, ClipCountsPerTemplate) {
  const std::pair<const char*, int> cases[] = {{"single", 1},    {"stack-2", 2},   {"side-2", 2},
                                               {"stack-3", 3},   {"side-3", 3},    {"hero-left", 3},
                                               {"hero-top", 3},  {"weighted-3", 3}, {"grid-4", 0},
                                               {"Single", 0},    {"", 0}};
  for (auto [id, n] : cases) EXPECT_EQ(LP::expectedClipCount(id), n) << id;
}

TEST(LivePhotoPipeline, CoverWindowFollowsTheCrop) {
  // Width over height is 540 / 960 = 0.5625, so the full 3000 rows of the photo allow 3000 ×
  // 0.5625 = 1687.5 columns.
  const tessel::av::Rect slot{0, 0, 540, 960};
  // 4000×3000 in a 540×960 slot, centred: 1687.5 × 3000 at 1156.25, widened to 1156…2844.
  auto w = LP::coverCropWindow(4000, 3000, slot, {0.5, 0.5, 1});
  EXPECT_EQ(w.x, 1156);
  EXPECT_EQ(w.width, 2844 - 1156);
  EXPECT_EQ(w.y, 0);
  EXPECT_EQ(w.height, 3000);
  // Scale 2 halves both sides; 0 and 1 put the window at the edges; out-of-range values clamp.
  w = LP::coverCropWindow(4000, 3000, slot, {0, 1, 2});
  EXPECT_EQ(w.x, 0);
  EXPECT_EQ(w.width, 844);
  EXPECT_EQ(w.y, 1500);
  EXPECT_EQ(w.height, 1500);
  // The position −0.3 counts as 0 and the zoom 0.5 as 1, which gives the full 1687.5 columns from
  // the left edge, widened to 1688.
  EXPECT_EQ(LP::coverCropWindow(4000, 3000, slot, {-0.3, 1.7, 0.5}).x, 0);
  EXPECT_EQ(LP::coverCropWindow(4000, 3000, slot, {-0.3, 1.7, 0.5}).width, 1688);
  // Beyond 3 the zoom is held at 3.
  const auto three = LP::coverCropWindow(4000, 3000, slot, {0.5, 0.5, 3});
  // At zoom 3 the window is 562.5 × 1000 before rounding. All four sides are compared, so a zoom
  // held in one direction alone would fail.
  for (const double beyond : {3.5, 1e308}) {
    const auto held = LP::coverCropWindow(4000, 3000, slot, {0.5, 0.5, beyond});
    EXPECT_EQ(std::tie(held.x, held.y, held.width, held.height), std::tie(three.x, three.y, three.width, three.height))
        << beyond;
  }
}

// 2024-03-01 09:30:15 local time: the exported names read "Tessel-20240301-093015".
std::chrono::system_clock::time_point exportMoment() {
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March.
  when.tm_year = 2024 - 1900, when.tm_mon = 2, when.tm_mday = 1, when.tm_hour = 9, when.tm_min = 30, when.tm_sec = 15;
  // −1 lets mktime decide on daylight saving, so the local clock reads 09:30:15 whether or not it
  // applies.
  when.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&when));
}

TEST(LivePhotoPipeline, CopyPairNamesFilesByTimeAndNeverReplaces) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // Plain text will do, since copying needs no real media.
  std::ofstream(dir / "cover.jpg") << "photo";
  std::ofstream(dir / "paired.mov") << "movie";
  const auto now = exportMoment();

  // The folder is given with a trailing slash, and the result must come back without it.
  const auto first = LP::copyPair(dir / "cover.jpg", dir / "paired.mov", (dir / "out").string() + "/", now);
  EXPECT_EQ(first.directoryPath, (dir / "out").string());
  EXPECT_EQ(first.photoPath, (dir / "out/Tessel-20240301-093015.jpg").string());
  EXPECT_EQ(first.videoPath, (dir / "out/Tessel-20240301-093015.mov").string());
  // A movie alone under the next name still moves both files on.
  std::ofstream(dir / "out/Tessel-20240301-093015-2.mov") << "someone else's";
  // "out/../out/." names the same folder, and the result must give its plain form.
  const auto second = LP::copyPair(dir / "cover.jpg", dir / "paired.mov", (dir / "out/../out/.").string(), now);
  EXPECT_EQ(second.directoryPath, (dir / "out").string());
  EXPECT_EQ(second.photoPath, (dir / "out/Tessel-20240301-093015-3.jpg").string());
  // The foreign movie must keep its content, and no photo may be left beside it under the -2 name.
  std::ifstream kept(dir / "out/Tessel-20240301-093015-2.mov");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "someone else's");
  EXPECT_FALSE(fs::exists(dir / "out/Tessel-20240301-093015-2.jpg"));

  // A plain file and a missing path get the same error as export folders.
  const ServiceError unavailable("EXPORT_FOLDER_UNAVAILABLE", "无法使用这个文件夹", "请选择一个可写入的文件夹");
  expectError([&] { LP::copyPair(dir / "cover.jpg", dir / "paired.mov", (dir / "cover.jpg").string(), now); },
              unavailable, "a file");
  expectError([&] { LP::copyPair(dir / "cover.jpg", dir / "paired.mov", (dir / "nothing").string(), now); },
              unavailable, "nothing");
  // The movie cannot be read: the photo copied first is taken back.
  expectError([&] { LP::copyPair(dir / "cover.jpg", dir / "gone.mov", (dir / "out").string(), now); },
              ServiceError("EXPORT_FOLDER_FAILED", "无法保存到所选文件夹", "请检查文件夹权限和磁盘空间后重试"),
              "unreadable movie");
  // The first name, -2 and -3 are taken by now, so -4 is the name this copy tried.
  EXPECT_FALSE(fs::exists(dir / "out/Tessel-20240301-093015-4.jpg"));
}

// A named pipe fed by a thread as a copy reads it, so something can happen in the middle of
// a copy. Each round waits for `startWhen`, opens the pipe, writes `text`, waits until
// `landed` (the copy wrote that much where it copies to: it holds the pipe open), runs
// `then`, writes `tail` and closes: the copy reads its end only after `then`.
class PipeFeed {
 public:
  // One round serves one opening of the pipe by a copy. `landed` has no default and must be set,
  // because calling an empty function throws.
  struct Round {
    std::function<bool()> landed;
    std::function<void()> then = [] {};
    std::string tail;
    std::function<bool()> startWhen = [] { return true; };
  };

  PipeFeed(const fs::path& path, std::string text, std::vector<Round> rounds) {
    // The pipe is made before the thread starts and before the constructor returns, so a copy
    // begun right afterwards finds it.
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    thread_ = std::thread([path, text = std::move(text), rounds = std::move(rounds)] {
      // Polls every millisecond without a time limit, so a round's conditions must be sure to come
      // true.
      const auto waitFor = [](const std::function<bool()>& condition) {
        while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      for (const Round& round : rounds) {
        waitFor(round.startWhen);
        // Read-write: the pipe keeps a reader of its own, so no write meets a closed pipe.
        const tessel::files::FileDescriptor pipe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(pipe);
        // A few bytes fit in the pipe's buffer, so the write completes at once even before the
        // copy has opened its end.
        ASSERT_EQ(::write(pipe.get(), text.data(), text.size()), ssize_t(text.size()));
        waitFor(round.landed);
        round.then();
        // Bytes sent after `then` give the copy one more read to do once the event has happened.
        if (!round.tail.empty()) {
          ASSERT_EQ(::write(pipe.get(), round.tail.data(), round.tail.size()), ssize_t(round.tail.size()));
        }
      }
    });
  }
  // Waits for the feeding thread. The rounds hold references to the test's locals, so a PipeFeed
  // is declared after them and is destroyed first.
  ~PipeFeed() { thread_.join(); }

 private:
  std::thread thread_;
};

bool holds(const fs::path& file, std::uintmax_t bytes) {
  std::error_code ec;
  // For a missing file file_size returns the largest value, which would pass the comparison; the
  // error check turns that into false. It stands second because the call has to set `ec` first.
  return fs::file_size(file, ec) >= bytes && !ec;
}

// Two exports finishing in the same second race for one name; a cancel can arrive while the
// pair is being copied.
TEST(LivePhotoPipeline, CopyPairTakesTheNextNameWhenOneIsTakenMidCopyAndLeavesNothingWhenCancelled) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::ofstream(dir / "cover.jpg") << "photo";
  std::ofstream(dir / "paired.mov") << "movie";
  const auto now = exportMoment();

  // The other export's movie appears while our photo is copied under the same name.
  const fs::path base = out / "Tessel-20240301-093015";
  // Kept outside the block because the feed must be joined, at the block's end, before the folder
  // is looked at.
  std::optional<ExportedPairResult> result;
  {
    // In the first round all 5 bytes of "photo" land under the base name, and then the movie of
    // that name appears. The copy must take its photo back and start again as -2. The second round
    // waits until the first photo is gone; opened earlier, the pipe would feed the second text to
    // the first copy.
    PipeFeed photo(dir / "photo-pipe", "photo",
                   {{.landed = [&] { return holds(base.string() + ".jpg", 5); },
                     .then = [&] { std::ofstream(base.string() + ".mov") << "another export's"; }},
                    {.landed = [&] { return holds(base.string() + "-2.jpg", 5); },
                     .startWhen = [&] { return !fs::exists(base.string() + ".jpg"); }}});
    result = LP::copyPair(dir / "photo-pipe", dir / "paired.mov", out.string(), now);
  }
  EXPECT_EQ(result->photoPath, (out / "Tessel-20240301-093015-2.jpg").string());
  EXPECT_EQ(result->videoPath, (out / "Tessel-20240301-093015-2.mov").string());
  // The photo of the abandoned first try must not stay beside the other export's movie.
  EXPECT_FALSE(fs::exists(out / "Tessel-20240301-093015.jpg"));
  std::ifstream kept(out / "Tessel-20240301-093015.mov");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "another export's");

  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    return names;
  };
  // Three files at this point: the other export's movie and our -2 pair. Each cancelled copy below
  // must leave exactly these.
  const auto before = listing();
  // The next free name, which the conditions below watch to see how far a copy has come.
  const std::string next = base.string() + "-3";
  // Cancelled before the copy, while the photo is copied, and as the movie's last bytes land.
  {
    // Both sources are good, so the stop alone can cause the error.
    std::stop_source stop;
    stop.request_stop();
    expectError([&] { LP::copyPair(dir / "cover.jpg", dir / "paired.mov", out.string(), now, stop.get_token()); },
                ServiceError::taskCancelled(), "before");
    EXPECT_EQ(listing(), before) << "before";
  }
  {
    std::stop_source stop;
    // The stop comes with 3 of the photo's 5 bytes written; "to" follows, so the copy still has
    // data to read when it is cancelled.
    PipeFeed photo(dir / "photo-pipe-2", "pho",
                   {{.landed = [&] { return holds(next + ".jpg", 3); }, .then = [&] { stop.request_stop(); }, .tail = "to"}});
    expectError([&] { LP::copyPair(dir / "photo-pipe-2", dir / "paired.mov", out.string(), now, stop.get_token()); },
                ServiceError::taskCancelled(), "during the photo");
    EXPECT_EQ(listing(), before) << "during the photo";
  }
  {
    std::stop_source stop;
    // By now the photo is complete and all 5 bytes of the movie have landed, but its end has not
    // been read. The cancel must still win and remove both files.
    PipeFeed movie(dir / "movie-pipe", "movie",
                   {{.landed = [&] { return holds(next + ".mov", 5); }, .then = [&] { stop.request_stop(); }}});
    expectError([&] { LP::copyPair(dir / "cover.jpg", dir / "movie-pipe", out.string(), now, stop.get_token()); },
                ServiceError::taskCancelled(), "at the movie's end");
    EXPECT_EQ(listing(), before) << "at the movie's end";
  }
}

TEST(LivePhotoPipeline, PairCheck) {
  TempDir dir;
  makeClip(dir / "movie.mov", "color=red:s=64x64:r=30:d=1");
  tessel::image::Bitmap b = tessel::image::Bitmap::make(8, 8, tessel::image::PixelFormat::bgra);
  tessel::image::writeJpeg(dir / "cover.jpg", b, {});
  std::ofstream(dir / "text.jpg") << "not an image";
  testing::RunningJob job;
  // The good pair passes first, so each failure below comes from the one file that is exchanged.
  EXPECT_NO_THROW(LP::validatePair(dir / "cover.jpg", dir / "movie.mov", job.token()));
  // The failures share code and recovery text; the message tells which check refused the pair.
  const auto failed = [](const char* m) { return ServiceError("LIVE_VALIDATION_FAILED", m, "请重试"); };
  expectError([&] { LP::validatePair(dir / "none.jpg", dir / "movie.mov", job.token()); },
              failed("无法读取生成的封面"), "no photo");
  expectError([&] { LP::validatePair(dir / "text.jpg", dir / "movie.mov", job.token()); },
              failed("无法读取生成的封面"), "not a photo");
  expectError([&] { LP::validatePair(dir / "cover.jpg", dir / "none.mov", job.token()); },
              failed("无法读取生成的视频资源"), "no movie");
  // A movie of sound only, and a movie whose picture track holds no frame at all.
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1",
                                                "-c:a", "aac", (dir / "sound.mov").string()}),
            0);
  expectError([&] { LP::validatePair(dir / "cover.jpg", dir / "sound.mov", job.token()); },
              failed("生成的视频缺少视频轨道"), "no video track");
  // One frame that lasts nothing: every duration of the movie, its track, media, frame and edit is 0.
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                "color=red:s=64x64:r=30:d=1", "-frames:v", "1", "-c:v", "libx264",
                                                (dir / "one.mov").string()}),
            0);
  // Holds the whole movie in memory, so the fields can be changed without moving a byte of the
  // rest.
  std::string bytes;
  {
    std::ifstream in(dir / "one.mov", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The 32-bit field `offset` bytes after the named atom's type (version 0 atoms, one track).
  const auto zeroField = [&](const char* type, std::size_t offset) {
    // Finds the first place the four letters occur. The type follows the atom's 4-byte size, so
    // the fields begin at `at` + 4.
    const std::size_t at = bytes.find(type);
    ASSERT_NE(at, std::string::npos) << type;
    // The whole field must lie inside the file. A failed ASSERT in a lambda leaves the lambda, not
    // the test.
    ASSERT_LE(at + 4 + offset + 4, bytes.size());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + offset), 4, '\0');
  };
  // 4 bytes of version and flags, 4 + 4 of times and 4 of time scale make 16; the track header's
  // id and reserved field bring its offset to 4 + 8 + 4 + 4 = 20.
  zeroField("mvhd", 16);  // version and flags, two times, time scale, then the duration
  zeroField("tkhd", 20);  // version and flags, two times, track id, reserved, then the duration
  zeroField("mdhd", 16);
  zeroField("stts", 12);  // version and flags, entry count, sample count, then the sample's duration
  zeroField("elst", 8);   // version and flags, entry count, then the segment's duration
  std::ofstream(dir / "zero.mov", std::ios::binary) << bytes;
  expectError([&] { LP::validatePair(dir / "cover.jpg", dir / "zero.mov", job.token()); },
              failed("生成的视频时长异常"), "zero duration");
  // Comes last because the same token serves the checks above. The pair is the good one from the
  // start, so the error is due to the cancel.
  job.registry.cancel("job");
  expectError([&] { LP::validatePair(dir / "cover.jpg", dir / "movie.mov", job.token()); },
              ServiceError::taskCancelled(), "cancelled");
}

TEST(LivePhotoPipeline, CoverShowsEachClipInItsSlotWithTheIdentifier) {
  TempDir dir;
  makeClip(dir / "red.mov", "color=red:s=320x240:r=30:d=2");
  // The hex value is full green; the colour ffmpeg calls "green" is 0x008000, whose level of 128
  // would miss the bound of 200 below.
  makeClip(dir / "green.mov", "color=0x00ff00:s=320x240:r=30:d=2");
  // The third slot uses a chosen cover photo instead of a frame.
  tessel::image::Bitmap blue = tessel::image::Bitmap::make(40, 30, tessel::image::PixelFormat::bgra);
  // Four bytes per pixel in the order blue, green, red, alpha: byte 0 makes it blue and byte 3
  // opaque.
  for (std::size_t i = 0; i < blue.pixels.size(); i += 4) blue.pixels[i] = 255, blue.pixels[i + 3] = 255;
  tessel::image::writeJpeg(dir / "blue.jpg", blue, {});
  RenderProject p = project("stack-3", {clip(dir / "red.mov", "top"), clip(dir / "green.mov", "middle"),
                                        clip(dir / "red.mov", "bottom")});
  // The clip itself is still red.mov, so red in the bottom slot would show that a frame was used
  // in place of the chosen photo.
  p.clips[2].coverPhotoPath = (dir / "blue.jpg").string();
  LP::writeCover(p, dir / "cover.jpg", "0A1B2C3D-0000-4000-8000-00000000ABCD");

  const auto props = tessel::image::readProperties(dir / "cover.jpg");
  EXPECT_EQ(props.pixelWidth, 180);
  EXPECT_EQ(props.pixelHeight, 320);
  ASSERT_TRUE(props.appleMakerNote);
  // The note holds the identifier and nothing else.
  EXPECT_EQ(props.appleMakerNote->size(), 1u);
  EXPECT_EQ(tessel::image::makerNoteString(*props.appleMakerNote, 17), "0A1B2C3D-0000-4000-8000-00000000ABCD");
  const auto pixels = tessel::image::decode(dir / "cover.jpg", tessel::image::PixelFormat::rgb);
  // Three bytes per pixel in rows of 180: at(90, 50) is byte (50 × 180 + 90) × 3 = 27270.
  const auto at = [&](int x, int y) { return &pixels.pixels[(static_cast<std::size_t>(y) * 180 + x) * 3]; };
  // One sample in each third of the 320 rows, at 50, 160 and 290. The bounds of 200 and 60 leave
  // room for the losses of video and JPEG coding.
  EXPECT_GT(at(90, 50)[0], 200);
  EXPECT_LT(at(90, 50)[1], 60);
  EXPECT_GT(at(90, 160)[1], 200);
  EXPECT_LT(at(90, 160)[0], 60);
  EXPECT_GT(at(90, 290)[2], 200);
  EXPECT_LT(at(90, 290)[0], 60);

  p.clips[2].coverPhotoPath = (dir / "missing.jpg").string();
  expectError([&] { LP::writeCover(p, dir / "cover2.jpg", "ID"); },
              ServiceError("COVER_IMAGE_FAILED", "无法读取封面图片", "请确认图片格式为 JPG、PNG 或 HEIC"),
              "missing cover photo");
}

// The file is as long as its sound; a cover moment past the last picture shows the last
// picture, as the movie does there.
TEST(LivePhotoPipeline, CoverPastTheLastPictureOfAClipWhoseSoundRunsOnShowsTheLastPicture) {
  TempDir dir;
  // One second of picture at 30 fps under three seconds of sound: the last picture starts at 29 /
  // 30 s, about 967 ms.
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "color=red:s=320x240:r=30:d=1", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / "short-picture.mp4").string()}),
            0);
  RenderProject::Clip c = clip(dir / "short-picture.mp4", "full");
  c.sourceDurationMs = 3000;
  // Past the last picture at 967 ms, yet within the file's 3000 ms and the canvas.
  c.coverTimeMs = 1100;
  RenderProject p = project("single", {c});
  p.canvas.durationMs = 1500;
  ASSERT_NO_THROW(LP::writeCover(p, dir / "cover.jpg", "ID"));
  const auto pixels = tessel::image::decode(dir / "cover.jpg", tessel::image::PixelFormat::rgb);
  // The pixel in column 90 of row 160, the middle of the 180×320 cover. It must be red, so a blank
  // cover would fail.
  const unsigned char* middle = &pixels.pixels[(static_cast<std::size_t>(160) * 180 + 90) * 3];
  EXPECT_GT(middle[0], 200);
  EXPECT_LT(middle[1], 60);
}

TEST(LivePhotoPipeline, ExportRoadReportsItsStagesAndLeavesNoWorkingFolder) {
  Sandbox sandbox;
  // 2.6 s long, as the 2600 ms that clip() states.
  makeClip(sandbox / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  // The export folder has to exist beforehand; the last part of this test shows the refusal
  // otherwise.
  fs::create_directories(sandbox / "out");
  RenderProject p = project("single", {clip(sandbox / "a.mov", "full")});
  Job job;
  const ExportedPairResult result =
      LP::exportToFolder(p, (sandbox / "out").string(), job.context, job.context.beginJob(p.id).token());
  EXPECT_TRUE(fs::exists(result.photoPath));
  EXPECT_TRUE(fs::exists(result.videoPath));
  // The project's own folder goes, while the shared folder above it stays.
  EXPECT_FALSE(fs::exists(sandbox.working(p.id)));
  EXPECT_TRUE(fs::is_directory(sandbox.working(p.id).parent_path()));

  // Splits the stages in two: those with a set place and value, and the rendering progress, which
  // is only counted.
  std::vector<std::pair<std::string, double>> fixed;
  int renderingLines = 0;
  for (const auto& s : job.stages) {
    // The value 0.25 marks the start of rendering and belongs to the fixed stages.
    if (s.first == "rendering" && s.second != 0.25) {
      ++renderingLines;
      continue;
    }
    fixed.push_back(s);
  }
  const std::vector<std::pair<std::string, double>> expected = {
      {"inspecting", 0.03},  {"transcoding", 0.08}, {"rendering", 0.25},   {"writingMetadata", 0.68},
      {"validating", 0.75},  {"exportingFiles", 0.88}, {"completed", 1.0}};
  EXPECT_EQ(fixed, expected);
  // 1200 ms × 30 fps = 36 frames.
  EXPECT_EQ(renderingLines, 36 + 1);  // one per frame, then the finished movie

  // A cancel during rendering ends the road with the folder removed.
  Job cancelled;
  // A context of its own, because Job's callback only records. It shares the registry of
  // `cancelled`, where beginJob enters the project id that the callback cancels.
  RequestContext watching{"request", "renderAndExport",
                          [&](std::string_view stage, double f) {
                            // Above 0.3 the rendering is past its start at 0.25 and still short of
                            // the metadata stage at 0.68, so the cancel falls inside the render
                            // itself.
                            if (stage == "rendering" && f > 0.3) cancelled.registry.cancel(p.id);
                          },
                          cancelled.registry, cancelled.gate, cancelled.stop.get_token()};
  expectError([&] { LP::exportToFolder(p, (sandbox / "out").string(), watching, watching.beginJob(p.id).token()); },
              ServiceError::taskCancelled(),
              "cancel while rendering");
  EXPECT_FALSE(fs::exists(sandbox.working(p.id)));

  // An export folder that is not there is refused before any work: no progress, no working folder.
  Job missing;
  // An empty stop token will do, since the refusal comes before any work that could be stopped.
  expectError([&] { LP::exportToFolder(p, (sandbox / "nowhere").string(), missing.context, {}); },
              ServiceError("EXPORT_FOLDER_UNAVAILABLE", "无法使用这个文件夹", "请选择一个可写入的文件夹"), "no folder");
  // Not even the first stage, "inspecting", may have been reported.
  EXPECT_TRUE(missing.stages.empty());
  EXPECT_FALSE(fs::exists(sandbox.working(p.id)));
}

}  // namespace
}  // namespace kestrel
