/*
 * Tests clip inspection, folder scanning and preview copies on small movies, sound files and text
 * files made on the spot in temporary folders. Refusals go through serviceErrorOf, which hands the
 * caught error back so that its code and texts can be compared. The preview tests share a fixture
 * whose cache folder does not exist at the start, so its absence afterwards shows that nothing was
 * written. Finished copies are opened again with Asset and, for frame and key frame times, read
 * with ffprobe, so the answer of prepare is not taken on its word. Both ffmpeg and ffprobe must
 * therefore be installed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/av/asset.h"
#include "platform/av/test-media.h"
#include "service/generation/media-probe.h"
#include "service/generation/media-library-scanner.h"
#include "service/generation/video-preview-generator.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::MovieSpec;
using tessel::av::testing::TempDir;
using tessel::av::testing::makeMovie;
using tessel::av::testing::writeText;

// Runs the call and returns a copy of the ServiceError it throws. When nothing is thrown, the
// failure is recorded and an empty error returned, so the caller's comparisons still run.
// Exceptions of other types pass through and fail the test in GoogleTest.
ServiceError serviceErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e;
  }
  ADD_FAILURE() << "no ServiceError";
  return {};
}

TEST(MediaInspectorTest, ReportsDisplayedSizeCodecDurationAndCreationTime) {
  TempDir dir;
  struct Case {
    std::string file;
    MovieSpec spec;
    std::int64_t width, height;
    std::string codec;
  };
  // Width and height are expected as shown, not as stored: 320 × 180 with a quarter turn reads 180
  // × 320, while a half turn leaves the sides as they are. The names also cover an upper-case
  // extension and a QuickTime container called .m4v.
  const std::vector<Case> cases = {
      {"landscape.mov", {.width = 320, .height = 180, .seconds = 2.6}, 320, 180, "avc1"},
      {"Portrait.MP4", {.width = 320, .height = 180, .seconds = 2.6, .rotate = -90}, 180, 320, "avc1"},
      {"upside.m4v", {.width = 320, .height = 180, .seconds = 2.6, .rotate = 180, .extra = {"-f", "mov"}}, 320, 180, "avc1"},
      {"hevc.mov",
       {.width = 320, .height = 180, .seconds = 2.6, .videoCodec = "libx265",
        .videoOptions = {"-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params", "log-level=error"}, .rotate = 90},
       180, 320, "hvc1"},
      {"prores.mov",
       {.width = 320, .height = 180, .seconds = 2.6, .videoCodec = "prores_ks", .videoOptions = {"-profile:v", "2"}, .audio = true},
       320, 180, "apcn"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.file;
    makeMovie(path, c.spec);
    const VideoInfo info = MediaInspector::inspect(path.string(), 2500);
    EXPECT_EQ(info.path, path.string());
    EXPECT_EQ(info.width, c.width) << c.file;
    EXPECT_EQ(info.height, c.height) << c.file;
    EXPECT_EQ(info.codec, c.codec) << c.file;
    // A movie ends on a whole frame or sound packet, so the length may come out somewhat above the
    // 2600 ms asked for.
    EXPECT_GE(info.durationMs, 2600) << c.file;
    EXPECT_LT(info.durationMs, 2700) << c.file;
    ASSERT_TRUE(info.createdAtMs.has_value()) << c.file;
    // Both sides are milliseconds since 1970. The tolerance of 600000 ms is ten minutes, ample for
    // slow encoding.
    EXPECT_NEAR(*info.createdAtMs, double(std::time(nullptr)) * 1000, 600000);
  }
}

TEST(MediaInspectorTest, MinimumDurationIsInclusiveAndMillisecondsRoundDown) {
  TempDir dir;
  // 2500 ms exactly, and 2499.9 ms (movie timescale 10000 keeps the fraction).
  const fs::path exact = dir / "exact.mov", shorter = dir / "short.mov";
  makeMovie(exact, {.seconds = 2.5, .fps = 10});
  const auto durationOf = [](const fs::path& p) { return tessel::av::Asset::open(p).duration(); };
  // Confirms that the encoder hit the limit exactly, 25 frames at 10 a second. Otherwise the next
  // line would not test that the minimum itself is accepted.
  ASSERT_EQ(durationOf(exact).floorMilliseconds(), 2500);
  EXPECT_EQ(MediaInspector::inspect(exact.string(), 2500).durationMs, 2500);

  makeMovie(shorter, {.seconds = 2.4, .fps = 10});
  const ServiceError e = serviceErrorOf([&] { MediaInspector::inspect(shorter.string(), 2500); });
  EXPECT_EQ(e.code, "VIDEO_TOO_SHORT");
  EXPECT_EQ(e.message, "short.mov 只有 2.4 秒，至少需要 2.5 秒");
  EXPECT_EQ(e.recovery, "请选择更长的视频；接近 3 秒的 Live Photo 视频会自动补齐末帧");
  // The same file passes with a lower minimum, so the refusal above came from the limit and not
  // from the clip.
  EXPECT_EQ(MediaInspector::inspect(shorter.string(), 1000).durationMs, 2400);

  // What it lasts is said down to the tenth, so it never reads as long as what is needed.
  const fs::path nearly = dir / "nearly.mov";
  // 123 frames at 50 a second last 2460 ms. Rounded to the nearest tenth, the message would say
  // that 2.5 seconds are fewer than the 2.5 needed; cut down, it says 2.4.
  makeMovie(nearly, {.seconds = 2.46, .fps = 50});
  EXPECT_EQ(serviceErrorOf([&] { MediaInspector::inspect(nearly.string(), 2500); }).message,
            "nearly.mov 只有 2.4 秒，至少需要 2.5 秒");
}

// A render needs a second of picture: a clip whose sound runs on past a shorter picture is
// refused when it comes in, not by every export after.
TEST(MediaInspectorTest, PictureShorterThanASecondIsTooShortWhateverTheSoundLasts) {
  TempDir dir;
  // A picture of `seconds` with three seconds of sound.
  const auto soundRunsOn = [&](const std::string& name, const std::string& seconds) {
    const fs::path clip = dir / name;
    EXPECT_EQ(tessel::av::testing::run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc2=size=320x240:rate=30:duration=" + seconds, "-f", "lavfi", "-i",
                                                  "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                  "-c:a", "aac", clip.string()}),
              0);
    return clip;
  };
  const fs::path clip = soundRunsOn("blink.mp4", "0.4");
  // Makes sure the file as a whole is long enough for the largest minimum below, which leaves the
  // picture as the reason for refusal. A duration that has no value counts as 0 and fails here.
  ASSERT_GE(tessel::av::Asset::open(clip).duration().floorMilliseconds().value_or(0), 2900);
  // The picture has to last the minimum or one second, whichever is less. With 500 the message
  // asks for 0.5 seconds; with 1000 and 2500 it asks for 1.0, although the file's length satisfies
  // both.
  for (std::int64_t minimum : {500, 1000, 2500}) {
    const ServiceError e = serviceErrorOf([&] { MediaInspector::inspect(clip.string(), minimum); });
    EXPECT_EQ(e.code, "VIDEO_TOO_SHORT") << minimum;
    EXPECT_EQ(e.message, minimum == 500 ? "blink.mp4 只有 0.4 秒，至少需要 0.5 秒" : "blink.mp4 只有 0.4 秒，至少需要 1.0 秒") << minimum;
  }
  // A picture of a second or more with longer sound comes in at the file's length.
  const fs::path longer = soundRunsOn("held.mp4", "1.2");
  // The minimum of 2500 is held against the file's length, about 3 seconds, and not against the
  // 1.2 seconds of picture.
  EXPECT_GE(MediaInspector::inspect(longer.string(), 2500).durationMs, 2900);
}

TEST(MediaInspectorTest, RefusesInputInTheDocumentedOrder) {
  TempDir dir;
  writeText(dir / "clip.avi", "whatever");
  writeText(dir / "notes.mov", "plain text, not a movie");
  // This is the text of an HLS playlist under a movie's name. A media library that goes by content
  // could take it for a stream, but it has to be refused just like the plain text.
  writeText(dir / "playlist.mov", "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n");
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                 "sine=sample_rate=44100", "-t", "3", "-c:a", "aac", "-f", "mp4",
                                                 (dir / "sound.m4v").string()}),
            0);
  struct Case {
    std::string file;
    std::string code;
    std::string message;
  };
  // missing.avi has two faults, no file and a foreign extension, and the missing file is reported
  // first. sound.m4v gets past both checks and opens, and fails just for want of a picture.
  for (const Case& c : std::vector<Case>{
           {"missing.avi", "VIDEO_READ_FAILED", "无法读取 missing.avi"},
           {"clip.avi", "VIDEO_UNSUPPORTED", "暂不支持这个视频格式"},
           {"sound.m4v", "VIDEO_READ_FAILED", "sound.m4v 没有可用画面"},
       }) {
    const ServiceError e = serviceErrorOf([&] { MediaInspector::inspect((dir / c.file).string(), 2500); });
    EXPECT_EQ(e.code, c.code) << c.file;
    EXPECT_EQ(e.message, c.message) << c.file;
  }
  // What does not open as a movie is a format we do not take.
  for (const char* file : {"notes.mov", "playlist.mov"}) {
    EXPECT_EQ(serviceErrorOf([&] { MediaInspector::inspect((dir / file).string(), 2500); }).code, "VIDEO_UNSUPPORTED")
        << file;
  }
}

TEST(MediaInspectorTest, FourCharacterCodesReadAsMacRoman) {
  // The code is read from its highest byte down: 61, 76, 63, 31 are the letters a, v, c, 1.
  EXPECT_EQ(MediaInspector::fourCC(0x61766331), "avc1");
  EXPECT_EQ(MediaInspector::fourCC(0x68766331), "hvc1");
  EXPECT_EQ(MediaInspector::fourCC(0x61706368), "apch");
  EXPECT_EQ(MediaInspector::fourCC(0x72617720), "raw ");  // nothing trimmed
  // The first byte lies outside ASCII and becomes a character of several bytes in UTF-8, so the
  // result can be longer than four bytes.
  EXPECT_EQ(MediaInspector::fourCC(0xA5414243), "•ABC");  // Mac OS Roman bullet
}

TEST(MediaInspectorTest, CreationTimeOfMissingItemsIsNothing) {
  TempDir dir;
  EXPECT_EQ(MediaInspector::creationTimeMilliseconds((dir / "none.mov").string()), std::nullopt);
  EXPECT_EQ(MediaInspector::creationTimeMilliseconds(""), std::nullopt);
  writeText(dir / "a.txt", "x");
  // A text file has a creation time too: the answer does not depend on the item being a movie.
  EXPECT_TRUE(MediaInspector::creationTimeMilliseconds((dir / "a.txt").string()).has_value());
}

// Files named in a folder tree, created empty or as a tiny movie.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // One byte is enough, since the scanner goes by name and file type and does not open what it
  // lists.
  writeText(p, "x");
}

TEST(MediaLibraryScannerTest, ListsVideosInFileManagerOrder) {
  TempDir dir;
  const fs::path root = dir / "library";
  for (const char* name : {"b/1.mov", "a/10.mov", "a/9.MOV", "clip10.mp4", "clip2.m4v", "Clip3.mov", "alpha.mov",
                           "Beta.mov", "notes.txt", "clip.avi", ".hidden.mov", ".cache/inside.mov", "c/.x/deep.mov",
                           "folder.mov/inner.mp4", "é.mov", "e.mov", "f.mov"})
    touch(root / name);
  fs::remove_all(root / "folder.mov");
  fs::create_directories(root / "folder.mov");
  touch(root / "folder.mov" / "inner.mp4");
  fs::create_directory_symlink(root, root / "loop");          // a link loop is not followed
  fs::create_symlink(root / "alpha.mov", root / "link.mov");  // links are not listed

  // The path goes in with a dot, a detour through "a/.." and a slash at the end. The loop below
  // requires each result to start with the plain root path, which shows that the scan tidied the
  // path first.
  const std::vector<std::string> found = MediaLibraryScanner::scan((dir / "library" / "." / "a" / "..").string() + "/");
  std::vector<std::string> relative;
  for (const std::string& p : found) {
    ASSERT_EQ(p.rfind(root.string() + "/", 0), 0u) << p;
    relative.push_back(p.substr(root.string().size() + 1));
  }
  // Whole paths are compared: the slash sorts before letters, so a/10.mov precedes alpha.mov.
  // Digits count by value and case does not, giving clip2, Clip3, clip10, and é falls between e
  // and f. The folder named folder.mov is not listed itself but is still searched, while links,
  // hidden entries and other extensions are gone.
  const std::vector<std::string> expected = {"a/9.MOV", "a/10.mov", "alpha.mov", "b/1.mov", "Beta.mov", "clip2.m4v",
                                             "Clip3.mov", "clip10.mp4", "e.mov", "é.mov", "f.mov",
                                             "folder.mov/inner.mp4"};
  EXPECT_EQ(relative, expected);
}

TEST(MediaLibraryScannerTest, ComparisonTable) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // A.mov and a.mov compare as equal, so 0 does not mean the same path. In the fourth row the
  // folder decides before the file name is reached: a/z.mov comes before b/a.mov.
  for (const Case& c : std::vector<Case>{{"/x/clip2.mov", "/x/clip10.mov", -1},
                                         {"/x/A.mov", "/x/a.mov", 0},
                                         {"/x/a/9.mov", "/x/a/10.mov", -1},
                                         {"/x/a/z.mov", "/x/b/a.mov", -1},
                                         {"/x/视频2.mov", "/x/视频10.mov", -1}}) {
    const int r = MediaLibraryScanner::compare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because the byte comparison used when there is no collator
    // may return any size of number. A result of -7 becomes 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(MediaLibraryScannerTest, FailsForWhatIsNotAReadableFolder) {
  TempDir dir;
  touch(dir / "file.mov");
  fs::create_directory(dir / "empty");
  // An empty folder is a valid answer with no entries, not an error.
  EXPECT_TRUE(MediaLibraryScanner::scan((dir / "empty").string()).empty());
  // The empty path is a case of its own. Made absolute it would turn into the working folder,
  // which can be scanned, so scan has to refuse it explicitly.
  for (const fs::path& p : {dir / "file.mov", dir / "missing", fs::path()}) {
    const ServiceError e = serviceErrorOf([&] { MediaLibraryScanner::scan(p.string()); });
    EXPECT_EQ(e.code, "SOURCE_FOLDER_UNAVAILABLE");
    EXPECT_EQ(e.message, "无法读取这个文件夹");
    EXPECT_EQ(e.recovery, "请重新选择包含视频的文件夹");
  }
}

// The directory iterator is told to skip what it may not read and would report a locked folder as
// empty; scan opens the folder once more to tell the two apart. Permissions do not bind root, so
// the scan itself has to run as someone else.
TEST(MediaLibraryScannerTest, UnreadableFolderIsUnavailableNotEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  // The other user needs the execute permission here to pass through to the locked folder. Without
  // it the scan would fail on the way, before reaching the folder under test.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory(dir / "locked");
  touch(dir / "locked" / "a.mov");
  fs::permissions(dir / "locked", fs::perms::owner_all);
  // Scan as an unprivileged user in a child process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after giving up root the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The child leaves through _exit on every path. Returning would run the remaining tests a
    // second time and remove the parent's folder. The status tells what happened: 0 the expected
    // error, 1 no error, 2 another code, 3 the user could not be changed, 4 some other exception.
    try {
      MediaLibraryScanner::scan((dir / "locked").string());
      ::_exit(1);
    } catch (const ServiceError& e) {
      ::_exit(e.code == "SOURCE_FOLDER_UNAVAILABLE" ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status means something just for a process that ended by itself, so a child killed by a
  // signal is caught first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The cache path is built from the temporary folder, so dir has to be declared before it. Nothing
// creates the cache in advance; that is left to prepare.
class VideoPreviewGeneratorTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path cache = dir / "cache" / "previews";
};

TEST_F(VideoPreviewGeneratorTest, SmallUprightStandardRangeClipsPlayAsTheyAre) {
  // The limit of 1920 pixels includes 1920 itself and holds for the longer side, whichever way the
  // clip stands.
  for (const auto& [file, spec] : std::vector<std::pair<std::string, MovieSpec>>{
           {"hd.mov", {.width = 1920, .height = 1080, .seconds = 0.2}},
           {"portrait.mov", {.width = 1080, .height = 1920, .seconds = 0.2}}}) {
    makeMovie(dir / file, spec);
    const PreviewInfo info = VideoPreviewGenerator::prepare((dir / file).string(), cache);
    EXPECT_EQ(info.path, (dir / file).string());
    EXPECT_FALSE(info.transcoded);
  }
  // A clip that plays as it is must not even cause the cache folder to be made.
  EXPECT_FALSE(fs::exists(cache));
}

// The web view turns a stored picture by its display matrix only some frames after the first,
// so a small turned clip also gets a copy, stored upright at its own size.
TEST_F(VideoPreviewGeneratorTest, TurnedClipsGetAnUprightCopy) {
  struct Case {
    const char* file;
    int rotate;
    tessel::av::Size upright;
  } cases[] = {{"phone.mov", -90, {180, 320}}, {"other-way.mov", 90, {180, 320}}, {"upside-down.mov", 180, {320, 180}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    makeMovie(dir / c.file, {.width = 320, .height = 180, .seconds = 0.3, .fps = 10, .rotate = c.rotate});
    const PreviewInfo info = VideoPreviewGenerator::prepare((dir / c.file).string(), cache);
    EXPECT_TRUE(info.transcoded);
    EXPECT_EQ(fs::path(info.path).parent_path(), cache);
    const tessel::av::Asset preview = tessel::av::Asset::open(info.path);
    const tessel::av::Track* video = preview.firstTrack(tessel::av::MediaType::video);
    ASSERT_NE(video, nullptr);
    // naturalSize is the size before the display matrix applies. Together with the identity
    // transform checked next, it shows that the pixels themselves were turned.
    EXPECT_EQ(video->naturalSize, c.upright);
    EXPECT_TRUE(video->preferredTransform.isIdentity());
    EXPECT_TRUE(VideoPreviewGenerator::isUsablePreview(info.path));
    // With the source unchanged, a second request has to name the same copy.
    EXPECT_EQ(VideoPreviewGenerator::prepare((dir / c.file).string(), cache), info);
  }
  // A copy that still carries a turn is no preview: made again.
  const fs::path turned = dir / "turned-copy.mov";
  makeMovie(turned, {.width = 320, .height = 180, .seconds = 0.3, .fps = 10, .rotate = -90});
  EXPECT_FALSE(VideoPreviewGenerator::isUsablePreview(turned));
}

// The presentation times of a movie's key frames, as ffprobe reads them.
std::vector<double> keyFrameTimes(const fs::path& movie) {
  // Decoding skips all but key frames, and each remaining time is printed on its own line. The
  // path stands between single quotes for the shell, so it must not contain one. If ffprobe cannot
  // be started the list stays empty, which callers have to check.
  const std::string command = fmt::format(
      "ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0 '{}'", movie.string());
  std::vector<double> times;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, out)) times.push_back(std::atof(line));
    ::pclose(out);
  }
  return times;
}

// Which clips get a copy: beyond 1920 pixels, turned, HDR, and beyond what the web view plays
// in real time here: too many bits a second for its codec, or too many pixels a second.
TEST_F(VideoPreviewGeneratorTest, WhichClipsGetACopy) {
  // Noise x264 cannot squeeze: as many bits a second as asked for.
  const std::vector<std::string> dense = {"-pix_fmt", "yuv420p", "-vf", "noise=alls=60:allf=t", "-b:v", "80M", "-maxrate", "80M", "-bufsize", "20M"};
  // HEVC as phones record it, quickly made; and the same noise in it.
  const std::vector<std::string> hevc = {"-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tag:v", "hvc1", "-x265-params", "log-level=error"};
  // Starts from the plain HEVC options and adds noise and a high bit rate, so the two HEVC cases
  // differ in density and not in codec or tag.
  std::vector<std::string> denseHevc = hevc;
  denseHevc.insert(denseHevc.end(), {"-vf", "noise=alls=60:allf=t", "-b:v", "80M"});
  // 10-bit HEVC in BT.2020 stating an HDR transfer, as phones record it.
  const auto hdr = [](const std::string& transfer) -> std::vector<std::string> {
    return {"-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error:colorprim=bt2020:colormatrix=bt2020nc:transfer=" + transfer,
            "-tag:v", "hvc1", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", transfer};
  };
  // The frame rate cases lie on both sides of a limit in pixels a second. 1920 × 1080 at 30 is
  // 62.2 million and plays as it is, as does 1280 × 720 at 60 with 55.3 million. 1080 × 1920 at 50
  // is 103.7 million and gets a copy, although its sides are within bounds.
  struct Case {
    const char* file;
    MovieSpec spec;
    bool copied;
  } cases[] = {
      {"hd30.mov", {.width = 1920, .height = 1080, .seconds = 0.6, .fps = 30}, false},
      {"portrait30.mov", {.width = 1080, .height = 1920, .seconds = 0.6, .fps = 30}, false},
      {"small60.mov", {.width = 1280, .height = 720, .seconds = 0.6, .fps = 60}, false},
      {"hd60.mov", {.width = 1920, .height = 1080, .seconds = 0.6, .fps = 60}, true},
      {"portrait50.mp4", {.width = 1080, .height = 1920, .seconds = 0.6, .fps = 50}, true},
      {"dense-portrait.mov", {.width = 1080, .height = 1920, .seconds = 0.6, .fps = 30, .videoOptions = dense}, true},
      {"dense-small.mov", {.width = 1280, .height = 720, .seconds = 0.6, .fps = 30, .videoOptions = dense}, true},
      {"hevc-portrait.mov", {.width = 720, .height = 1280, .seconds = 0.6, .fps = 30, .videoCodec = "libx265", .videoOptions = hevc}, false},
      {"dense-hevc.mov", {.width = 1280, .height = 720, .seconds = 0.6, .fps = 30, .videoCodec = "libx265", .videoOptions = denseHevc}, true},
      {"wide.mov", {.width = 2560, .height = 1080, .seconds = 0.3, .fps = 24}, true},
      {"turned.mov", {.width = 320, .height = 180, .seconds = 0.3, .fps = 30, .rotate = -90}, true},
      {"hlg.mov", {.width = 320, .height = 180, .seconds = 0.3, .fps = 30, .videoCodec = "libx265", .videoOptions = hdr("arib-std-b67")}, true},
      {"pq.mov", {.width = 320, .height = 180, .seconds = 0.3, .fps = 30, .videoCodec = "libx265", .videoOptions = hdr("smpte2084")}, true},
  };
  for (const Case& c : cases) {
    const fs::path source = dir / c.file;
    makeMovie(source, c.spec);
    const tessel::av::Asset asset = tessel::av::Asset::open(source);
    // Bytes times 8 over seconds: the average rate of the whole file, container included.
    const double bits = double(fs::file_size(source)) * 8 / asset.duration().seconds();
    SCOPED_TRACE(fmt::format("{}: {:.1f} Mbit/s", c.file, bits / 1e6));
    // The encoder might miss the rate it was asked for. Checking that the clip really exceeds the
    // limit keeps the case from testing something else.
    if (c.spec.videoOptions == dense) {
      ASSERT_GT(bits, VideoPreviewGenerator::kMaxPlayedH264BitsPerSecond);
    }
    if (c.spec.videoOptions == denseHevc) {
      ASSERT_GT(bits, VideoPreviewGenerator::kMaxPlayedHevcBitsPerSecond);
    }
    const PreviewInfo info = VideoPreviewGenerator::prepare(source.string(), cache);
    EXPECT_EQ(info.transcoded, c.copied);
    if (!c.copied) {
      EXPECT_EQ(info.path, source.string());
      continue;
    }
    // The copy is upright, in standard range, and plays in real time.
    EXPECT_TRUE(VideoPreviewGenerator::isUsablePreview(info.path));
    const tessel::av::Asset copy = tessel::av::Asset::open(info.path);
    const tessel::av::Track* video = copy.firstTrack(tessel::av::MediaType::video);
    ASSERT_NE(video, nullptr);
    // The copy has to meet the limits its source may have broken, or it would need a copy itself.
    EXPECT_TRUE(VideoPreviewGenerator::playsInRealTime(info.path, copy, *video));
  }
}

// What a copy is made for: the stage shows it at most 1100 pixels wide, plays it, and the film
// strip and the timeline seek it dozens of times (each seek decodes from the key frame before).
TEST_F(VideoPreviewGeneratorTest, CopiesAreSmallAndQuickToSeek) {
  const fs::path source = dir / "fast.mov";
  makeMovie(source, {.width = 1920, .height = 1080, .seconds = 1.5, .fps = 60});
  const PreviewInfo info = VideoPreviewGenerator::prepare(source.string(), cache);
  ASSERT_TRUE(info.transcoded);
  const tessel::av::Asset copy = tessel::av::Asset::open(info.path);
  const tessel::av::Track* video = copy.firstTrack(tessel::av::MediaType::video);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->naturalSize, (tessel::av::Size{1280, 720}));
  EXPECT_NEAR(video->nominalFrameRate, 30, 1);
  EXPECT_NEAR(copy.duration().seconds(), 1.5, 0.1);
  const std::vector<double> keys = keyFrameTimes(info.path);
  // front() and back() below are undefined on an empty list, so this has to stop the test.
  ASSERT_FALSE(keys.empty());
  EXPECT_LT(keys.front(), 0.01);
  // Key frames are expected at most half a second apart, with 10 ms to spare for rounding.
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 0.51) << "after " << keys[i - 1] << " s";
  // The loop sees just the gaps between key frames. This covers the stretch after the last one: in
  // a clip of 1.5 seconds it must start at 0.99 or later.
  EXPECT_GE(keys.back(), 1.5 - 0.51);
}

// What ffprobe reads of a movie's video: how many frames, where the last one starts, and where
// the stream ends (what a player takes for the movie's last moment).
struct Pictures {
  int frames = 0;
  // Starts below zero so that a first frame at time 0 still counts; -1 at the end means no frame
  // was read.
  double lastFrame = -1;
  double end = 0;
};
Pictures picturesOf(const fs::path& movie) {
  Pictures pictures;
  // Runs a shell command and passes on its output line by line. If the command cannot be started
  // nothing is passed on, and the fields keep their starting values.
  const auto lines = [](const std::string& command, const std::function<void(const char*)>& each) {
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char line[128];
      while (std::fgets(line, sizeof line, out)) each(line);
      ::pclose(out);
    }
  };
  lines(fmt::format("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '{}'", movie.string()),
        [&](const char* line) {
          if (!std::isdigit(static_cast<unsigned char>(line[0]))) return;  // a frame's side data
          ++pictures.frames;
          // Taking the maximum makes the result independent of the order in which frames are
          // printed.
          pictures.lastFrame = std::max(pictures.lastFrame, std::atof(line));
        });
  lines(fmt::format("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '{}'", movie.string()),
        [&, first = true](const char* line) mutable {
          if (first) pictures.end = std::atof(line);  // side data may follow on lines of its own
          first = false;
        });
  return pictures;
}

// A copy keeps every frame its rate keeps, each shown as long as in its source, the last one
// until the source's picture ends: a stage that holds a clip's last frame holds the one the
// export holds.
TEST_F(VideoPreviewGeneratorTest, ACopyKeepsEveryFrameAndLastsAsLongAsItsSource) {
  // The expected count is the length times the frame rate, capped at 30: 3 s at 25 gives 75, 1.2 s
  // at 10 gives 12, and 2 s at 60 gives 60 instead of 120.
  struct Case {
    const char* file;
    MovieSpec spec;
    int frames;  // in the copy: at most 30 a second
  } cases[] = {
      {"five-seconds.mov", {.width = 320, .height = 180, .seconds = 5, .fps = 30, .rotate = -90}, 150},
      {"pal.mov", {.width = 320, .height = 180, .seconds = 3, .fps = 25, .rotate = -90}, 75},
      {"film.mov", {.width = 320, .height = 180, .seconds = 2.5, .fps = 24, .rotate = 90}, 60},
      {"slow.mov", {.width = 320, .height = 180, .seconds = 1.2, .fps = 10, .audio = true, .rotate = 180}, 12},
      {"fast.mov", {.width = 1920, .height = 1080, .seconds = 2, .fps = 60}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    makeMovie(dir / c.file, c.spec);
    const Pictures source = picturesOf(dir / c.file);
    // Checks the source first, since the copy's end is measured against it below.
    ASSERT_NEAR(source.end, c.spec.seconds, 0.001);
    const PreviewInfo info = VideoPreviewGenerator::prepare((dir / c.file).string(), cache);
    ASSERT_TRUE(info.transcoded);
    const Pictures copy = picturesOf(info.path);
    EXPECT_EQ(copy.frames, c.frames);
    // The last frame starts one frame before the end, at the copy's own rate. For fast.mov that is
    // 2 - 1/30 = 1.967 s; the source's last frame at 1.983 s is one of those dropped.
    EXPECT_NEAR(copy.lastFrame, c.spec.seconds - 1.0 / std::min(c.spec.fps, 30), 0.001) << "the last frame kept";
    EXPECT_NEAR(copy.end, source.end, 0.001) << "the last frame shows as long as in the source";
  }
}

TEST_F(VideoPreviewGeneratorTest, LargeClipGetsOneCachedUprightCopyReusedUntilTouched) {
  const fs::path source = dir / "tall.mov";
  // Stored 3840 × 2160, shown as 2160 × 3840.
  makeMovie(source, {.width = 3840, .height = 2160, .seconds = 0.5, .fps = 10, .audio = true, .rotate = -90});
  const PreviewInfo first = VideoPreviewGenerator::prepare(source.string(), cache);
  EXPECT_TRUE(first.transcoded);
  EXPECT_EQ(fs::path(first.path).parent_path(), cache);
  EXPECT_EQ(fs::path(first.path).extension(), ".mp4");
  // The name is a SHA-256 digest, 32 bytes written as 64 hexadecimal digits.
  EXPECT_EQ(fs::path(first.path).stem().string().size(), 64u);

  const tessel::av::Asset preview = tessel::av::Asset::open(first.path);
  const tessel::av::Track* video = preview.firstTrack(tessel::av::MediaType::video);
  ASSERT_NE(video, nullptr);
  // The longer side is brought down to 1280: 3840 / 3 = 1280 and 2160 / 3 = 720, taken from the
  // picture as shown and not as stored.
  EXPECT_EQ(video->naturalSize, (tessel::av::Size{720, 1280}));
  EXPECT_TRUE(video->preferredTransform.isIdentity());
  EXPECT_EQ(MediaInspector::fourCC(video->formatCode), "avc1");
  EXPECT_TRUE(preview.hasAudio());
  EXPECT_NEAR(preview.duration().seconds(), 0.5, 0.1);

  // Reused as it is: the file is not written again.
  const auto written = fs::last_write_time(first.path);
  const PreviewInfo again = VideoPreviewGenerator::prepare(source.string(), cache);
  EXPECT_EQ(again, first);
  // The same path alone would not rule out a second encoding into the same file; the unchanged
  // write time does.
  EXPECT_EQ(fs::last_write_time(first.path), written);

  // A new modification time gives a new copy; the old one stays.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  const PreviewInfo touched = VideoPreviewGenerator::prepare(source.string(), cache);
  EXPECT_NE(touched.path, first.path);
  EXPECT_TRUE(fs::exists(first.path));

  // An unusable file under the cache name is replaced.
  writeText(touched.path, "broken");
  EXPECT_FALSE(VideoPreviewGenerator::isUsablePreview(touched.path));
  // The source has not changed since, so the name is the same as before and just the content is
  // made again.
  EXPECT_EQ(VideoPreviewGenerator::prepare(source.string(), cache), touched);
  EXPECT_TRUE(VideoPreviewGenerator::isUsablePreview(touched.path));

  // No partial files are left behind.
  for (const auto& entry : fs::directory_iterator(cache)) EXPECT_EQ(entry.path().filename().string().front() == '.', false);
}

TEST_F(VideoPreviewGeneratorTest, CacheNameFollowsPathSizeAndTime) {
  const fs::path source = dir / "a.mov";
  writeText(source, "0123456789");
  fs::last_write_time(source, fs::file_time_type(std::chrono::seconds(0)));
  const fs::path name = VideoPreviewGenerator::cachePath(source, cache);
  // The path is tidied before it enters the name, so two spellings of one file share a copy.
  EXPECT_EQ(VideoPreviewGenerator::cachePath(dir / "." / "a.mov", cache), name);
  // The rewrite takes the size from 10 to 11 bytes and also moves the time away from the one set
  // above, so both change here.
  writeText(source, "01234567890");
  EXPECT_NE(VideoPreviewGenerator::cachePath(source, cache), name);
  // The size and time come from the file itself, so a missing source has no cache name. The error
  // is the file system's own, not a ServiceError.
  EXPECT_THROW(VideoPreviewGenerator::cachePath(dir / "missing.mov", cache), fs::filesystem_error);
}

TEST_F(VideoPreviewGeneratorTest, CacheNameIsTheDigestOfPathSizeAndPlainDecimalTime) {
  // The time is the shortest text that reads back as the same double, never in exponent
  // form, always with a digit after the point.
  const fs::path source = dir / "a.mov";
  writeText(source, "0123456789");
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::string text;
  };
  // Near 1.7 billion neighbouring doubles lie about 0.00000024 apart, so seven decimals identify
  // the third value and the last two digits of its nanoseconds are lost. Nanoseconds count forward
  // even before 1970: -1 s plus half a second is -0.5.
  const Case cases[] = {
      {1700000000, 0, "1700000000.0"},
      {1700000000, 250000000, "1700000000.25"},
      {1700000000, 123456789, "1700000000.1234567"},
      {0, 0, "0.0"},
      {5, 0, "5.0"},
      {15000000000, 0, "15000000000.0"},  // far beyond 2038, still no exponent
      {-1, 500000000, "-0.5"},
  };
  const auto sha256 = [](const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  };
  for (const Case& c : cases) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0) << c.text;
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    // A file system with a narrower range may store another time. The case is then reported and
    // skipped, as its digest would differ for that reason alone.
    if (st.st_mtim.tv_sec != c.seconds) {
      ADD_FAILURE() << "the file system cannot hold the time " << c.text;
      continue;
    }
    // The digest covers path, size and time with a NUL between them, which no path can contain, so
    // the parts cannot run into each other. The 10 is the byte count of the text written above.
    const std::string key = source.string() + std::string(1, '\0') + "10" + std::string(1, '\0') + c.text;
    EXPECT_EQ(VideoPreviewGenerator::cachePath(source, cache), cache / (sha256(key) + ".mp4")) << c.text;
  }
}

TEST_F(VideoPreviewGeneratorTest, FailuresBeforeAnyCacheWork) {
  const ServiceError unreadable = serviceErrorOf([&] { VideoPreviewGenerator::prepare((dir / "gone.mov").string(), cache); });
  EXPECT_EQ(unreadable.code, "VIDEO_PREVIEW_READ_FAILED");
  EXPECT_EQ(unreadable.message, "无法读取 gone.mov 的预览");
  ASSERT_EQ(tessel::av::testing::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine",
                                                 "-t", "1", "-c:a", "aac", "-f", "mp4", (dir / "sound.mov").string()}),
            0);
  // A file that opens but has only sound gets a different code from one that cannot be read.
  const ServiceError silent = serviceErrorOf([&] { VideoPreviewGenerator::prepare((dir / "sound.mov").string(), cache); });
  EXPECT_EQ(silent.code, "VIDEO_READ_FAILED");
  EXPECT_EQ(silent.message, "视频中没有可用画面");
  // Checked after both failures: the source is judged before the cache folder is made.
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace kestrel
