// Renders through the real kestrel (from the application bundle, with the ffmpeg beside it
// or a stand-in named by TESSEL_FFMPEG_PATH) and checks what comes out with ffprobe,
// exiftool and our own pair validator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/model/live-photo-pair.h"
#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "platform/image/image.h"
#include "platform/quicktime/live-photo.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::av::testing::run;
using tessel::av::testing::TempDir;

// The whole error object a cancelled render ends with, compared field for field by both cancel
// tests.
const Json kTaskCancelled = {{"code", "TASK_CANCELLED"}, {"message", "已取消生成"}, {"recovery", "编辑状态已保留"}};

// Standard output of a program run without a shell.
std::string output(const std::string& program, std::vector<std::string> args, const fs::path& scratch) {
  // Each call overwrites this file, so the text is returned by value and stays valid after the
  // next call.
  const fs::path out = scratch / "output.txt";
  args.insert(args.begin(), program);
  // The shell is there only for the redirection. The program and its arguments arrive as "$@", so
  // spaces and quotes in them are not parsed again, and exec makes the exit status the program's
  // own.
  std::string script = "exec \"$@\" > '" + out.string() + "'";
  // The "sh" after the script becomes $0, so the program lands in $1 and "$@" starts with it.
  std::vector<std::string> shArgs = {"-c", script, "sh"};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  EXPECT_EQ(run("sh", shArgs), 0) << program;
  return readText(out);
}

// Builds a project that passes the rules unless a test changes it. The cover stays at 500 ms, so
// durationMs must be larger: a cover at the very end is refused. The defaults give 1.5 s at 30
// fps, which is 45 frames.
Json projectJson(const std::string& id, const std::string& templateId, Json clips, int64_t durationMs = 1500,
                 int w = 180, int h = 320) {
  return {{"id", id},
          {"templateId", templateId},
          {"canvas", {{"width", w}, {"height", h}, {"fps", 30}, {"durationMs", durationMs}}},
          {"clips", std::move(clips)},
          {"coverTimeMs", 500}};
}

// Where the service keeps a project's files while it renders. Tests check that it exists
// mid-render and is gone after success, failure and cancel alike.
fs::path workingFolder(const KestrelProcess& service, const std::string& id) {
  return service.sandbox() / "run" / "Tessel" / id;
}

// The csv form with p=0 prints the bare number, which is what stod needs; it throws if ffprobe
// printed nothing.
double probeDuration(const fs::path& movie, const fs::path& scratch) {
  return std::stod(output("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie.string()},
                          scratch));
}

// Frame `index` as packed RGB, as ffmpeg shows the movie.
std::string frameBytes(const fs::path& movie, int index, const fs::path& scratch) {
  // The filter counts frames from 0, and the comma is escaped so that the filter parser does not
  // take it for the end of the filter.
  const fs::path raw = scratch / "frame.rgb";
  EXPECT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", movie.string(), "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", raw.string()}),
            0);
  return readText(raw);
}

// One pixel of frame `index` as RGB.
std::array<int, 3> pixel(const fs::path& movie, int index, int x, int y, int width, const fs::path& scratch) {
  const std::string bytes = frameBytes(movie, index, scratch);
  // Rows follow each other without padding, three bytes a pixel, so `width` must be the width of
  // the picture as shown. For (45, 160) in a 180-wide frame the offset is (160 × 180 + 45) × 3 =
  // 86535.
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  // A frame that is missing or too small gives -1 for each channel, where the read would otherwise
  // run past the end.
  if (at + 2 >= bytes.size()) return {-1, -1, -1};
  return {static_cast<uint8_t>(bytes[at]), static_cast<uint8_t>(bytes[at + 1]), static_cast<uint8_t>(bytes[at + 2])};
}

