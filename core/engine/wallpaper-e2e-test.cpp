// A wallpaper pair built from a real HEVC movie (made by ffmpeg at test time) and a real HEIC
// cover, checked through `tessel-engine validate --purpose lockScreenWallpaper`: accepted as
// written, refused after one flipped byte in a metadata part, still accepted after a flip in
// a part that carries no wallpaper data.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/engine-test-support.h"
#include "core/engine/lsan-suppressions.h"
#include "core/engine/wallpaper-mov.h"
#include "platform/image/exif.h"
#include "platform/image/hdr.h"
#include "platform/image/image.h"
#include "platform/quicktime/atom-buffer.h"
#include "core/model/project-fixtures.h"

using namespace tessel::core;
using namespace tessel::core::enginetest;
namespace qb = tessel::quicktime::buffer;
using tessel::quicktime::Bytes;

namespace {

// The picture is one flat value, 20000 in all three channels; the tests vary its size and
// orientation, not its content.
void writeCover(const fs::path& path, int width, int height, const tessel::image::Heif10Options& options) {
  std::vector<std::uint16_t> rgb(std::size_t(width * height * 3), 20000);
  tessel::image::writeHeif10(path, width, height, rgb, options);
}

// Goes into the movie's meta atom, the cover's maker note and the request, which must agree for
// the pair to pass.
const std::string kId = "6F1D2C3B-4A59-4E8F-9D7C-1B2A3C4D5E6F";
// Display 240 × 320, stored 320 × 240 (small keeps the encoder quick).
constexpr CanvasSize kEncoded{320, 240};

// Returns hay.size() when the needle is absent, so callers must search for text that mux() is
// known to write.
std::size_t find(const Bytes& hay, std::string_view needle) {
  return std::size_t(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin());
}

Bytes readBytes(const fs::path& path) {
  std::string s = readFile(path);
  return Bytes(s.begin(), s.end());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

EngineRun validateWallpaper(const fs::path& dir, const Json& input) {
  const fs::path in = dir / "validate.json", out = dir / "validate.out";
  std::ofstream(in, std::ios::binary) << tessel::json::write(input);
  const std::string program = engineBinary().string();
  std::vector<std::string> args = {program, "validate", "--purpose", "lockScreenWallpaper", in.string()};
  // argv holds pointers into the strings of args, so args must be complete before the loop and
  // outlive the spawn. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads an empty standard input. O_TRUNC drops the output of the run before, which
  // would otherwise trail a shorter answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EngineRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // waitpid returns -1 when a signal interrupts it, so the wait is repeated until the child is
    // reaped.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal has no exit code; -1 matches neither the 0 nor the 1 the tests
    // expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = readFile(out);
  return run;
}

class WallpaperPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path plain = dir_->path() / "plain.mov", encoded = dir_->path() / "encoded.mov";
    // 60 frames at 60 per second make the one-second clip mux() needs. bframes=0 keeps decode and
    // display order the same, as rebuildSampleTable refuses nonzero composition offsets, and
    // timescale 600 for track and movie meets the checks on mdhd and mvhd.
    int rc = tessel::av::testing::run(
        "ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=320x240:rate=60", "-frames:v", "60", "-c:v", "libx265", "-tag:v", "hvc1",
                   "-x265-params", "bframes=0:log-level=none", "-pix_fmt", "yuv420p", "-video_track_timescale", "600",
                   "-movie_timescale", "600", plain.string()});
    ASSERT_EQ(rc, 0);
    // The quarter turn shown 240 wide, (x, y) → (240 − y, x): written into the track header
    // by hand, as this ffmpeg writes no translation.
    Bytes bytes = readBytes(plain);
    auto tkhd = std::search(bytes.begin(), bytes.end(), std::begin("tkhd"), std::end("tkhd") - 1) - bytes.begin();
    // Fixed point, 16.16 except the last value, which is 2.30. The stored corner (0, 0) lands at
    // (240, 0) and (320, 240) at (0, 320).
    const std::int64_t matrix[9] = {0, 0x10000, 0, -0x10000, 0, 0, 240 * 0x10000, 0, 0x40000000};
    // tkhd is the position of the type field, 4 bytes into the atom, so +44 is atom offset 48,
    // where a version 0 header keeps its matrix.
    for (int i = 0; i < 9; ++i) {
      Bytes v = qb::be(matrix[i], 4);
      std::copy(v.begin(), v.end(), bytes.begin() + tkhd + 44 + 4 * i);
    }
    writeBytes(encoded, bytes);
    movie_ = new Bytes(wallpaperMov::mux(readBytes(encoded), kId, kEncoded));