TEST(RenderEndToEnd, ExportsAThreeSlotCollageThatIsAValidLivePhoto) {
  TempDir dir;
  // The sources differ in size, frame rate, container and sound, so the output's single format has
  // to come from the render and not from a copied stream. At 2.6 s they are just over the 2.5 s a
  // plain video needs.
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6", true);
  makeClip(dir / "b.mp4", "color=blue:s=240x320:r=25:d=2.6");
  makeClip(dir / "c.m4v", "color=red:s=320x180:r=30:d=2.6", true);
  fs::create_directories(dir / "out");
  KestrelProcess service(bundled());
  const std::string id = "E2E-EXPORT";
  const Json project = projectJson(id, "stack-3",
                                   {clipJson(dir / "a.mov", "top", true), clipJson(dir / "b.mp4", "middle"),
                                    clipJson(dir / "c.m4v", "bottom", true)});
  const std::string request = service.send("renderAndExport", {{"project", project}, {"directoryPath", (dir / "out").string()}});
  const auto lines = service.collect(request, 120s);
  ASSERT_FALSE(lines.empty());
  // The last line is the answer; the loop below stops one short of it and expects progress in all
  // the others.
  const Json& last = lines.back();
  ASSERT_EQ(last["type"], "result") << last.dump();

  // Stages in order, each with its value; "rendering" counts the frames in between.
  std::vector<std::pair<std::string, double>> stages;
  int frames = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["type"], "progress");
    const std::string stage = lines[i]["stage"];
    const double f = lines[i]["progress"];
    // 0.25 and 0.65 mark the start and end of rendering and belong to the stage list. Other values
    // of this stage are per-frame reports, which are counted and kept out of that list.
    if (stage == "rendering" && f != 0.25 && f != 0.65) {
      // The frame reports stay inside the two marks; 1e-9 only absorbs floating-point rounding.
      EXPECT_GE(f, 0.258 - 1e-9);
      EXPECT_LE(f, 0.618 + 1e-9);
      ++frames;
      continue;
    }
    stages.emplace_back(stage, f);
  }
  const std::vector<std::pair<std::string, double>> expected = {
      {"inspecting", 0.03},      {"transcoding", 0.08}, {"rendering", 0.25},     {"rendering", 0.65},
      {"writingMetadata", 0.68}, {"validating", 0.75},  {"exportingFiles", 0.88}, {"completed", 1.0}};
  // Compares order, names and values at once, so a stage that is missing, repeated or moved fails
  // here.
  EXPECT_EQ(stages, expected);
  // One report per frame: 1.5 s × 30 fps = 45.
  EXPECT_EQ(frames, 45);

  const fs::path photo = last["payload"]["photoPath"].get<std::string>();
  const fs::path movie = last["payload"]["videoPath"].get<std::string>();
  EXPECT_EQ(last["payload"]["directoryPath"], (dir / "out").string());
  EXPECT_TRUE(std::regex_match(photo.filename().string(), std::regex(R"(Tessel-\d{8}-\d{6}\.jpg)")));
  // Photo and movie share one name apart from the extension, which keeps the exported pair
  // together.
  EXPECT_EQ(movie.stem(), photo.stem());
  // The project's own folder goes, but the Tessel folder that holds it stays.
  EXPECT_FALSE(fs::exists(workingFolder(service, id)));
  EXPECT_TRUE(fs::is_directory(workingFolder(service, id).parent_path()));

  // With nw=1 the section wrappers are left out, so a stream's fields stand on consecutive lines
  // and can be found as one block. ffprobe prints them in its own order, not in the order asked
  // for, which the expected strings below follow.
  const std::string streams = output(
      "ffprobe", {"-v", "error", "-show_entries",
                  "stream=codec_type,codec_name,profile,width,height,r_frame_rate,sample_rate,channels",
                  "-of", "default=nw=1", movie.string()},
      dir.path());
  EXPECT_NE(streams.find("codec_name=h264\nprofile=High\ncodec_type=video\nwidth=180\nheight=320"), std::string::npos)
      << streams;
  EXPECT_NE(streams.find("r_frame_rate=30/1"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac\nprofile=LC\ncodec_type=audio\nsample_rate=44100\nchannels=2"),
            std::string::npos)
      << streams;
  // The container may round the length by up to one frame, 1/30 s.
  EXPECT_NEAR(probeDuration(movie, dir.path()), 1.5, 1.0 / 30 + 1e-6);

  // The same upper-case identifier in the movie's metadata and in the cover's maker note.
  const std::string movieId =
      output("exiftool", {"-s3", "-Keys:ContentIdentifier", movie.string()}, dir.path());
  // ExifTool calls the maker note's entry 17 MediaGroupUUID.
  const std::string photoId = output("exiftool", {"-s3", "-Apple:MediaGroupUUID", photo.string()}, dir.path());
  // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, A or B. The
  // pattern ends in a newline because exiftool prints one after the value.
  EXPECT_TRUE(std::regex_match(movieId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n")))
      << movieId;
  EXPECT_EQ(photoId, movieId);
  const std::string size = output("exiftool", {"-s3", "-ImageWidth", "-ImageHeight", photo.string()}, dir.path());
  EXPECT_EQ(size, "180\n320\n");
  // Read cleanly (the timed metadata earns a minor hint that -m leaves out).
  for (const fs::path& file : {movie, photo}) {
    // With -s3 only values are printed, so empty output means there was neither a warning nor an
    // error.
    const std::string problems = output("exiftool", {"-m", "-s3", "-Warning", "-Error", file.string()}, dir.path());
    EXPECT_EQ(problems, "") << file;
  }
  // The marker sits in a timed metadata track, which exiftool reads only when -ee asks for
  // embedded data.
  const std::string still = output("exiftool", {"-ee", "-s3", "-StillImageTime", movie.string()}, dir.path());
  EXPECT_EQ(still, "0\n");

  // Our own pair validator takes it as a Live Photo of the requested length.
  const tessel::core::LivePhotoPair pair(photo, movie, movieId.substr(0, 36));
  EXPECT_NO_THROW(tessel::core::TesselMediaEngine::validate(pair, 1500, nullptr));
}

TEST(RenderEndToEnd, ValidateOnlyAnswersTheRequestedDuration) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  KestrelProcess service(bundled());
  // 1200 ms differs from the helper's default of 1500, so the answer must come from the request.
  const std::string request =
      service.send("renderAndValidate", {{"project", projectJson("E2E-VALIDATE", "single", {clipJson(dir / "a.mov", "full")}, 1200)}});
  const auto lines = service.collect(request, 120s);
  ASSERT_FALSE(lines.empty());
  // The whole line is compared, so an extra field, such as a path to a file that is not kept,
  // would fail too.
  EXPECT_EQ(lines.back(), (Json{{"requestId", request}, {"type", "result"}, {"payload", {{"validated", true}, {"durationMs", 1200}}}}));
  // Validation alone does not report the "completed" stage. Lines without a stage, like the
  // result, read as an empty string here.
  for (const Json& line : lines) EXPECT_NE(line.value("stage", ""), "completed");
  EXPECT_FALSE(fs::exists(workingFolder(service, "E2E-VALIDATE")));
}

TEST(RenderEndToEnd, ALivePhotoClipIsCheckedAsAPairAndRenders) {
  // A 2 s Live Photo: long enough as a Live Photo clip, too short as a plain video.
  TempDir dir;
  const std::string id = "C0FFEE00-0000-4000-8000-00000000CAFE";
  // Its index first, as phones write it.
  makeClip(dir / "plain.mov", "testsrc2=s=320x240:r=30:d=2", false, {}, {"-movflags", "+faststart"});
  // The movie and the photo below get the same identifier; that, not their common name, makes them
  // a pair.
  tessel::quicktime::writeLivePhotoMetadata(dir / "plain.mov", dir / "IMG_0001.MOV", id, 1000);
  tessel::image::JpegOptions options;
  options.appleMakerNote = tessel::image::AppleMakerNote{{17, id}};
  tessel::image::writeJpeg(dir / "IMG_0001.JPG", tessel::image::Bitmap::make(320, 240, tessel::image::PixelFormat::bgra),
                           options);
  // Takes the identifier the project claims, so the same two files can be sent once with the right
  // one and once with a wrong one.
  const auto project = [&](const std::string& identifier) {
    // The clip starts at 0 and is given as 2000 ms long, as the movie is.
    Json clip = clipJson(dir / "IMG_0001.MOV", "full", false, 0, 2000);
    clip["kind"] = "livePhoto";
    clip["livePhoto"] = {{"photoPath", (dir / "IMG_0001.JPG").string()},
                         {"contentIdentifier", identifier},
                         {"width", 320},
                         {"height", 240},
                         {"motionWidth", 320},
                         {"motionHeight", 240}};
    return projectJson("E2E-LIVE", "single", {clip});
  };
  KestrelProcess service(bundled());

  const Json rendered = service.finalLine(service.send("renderAndValidate", {{"project", project(id)}}), 120s);
  EXPECT_EQ(rendered["payload"], (Json{{"validated", true}, {"durationMs", 1500}})) << rendered.dump();

  // Both files still agree with each other; only the project's claim is wrong. The photo's
  // mismatch is the one reported.
  const Json wrong = service.finalLine(
      service.send("renderAndValidate", {{"project", project("99999999-0000-4000-8000-000000000000")}}), 120s);
  EXPECT_EQ(wrong["error"], (Json{{"code", "INVALID_LIVE_PHOTO"},
                                  {"message", "Live Photo 配对校验失败：照片配对标识不匹配"},
                                  {"recovery", "请同时选择未经修改的原始照片和它的 MOV（例如从手机直接拷贝的文件）；同名文件不一定是 Live Photo"}}))
      << wrong.dump();

  // The same file sent as an ordinary video: without the livePhoto block and kind it falls under
  // the 2.5 s minimum and its 2.0 s are too few.
  Json plain = project(id);
  plain["clips"][0].erase("livePhoto");
  plain["clips"][0]["kind"] = "video";
  const Json tooShort = service.finalLine(service.send("renderAndValidate", {{"project", plain}}), 120s);
  EXPECT_EQ(tooShort["error"], (Json{{"code", "VIDEO_TOO_SHORT"},
                                     {"message", "IMG_0001.MOV 只有 2.0 秒，至少需要 2.5 秒"},
                                     {"recovery", "请选择更长的视频；接近 3 秒的 Live Photo 视频会自动补齐末帧"}}))
      << tooShort.dump();
  EXPECT_FALSE(fs::exists(workingFolder(service, "E2E-LIVE")));

  // Its movie cut short after it was paired (a copy that stopped inside the samples, which keeps
  // the index) is named as a plain clip is, before the pair check reads it whole.
  const std::string bytes = readText(dir / "IMG_0001.MOV");
  // Checks the set-up itself: with the index behind the samples the cut would remove it, and a
  // different failure would be tested.
  ASSERT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index comes first, so a cut keeps it";
  // Keeps the first three fifths of the bytes under the same path, so the project needs no change.
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // request goes out.
  std::ofstream(dir / "IMG_0001.MOV", std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() * 3 / 5);
  const Json cut = service.finalLine(service.send("renderAndValidate", {{"project", project(id)}}), 120s);
  // The code and recovery are those of an unreadable file, not the INVALID_LIVE_PHOTO of the
  // mismatch above.
  EXPECT_EQ(cut["error"], (Json{{"code", "RENDER_FAILED"},
                                {"message", "无法读取 IMG_0001.MOV"},
                                {"recovery", "请检查文件是否完整，或重新选择文件"}}))
      << cut.dump();
  EXPECT_FALSE(fs::exists(workingFolder(service, "E2E-LIVE")));
}

TEST(RenderEndToEnd, ACancelMidRenderEndsItWithNothingLeft) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=3");
  KestrelProcess service(bundled());
  const std::string id = "E2E-CANCEL";
  // 15 s is the longest length allowed, 450 frames at 30 fps, which leaves plenty of rendering to
  // interrupt after the cancel is sent.
  const std::string request =
      service.send("renderAndValidate", {{"project", projectJson(id, "single", {clipJson(dir / "a.mov", "full")}, 15000)}});
  bool cancelled = false;
  std::vector<Json> lines;
  // Reads line by line instead of collecting, because the cancel has to go out between two
  // progress lines. The loop also ends when no line comes in time, and the assertions after it
  // then fail.
  while (auto line = service.readLine(120s)) {
    // Skips lines that belong to another request, such as the cancel sent below.
    if ((*line)["requestId"] != request) continue;
    lines.push_back(*line);
    if ((*line)["type"] != "progress") break;
    // Above 0.3 the render is past its 0.25 start mark and is producing frames, so the working
    // folder must exist. The flag keeps later progress lines from sending a second cancel.
    if (!cancelled && (*line)["stage"] == "rendering" && (*line)["progress"].get<double>() > 0.3) {
      EXPECT_TRUE(fs::exists(workingFolder(service, id)));
      service.send("cancel", {{"jobId", id}});
      cancelled = true;
    }
  }
  // Without this a render that finished before reaching the threshold would not be noticed as a
  // test that cancelled nothing.
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["error"], kTaskCancelled);
  EXPECT_FALSE(fs::exists(workingFolder(service, id)));
  // A cancelled render must leave no child process of the service behind.
  EXPECT_TRUE(childrenOf(service.pid()).empty());
  // The id is finished: the same project renders again afterwards.
  const std::string again =
      service.send("renderAndValidate", {{"project", projectJson(id, "single", {clipJson(dir / "a.mov", "full")}, 1000)}});
  EXPECT_EQ(service.finalLine(again, 120s)["type"], "result");
}