    tessel::image::Heif10Options options;
    options.quality = 50;
    options.primaries = 12;
    options.transfer = 13;
    options.matrix = 6;
    // Orientation 6 shows the stored 320 × 240 picture as 240 × 320, the same quarter turn as the
    // movie's track matrix.
    options.orientation = 6;
    options.appleMakerNote[tessel::image::kAppleContentIdentifierTag] = kId;
    writeCover(dir_->path() / "cover.heic", 320, 240, options);
  }
  static void TearDownTestSuite() {
    delete movie_;
    delete dir_;
  }

  // Replaces paired.mov at each call, so the file left on disk is the movie of the last call.
  // displaySize is the size after the turn, not the stored one.
  EngineRun check(const Bytes& movie, const std::string& cover = "cover.heic") {
    writeBytes(dir_->path() / "paired.mov", movie);
    return validateWallpaper(dir_->path(), Json{{"photoURL", (dir_->path() / cover).string()},
                                                {"videoURL", (dir_->path() / "paired.mov").string()},
                                                {"contentIdentifier", kId},
                                                {"displaySize", Json{{"width", 240}, {"height", 320}}}});
  }

  static TempDir* dir_;
  static Bytes* movie_;
};

TempDir* WallpaperPair::dir_ = nullptr;
Bytes* WallpaperPair::movie_ = nullptr;

TEST_F(WallpaperPair, AcceptedAsWritten) {
  auto run = check(*movie_);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "{\"valid\":true}\n");
}