TEST(RenderEndToEnd, RotatedAndShortSourcesComeOutUprightAndHeld) {
  TempDir dir;
  // Stored 320×180, left half white and right half black, shown a quarter turn.
  makeClip(dir / "plain.mov", "color=white:s=320x180:r=30:d=3,drawbox=x=160:y=0:w=160:h=180:color=black:t=fill");
  // The stream is copied, so the stored frames stay 320×180 and only the rotation tag is added. A
  // renderer that ignored the tag would show the halves side by side.
  ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", (dir / "plain.mov").string(), "-c",
                           "copy", "-metadata:s:v:0", "rotate=90", (dir / "rotated.mov").string()}),
            0);
  // Red until 2.2 s, then blue; played from 1.0 s for a 2.5 s Live Photo: 1.6 s of source,
  // the last (blue) frame held to the end.
  makeClip(dir / "short.mov", "color=red:s=180x160:r=30:d=2.6,drawbox=c=blue:t=fill:enable='gte(t\\,2.2)'");
  fs::create_directories(dir / "out");
  KestrelProcess service(bundled());
  // The 240×640 canvas splits into two slots of 240×320, one above the other; the last arguments
  // are 2500 ms, width and height.
  const Json project = projectJson("E2E-ROTATED", "stack-2",
                                   {clipJson(dir / "rotated.mov", "top", false, 0, 3000),
                                    clipJson(dir / "short.mov", "bottom", false, 1000)},
                                   2500, 240, 640);
  const std::string request = service.send("renderAndExport", {{"project", project}, {"directoryPath", (dir / "out").string()}});
  const Json last = service.finalLine(request, 120s);
  ASSERT_EQ(last["type"], "result") << last.dump();
  const fs::path movie = last["payload"]["videoPath"].get<std::string>();
  EXPECT_NEAR(probeDuration(movie, dir.path()), 2.5, 1.0 / 30 + 1e-6);

  // The top slot (240×320) shows the picture as ffmpeg shows the rotated movie (180×320),
  // scaled by 4/3 to fill the slot and centred: slot (x, y) is picture (x, y + 53.3) × 3/4.
  const auto reference = [&](int x, int y) { return pixel(dir / "rotated.mov", 3, x, y, 180, dir.path()); };
  const auto ours = [&](int x, int y) { return pixel(movie, 3, x, y, 240, dir.path()); };
  // One point in each half of the top slot. (120, 40) maps to (90, 70) in the picture and (120,
  // 280) to (90, 250), well away from the edge between white and black at y = 160. The tolerance
  // of 40 allows for scaling and compression.
  for (auto [x, y] : {std::pair{120, 40}, {120, 280}}) {
    const auto want = reference(x * 3 / 4, (y * 3 + 160) / 4), got = ours(x, y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 40) << x << "," << y;
  }
  // Checks the reference itself: the picture must be bright at one end and dark at the other, or
  // the comparison above could not tell an upright picture from a wrong one.
  EXPECT_NE(reference(90, 60)[0] > 128, reference(90, 250)[0] > 128);

  // The bottom slot: red first, blue from 1.2 s into the movie, still blue at the end.
  EXPECT_GT(pixel(movie, 10, 120, 480, 240, dir.path())[0], 180);
  // Frame 45 shows the source at 2.5 s, real blue. Frame 60 would need 3.0 s, past the 2.6 s end,
  // so it must be the held frame, as must 74, the last of 75.
  for (int frame : {45, 60, 74}) {
    // Blue must be high and red low, so neither a white nor a black frame passes for the held one.
    const auto p = pixel(movie, frame, 120, 480, 240, dir.path());
    EXPECT_GT(p[2], 180) << frame;
    EXPECT_LT(p[0], 60) << frame;
  }
}