TEST_F(WallpaperPair, OneFlippedByteInWallpaperDataIsRefused) {
  std::vector<Bytes> tracks;
  // mux() writes the video, still-image and info tracks in that order, so tracks[1] is the still
  // and tracks[2] the info track.
  for (auto& a : qb::atoms(qb::child(*movie_, "moov", 0), 8)) {
    if (a.key == "trak") tracks.push_back(a.data);
  }
  ASSERT_EQ(tracks.size(), 3u);
  auto offset = [](const Bytes& trak) {
    auto stbl = qb::child(qb::child(qb::child(trak, "mdia", 8), "minf", 8), "stbl", 8);
    // Atom header, version and flags, and entry count take 16 bytes, then comes the first chunk
    // offset. It counts from the start of the movie, so it can index the file directly.
    return std::size_t(qb::number(qb::child(stbl, "stco", 8), 16, 4));
  };
  // Searches for the whole track atom, so a name that occurs in several tracks, such as mdia, is
  // hit in the intended one.
  auto where = [&](const Bytes& part) {
    return std::size_t(std::search(movie_->begin(), movie_->end(), part.begin(), part.end()) - movie_->begin());
  };
  // Byte 60 of the still sample lies in its matrix, which starts at 17 after a 9-byte item and an
  // 8-byte header. In the info track 144 × 7 skips seven samples, and 120 less the 8-byte item
  // header is record offset 112, the low byte of the second time.
  struct { const char* name; std::size_t at; } refused[] = {
      {"still sample", offset(tracks[1]) + 60},
      {"info sample", offset(tracks[2]) + 144 * 7 + 120},
      {"still-image track key", where(tracks[1]) + find(tracks[1], "reference-dimensions")},
      {"live-photo-info setup", where(tracks[2]) + find(tracks[2], "SetupDataVersion")},
      // Breaks the atom tree the pair check reads first: still the container refusal.
      {"still track media atom", where(tracks[1]) + find(tracks[1], "mdia")},
      {"info track media atom", where(tracks[2]) + find(tracks[2], "mdia")},
  };
  for (const auto& r : refused) {
    // A fresh copy each round keeps the damage to one byte. XOR with 0x10 turns the m of mdia,
    // 0x6D, into 0x7D, so the track no longer has an atom of that type.
    Bytes flipped = *movie_;
    flipped[r.at] ^= 0x10;
    auto run = check(flipped);
    EXPECT_EQ(run.status, 1) << r.name;
    EXPECT_EQ(run.out,
              "{\"error\":{\"kind\":\"renderFailed\",\"message\":\"动态锁屏容器或定时元数据不符合固定配置\"}}\n")
        << r.name;
  }
  // The flip leaves bytes 0 to 7 of ftyp, its size and type, as they were, so the atoms after it
  // are still found.
  Bytes freeFlip = *movie_;
  freeFlip[12] ^= 0x10;  // the file type's minor version carries no wallpaper data
  auto run = check(freeFlip);
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(WallpaperPair, CoverMustBeTheLandscapeHeicTurnedBySix) {
  const std::string refusal =
      "{\"error\":{\"kind\":\"renderFailed\",\"message\":\"动态锁屏容器或定时元数据不符合固定配置\"}}\n";
  auto heif = [&](const char* name, int width, int height, int orientation) {
    tessel::image::Heif10Options options;
    options.quality = 50;
    options.orientation = orientation;
    options.appleMakerNote[tessel::image::kAppleContentIdentifierTag] = kId;
    writeCover(dir_->path() / name, width, height, options);
  };
  // Stored 240 × 320 and then turned, this cover would show as 320 × 240; the next has the right
  // stored size but no turn. The movie stays valid, so the refusals come from the cover.
  heif("portrait.heic", 240, 320, 6);
  heif("upright.heic", 320, 240, 1);
  // The JPEG has the size, orientation and identifier of the good cover, so none of these explains
  // its refusal.
  tessel::image::JpegOptions jpeg;
  jpeg.orientation = 6;
  jpeg.appleMakerNote[tessel::image::kAppleContentIdentifierTag] = kId;
  tessel::image::writeJpeg(dir_->path() / "cover.jpg", tessel::image::Bitmap::make(320, 240, tessel::image::PixelFormat::rgb),
                           jpeg);
  for (const char* cover : {"portrait.heic", "upright.heic", "cover.jpg"}) {
    auto run = check(*movie_, cover);
    EXPECT_EQ(run.status, 1) << cover;
    EXPECT_EQ(run.out, refusal) << cover;
  }
}

TEST_F(WallpaperPair, RequestPurposeChoosesTheCheck) {
  check(*movie_);  // writes paired.mov as made
  auto request = [](std::int64_t width, std::int64_t height) {
    auto project = fixtures::document(TemplateID::single, {}, {}, 1000,
                                      fixtures::canvas(AspectRatioID::wallpaper, ExportQuality::p1080, CustomRatio{width, height}));
    // The request's own canvas size differs on purpose: the project's canvas decides.
    return RenderRequest(std::move(project), CanvasSize(1080, 1920), RenderAudioPolicy::perPlacement, std::nullopt,
                         RenderDynamicRange::sdr, RenderPurpose::lockScreenWallpaper);
  };
  // No displaySize and no --purpose here: both the size and the purpose have to come from the
  // request.
  auto input = [&](const RenderRequest& r) {
    return Json{{"photoURL", (dir_->path() / "cover.heic").string()},
                {"videoURL", (dir_->path() / "paired.mov").string()},
                {"contentIdentifier", kId},
                {"request", r.toJson()}};
  };
  auto ok = runEngine(dir_->path(), "validate", input(request(240, 320)));
  EXPECT_EQ(ok.status, 0) << ok.out;
  // 480 × 640 has the same 3:4 shape as 240 × 320, so the refusal shows that the size itself must
  // match.
  auto other = runEngine(dir_->path(), "validate", input(request(480, 640)));
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(other.out.find("动态锁屏容器或定时元数据不符合固定配置"), std::string::npos) << other.out;
}

}  // namespace