// One way to break a valid project: a label for failure messages, the edit to apply, and the full
// error expected.
struct Refusal {
  std::string what;
  std::function<void(Json&)> change;
  Json error;
};

TEST(RenderEndToEnd, ProjectsOutsideTheRulesAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  makeClip(dir / "short.mov", "testsrc2=s=320x240:r=30:d=2.4");
  // Shared by the cases that the general parameter check refuses.
  const Json params = {{"code", "INVALID_PROJECT"}, {"message", "项目参数无效，Live 时长须为 1–15 秒"}, {"recovery", "请返回编辑器并重新生成"}};
  const Json count = {{"code", "INVALID_PROJECT"}, {"message", "素材数量与模板不匹配"}, {"recovery", "请选择对应数量的模板"}};
  // Four clips already fail the general check, while two clips pass it and fail only against the
  // "single" template, hence the different messages. The last case changes the source file, not a
  // parameter, so its refusal needs the file to be read.
  const Refusal cases[] = {
      {"four clips", [](Json& p) { p["clips"] = Json::array({p["clips"][0], p["clips"][0], p["clips"][0], p["clips"][0]}); }, params},
      {"two clips for single", [](Json& p) { p["clips"].push_back(p["clips"][0]); }, count},
      {"odd width", [](Json& p) { p["canvas"]["width"] = 181; }, params},
      {"too long, by the core rules", [](Json& p) { p["canvas"]["durationMs"] = 15100; },
       {{"code", "INVALID_PROJECT"}, {"message", "Live 时长超出有效范围，精度必须为 0.1 秒"}, {"recovery", "请返回编辑器并重新生成"}}},
      {"25 fps", [](Json& p) { p["canvas"]["fps"] = 25; }, params},
      {"cover at the end", [](Json& p) { p["coverTimeMs"] = 1500; }, params},
      {"id outside the folder", [](Json& p) { p["id"] = "../escape"; }, params},
      {"a plain video of 2.4 s", [&](Json& p) { p["clips"][0]["sourcePath"] = (dir / "short.mov").string(); },
       {{"code", "VIDEO_TOO_SHORT"},
        {"message", "short.mov 只有 2.4 秒，至少需要 2.5 秒"},
        {"recovery", "请选择更长的视频；接近 3 秒的 Live Photo 视频会自动补齐末帧"}}},
  };
  KestrelProcess service(bundled());
  for (const Refusal& c : cases) {
    // Built afresh for every case, so an edit does not carry over and each refusal has exactly one
    // cause.
    Json project = projectJson("E2E-REFUSED", "single", {clipJson(dir / "a.mov", "full")});
    c.change(project);
    const std::string request = service.send("renderAndValidate", {{"project", project}});
    const Json last = service.finalLine(request, 60s);
    // Compares the code on its own first, so a failure shows at once whether the kind of error or
    // only its text differs.
    EXPECT_EQ(last["error"]["code"], c.error["code"]) << c.what;
    EXPECT_EQ(last["error"], c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(workingFolder(service, "E2E-REFUSED")));
  // "../escape" taken from run/Tessel would land in run/escape, so that is the place to look for a
  // folder made outside.
  EXPECT_FALSE(fs::exists(service.sandbox() / "run" / "escape"));
}

// The loudest sample of a movie's sound between `fromMs` and `toMs`, mixed to one channel.
int loudest(const fs::path& movie, int fromMs, int toMs, const fs::path& scratch) {
  const fs::path raw = scratch / "sound.s16";
  // Decodes the first sound track to raw 16-bit mono at 44.1 kHz, which fixes the sample positions
  // used below.
  EXPECT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", movie.string(), "-map", "0:a:0",
                           "-ac", "1", "-ar", "44100", "-f", "s16le", raw.string()}),
            0);
  const std::string bytes = readText(raw);
  int peak = 0;
  // 44.1 samples a millisecond, kept in whole numbers: 300 ms is sample 13230 and 1200 ms is
  // sample 52920.
  const std::size_t first = std::size_t(fromMs) * 441 / 10, end = std::size_t(toMs) * 441 / 10;
  // Also stops at the end of the data, so a movie shorter than `toMs` is measured as far as it
  // goes; one with no samples in the range gives 0.
  for (std::size_t i = first; i < end && 2 * i + 1 < bytes.size(); ++i) {
    // Low byte first. The cast to 16 bits brings back the sign: bytes 00 F0 make 61440, which
    // becomes −4096.
    const int16_t sample = static_cast<int16_t>(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
    // Widened to int before abs, since 32768, the size of the lowest sample, does not fit in 16
    // bits.
    peak = std::max(peak, std::abs(int(sample)));
  }
  return peak;
}

// One voice plays at full volume; with two or more, each plays at 0.58, so two tones in step
// sum to 1.16 of one, and a tone beside a silent track drops to 0.58 of itself.
TEST(RenderEndToEnd, TwoOrMoreVoicesEachPlayAt058) {
  TempDir dir;
  makeClip(dir / "tone.mov", "color=gray:s=320x240:r=30:d=2.6", true);
  // This movie does have a sound track, but a silent one, so it can count as a voice without
  // adding any sound.
  makeClip(dir / "hush.mov", "color=black:s=320x240:r=30:d=2.6", true, "anullsrc=r=48000:cl=mono");
  struct Case {
    std::string what;
    fs::path bottom;
    bool bottomSound;
    // Expected peak as a multiple of the first case's peak.
    double ofOneVoice;
  };
  // "one voice" must stay first, because its peak is the measure for the others. It uses the
  // silent movie with its sound switched off, so the only difference from the second case is that
  // switch.
  const Case cases[] = {
      {"one voice", dir / "hush.mov", false, 1.0},
      {"a tone beside a silent track", dir / "hush.mov", true, 0.58},
      {"two tones", dir / "tone.mov", true, 1.16},
  };
  KestrelProcess service(bundled());
  std::optional<int> oneVoice;
  for (const Case& c : cases) {
    // The position in the table names the folder, out-0 to out-2, so each case exports into its
    // own.
    const fs::path out = dir / ("out-" + std::to_string(&c - cases));
    fs::create_directories(out);
    const Json project = projectJson(
        "E2E-VOICES", "stack-2", {clipJson(dir / "tone.mov", "top", true), clipJson(c.bottom, "bottom", c.bottomSound)});
    const Json last = service.finalLine(
        service.send("renderAndExport", {{"project", project}, {"directoryPath", out.string()}}), 120s);
    ASSERT_EQ(last["type"], "result") << c.what << " " << last.dump();
    // Measures from 300 to 1200 ms of a 1500 ms movie, clear of both ends, where encoding can
    // change the level.
    const int peak = loudest(last["payload"]["videoPath"].get<std::string>(), 300, 1200, dir.path());
    if (!oneVoice) {
      oneVoice = peak;
      // 32768 / 8 = 4096, the level of ffmpeg's sine source, within 5 percent. This ties the
      // measure to a known value, so the ratios below cannot all be right about a wrong level.
      EXPECT_NEAR(peak, 32768 / 8, 32768 / 8 * 0.05) << c.what;  // the tone as recorded
    }
    // With one voice at 4096, a tone beside silence should peak near 2376 and two tones near 4751.
    EXPECT_NEAR(double(peak) / *oneVoice, c.ofOneVoice, 0.04) << c.what;
  }
}

// The page zooms up to 3; a project that asks for more gets 3, in the movie and the cover.
TEST(RenderEndToEnd, AZoomAboveThreeRendersAsThree) {
  TempDir dir;
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  KestrelProcess service(bundled());
  std::optional<std::pair<std::string, tessel::image::Bitmap>> atThree;
  // 3.0 comes first and becomes the reference; 3.5 is just over the limit and 1e4 far beyond it.
  for (const double scale : {3.0, 3.5, 1e4}) {
    Json project = projectJson("E2E-ZOOM", "single", {clipJson(dir / "a.mov", "full")});
    project["clips"][0]["crop"]["scale"] = scale;
    const fs::path out = dir / ("out-" + std::to_string(scale));
    fs::create_directories(out);
    const Json last = service.finalLine(
        service.send("renderAndExport", {{"project", project}, {"directoryPath", out.string()}}), 120s);
    ASSERT_EQ(last["type"], "result") << scale << " " << last.dump();
    // Frame 20 stands for the movie; the cover is compared separately because it is a file of its
    // own.
    const std::string frame = frameBytes(last["payload"]["videoPath"].get<std::string>(), 20, dir.path());
    tessel::image::Bitmap cover = tessel::image::decodeUpright(last["payload"]["photoPath"].get<std::string>(),
                                                               tessel::image::PixelFormat::rgb, {});
    // The first round only stores its frame and cover. The frame must not be empty, or later
    // rounds could match it by being empty as well.
    if (!atThree) {
      ASSERT_FALSE(frame.empty());
      atThree.emplace(frame, std::move(cover));
      continue;
    }
    // Equality is exact, with no tolerance: a limited zoom has to give the same picture as asking
    // for 3. EXPECT_TRUE keeps a failure from printing the raw bytes.
    EXPECT_TRUE(frame == atThree->first) << scale;
    EXPECT_TRUE(cover.pixels == atThree->second.pixels) << scale;
  }
}

// Writes a shell script that stands in for ffmpeg. It records its arguments in args.txt, one a
// line, then leaves the final one, the output path, in $last for `body` to use. A second call with
// the same folder replaces the script.
fs::path fakeConverter(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "fake-ffmpeg";
  // The temporary stream is closed by the end of the statement, so the script is fully written
  // before it is made executable and started.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args.txt").string() << "'\n"
                        << "for a; do last=$a; done\n" << body << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(RenderEndToEnd, ClipsThatDoNotDecodeGoThroughTheConverter) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  makeClip(dir / "a.mov", "testsrc2=s=320x240:r=30:d=2.6");
  makeClip(dir / "intermediate.mov", "color=green:s=320x240:r=30:d=1.5");
  const fs::path converter = fakeConverter(dir.path(), "cp '" + (dir / "intermediate.mov").string() + "' \"$last\"");
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));
  // Only the second clip is broken. It starts at 1000 ms, which should appear as the seek position
  // in the recorded arguments.
  const Json project = projectJson("E2E-CONVERT", "stack-2",
                                   {clipJson(dir / "a.mov", "top"), clipJson(dir / "broken.mov", "bottom", true, 1000)});
  const std::string request = service.send("renderAndValidate", {{"project", project}});
  const auto lines = service.collect(request, 120s);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back()["type"], "result") << lines.back().dump();
  std::vector<double> transcoding;
  for (const Json& l : lines) {
    if (l.value("stage", "") == "transcoding") transcoding.push_back(l["progress"]);
  }
  // The stage runs from 0.08 to 0.25 and moves on by an equal share for each clip, including the
  // one that needs no conversion: 0.08, 0.165, 0.25. The expressions are compared exactly, so they
  // repeat the order of the arithmetic.
  EXPECT_EQ(transcoding, (std::vector<double>{0.08, 0.08 + 0.17 * 1 / 2, 0.08 + 0.17 * 2 / 2}));
  const std::string args = readText(dir / "args.txt");
  // The seek must stand before -i, where it applies to the input, so the converted clip begins at
  // the chosen start.
  EXPECT_EQ(args.substr(0, args.find("\n-i\n")), "-nostdin\n-y\n-v\nerror\n-ss\n1.000");
  // 1.500 is the project's length in seconds. The question mark makes the sound track optional, so
  // a clip without one still converts.
  EXPECT_NE(args.find("\n-t\n1.500\n-map\n0:v:0\n-map\n0:a:0?\n"), std::string::npos) << args;
  // Clips are numbered from 0, so the second is clip-1. The output lies inside the working folder
  // and is removed along with it.
  EXPECT_NE(args.find("/Tessel/E2E-CONVERT/compatibility/clip-1-"), std::string::npos) << args;

  // A converter that fails: its message reaches the log, the request fails, nothing is left.
  const fs::path failing = fakeConverter(dir.path(), "echo 'Invalid data found' >&2; exit 1");
  KestrelProcess second(bundled().withEnvironment("TESSEL_FFMPEG_PATH", failing.string()));
  const std::string failed = second.send("renderAndValidate", {{"project", project}});
  EXPECT_EQ(second.finalLine(failed, 120s)["error"],
            (Json{{"code", "VIDEO_TRANSCODE_FAILED"},
                  {"message", "这段视频无法转换为兼容格式"},
                  {"recovery", "请确认文件可正常播放，或先转换为 H.264 / HEVC 后重试"}}));
  // The converter's own words go to the log under a tag, while the caller gets the fixed message
  // above.
  EXPECT_NE(second.errorOutput().find("[CompatibilityTranscoder] Invalid data found\n"), std::string::npos)
      << second.errorOutput();
  EXPECT_FALSE(fs::exists(workingFolder(second, "E2E-CONVERT")));
}

TEST(RenderEndToEnd, ACancelWhileConvertingStopsTheConverter) {
  TempDir dir;
  makeUndecodable(dir / "broken.mov", dir.path());
  // $$ is the shell's process id, and exec lets sleep keep it, so the number in the file names the
  // very process that has to be stopped. The partial output checks that an unfinished file is
  // cleaned up too.
  const fs::path converter =
      fakeConverter(dir.path(), "echo $$ > '" + (dir / "pid").string() + "'; echo partial > \"$last\"; exec sleep 60");
  KestrelProcess service(bundled().withEnvironment("TESSEL_FFMPEG_PATH", converter.string()));
  const std::string id = "E2E-CONVERT-CANCEL";
  const std::string request =
      service.send("renderAndValidate", {{"project", projectJson(id, "single", {clipJson(dir / "broken.mov", "full")})}});
  while (!fs::exists(dir / "pid")) std::this_thread::sleep_for(10ms);
  // Sent once the pid file exists, which shows that the converter has started and the cancel meets
  // a running conversion.
  service.send("cancel", {{"jobId", id}});
  // The script would sleep for 60 s, so a final line within the limit has to come from stopping
  // it, not from waiting for it.
  EXPECT_EQ(service.finalLine(request, 60s)["error"], kTaskCancelled);
  const pid_t converterPid = std::stoi(readText(dir / "pid"));
  // Signal 0 sends nothing and only asks whether the process exists. A child that was stopped but
  // not waited for would still count as existing.
  EXPECT_NE(::kill(converterPid, 0), 0);
  EXPECT_TRUE(childrenOf(service.pid()).empty());
  EXPECT_FALSE(fs::exists(workingFolder(service, id)));
}

// Sizes phones and editors really export, odd and not multiples of 16, in 4:2:0 and 4:4:4:
// each renders, and both the movie and the cover show the clip's colour.
TEST(RenderEndToEnd, SourcesOfAnySizeRenderAndMakeACover) {
  // The size and pixel format of one generated clip.
  struct Source {
    int width, height;
    const char* pixels;
  };
  const Source sources[] = {{1080, 1920, "yuv420p"}, {1000, 1000, "yuv420p"}, {1084, 1926, "yuv420p"},
                            {641, 361, "yuv444p"}, {361, 641, "yuv420p"}};
  TempDir dir;
  fs::create_directories(dir / "out");
  KestrelProcess service(bundled());
  for (const Source& s : sources) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    // Adds the size and format to failures in this round, since the checks below do not name the
    // source.
    SCOPED_TRACE(size + " " + s.pixels);
    const fs::path clip = dir / (size + "-" + s.pixels + ".mov");
    // Two colours side by side, so a misplaced or garbled picture shows. Filter sources
    // make even sizes only: an odd one is cut from a larger picture.
    const std::string even = std::to_string(s.width + 1) + "x" + std::to_string(s.height + 1);
    // For 641×361 a 642×362 picture is made and cropped from its top left corner. The box is drawn
    // after the crop, so iw/2 is half of the final width and the colours meet in the middle.
    ASSERT_EQ(run("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "color=c=0x2060C0:s=" + even + ":r=10:d=2.6,format=" + s.pixels + ",crop=" +
                                 std::to_string(s.width) + ":" + std::to_string(s.height) +
                                 ":0:0,drawbox=x=iw/2:y=0:w=iw/2:h=ih:c=0xE0A020:t=fill",
                             "-c:v", "libx264", "-preset", "ultrafast", clip.string()}),
              0);
    const Json project = projectJson("E2E-SIZE", "single", {clipJson(clip, "full")}, 1000, 180, 320);
    const std::string request =
        service.send("renderAndExport", {{"project", project}, {"directoryPath", (dir / "out").string()}});
    const Json last = service.finalLine(request, 120s);
    // Checked before the fields are read: if the service ended without an answer there is no
    // object to look into, and its error output is the useful clue.
    ASSERT_TRUE(last.is_object()) << "no final line; the service said: " << service.errorOutput();
    ASSERT_EQ(last["type"], "result") << last.dump();
    const fs::path photo = last["payload"]["photoPath"].get<std::string>();
    const fs::path movie = last["payload"]["videoPath"].get<std::string>();
    // The clip fills the 180×320 canvas by its shorter side and is centred: its two halves
    // meet at x = 90 in the middle.
    for (const fs::path& file : {movie, photo}) {
      SCOPED_TRACE(file.filename().string());
      // x = 45 and x = 135 are the centres of the two halves of the 180-wide canvas, and y = 160
      // is half its height, so the samples lie far from the seam.
      const auto left = pixel(file, 0, 45, 160, 180, dir.path()), right = pixel(file, 0, 135, 160, 180, dir.path());
      // The same values as 0x2060C0 and 0xE0A020 in the filter above; change them together.
      const std::array<int, 3> blue = {0x20, 0x60, 0xC0}, amber = {0xE0, 0xA0, 0x20};
      for (int c = 0; c < 3; ++c) {
        // 12 steps leave room for colour conversion and compression, but not for a swapped half or
        // a shifted plane.
        EXPECT_NEAR(left[c], blue[c], 12);
        EXPECT_NEAR(right[c], amber[c], 12);
      }
    }
    // The rounds share one output folder, so each leaves it empty for the next.
    fs::remove(photo);
    fs::remove(movie);
  }
  EXPECT_FALSE(fs::exists(workingFolder(service, "E2E-SIZE")));
}

}  // namespace
}  // namespace kestrel::testing
