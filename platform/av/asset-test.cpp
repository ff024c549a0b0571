/*
 * Exercises opening movies, reading their tracks, rotation, duration and metadata, and refusing or
 * flagging files that are broken or no movie. Most of the file tests share one pattern: generate a
 * movie in a temporary directory, sometimes cut or patch its bytes, open it with `Asset`, and
 * check what comes back or which `MediaError` is thrown. Parameterised suites cover codecs and
 * rotations, and tables of named cases cover damaged input. The last two tests need no files and
 * check transform and time arithmetic with hand-computed numbers.
 */
#include "platform/av/asset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/av/test-media.h"

namespace tessel::av {

void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
void PrintTo(const AffineTransform& t, std::ostream* os) {
  *os << "[" << t.a << " " << t.b << " " << t.c << " " << t.d << " " << t.tx << " " << t.ty << "]";
}
void PrintTo(const Orientation& o, std::ostream* os) { *os << o.quarterTurnsClockwise << (o.mirrored ? " mirrored" : ""); }
void PrintTo(const MediaTime& t, std::ostream* os) { *os << t.value << "/" << t.timescale; }

namespace {

using testing::MovieSpec;
using testing::TempDir;
using testing::makeMovie;
using testing::writeText;

// Packs four letters with the first in the top byte: "avc1" becomes 0x61766331. The reference to
// an array of five admits four characters plus the terminating zero and refuses other lengths at
// compile time.
constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// One codec row: how to make the movie and what opening it must report. `name` becomes part of the
// test's name, so googletest needs it unique and made of letters, digits or underscores.
struct CodecCase {
  std::string name;
  std::string file;
  MovieSpec spec;
  uint32_t code;
  std::string codec;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class AssetCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(AssetCodecTest, ReadsTracksSizeCodecAndDuration) {
  TempDir dir;
  const CodecCase& c = GetParam();
  const auto path = dir / c.file;
  makeMovie(path, c.spec);

  const Asset asset = Asset::open(path);
  const Track* video = asset.firstTrack(MediaType::video);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->formatCode, c.code);
  EXPECT_EQ(video->codecName, c.codec);
  EXPECT_EQ(video->naturalSize, (Size{double(c.spec.width), double(c.spec.height)}));
  EXPECT_TRUE(video->preferredTransform.isIdentity());
  EXPECT_NEAR(video->nominalFrameRate, c.spec.fps, 0.01);
  EXPECT_EQ(asset.hasAudio(), c.spec.audio);
  // An invalid time gives no milliseconds, so validity is settled before the optional is
  // dereferenced. For 1.5 seconds the accepted span is 1499 to 1600.
  ASSERT_TRUE(asset.duration().isValid());
  // Muxers may pad the end by an audio frame or two (AAC priming); never shorter than asked.
  EXPECT_GE(*asset.duration().floorMilliseconds(), int64_t(c.spec.seconds * 1000) - 1);
  EXPECT_LE(*asset.duration().floorMilliseconds(), int64_t(c.spec.seconds * 1000) + 100);
}

// The format code tells apart variants that share a codec name: apcn and apco both read as prores.
// The HEVC row sets its tag explicitly to match the expected hvc1.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AssetCodecTest,
    ::testing::Values(
        CodecCase{"H264Mov", "clip.mov", {.seconds = 1.5}, fourCC("avc1"), "h264"},
        CodecCase{"H264Mp4WithAudio", "clip.mp4", {.seconds = 1.0, .audio = true}, fourCC("avc1"), "h264"},
        CodecCase{"H264M4v", "clip.m4v", {.seconds = 1.0, .extra = {"-f", "mp4"}}, fourCC("avc1"), "h264"},
        // Fragments carry the samples; the movie header states no length.
        CodecCase{"Fragmented", "frag.mp4", {.seconds = 1.0, .audio = true, .extra = {"-movflags", "frag_keyframe+empty_moov"}},
                  fourCC("avc1"), "h264"},
        CodecCase{"HevcHvc1",
                  "clip.mov",
                  {.videoCodec = "libx265", .videoOptions = {"-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params", "log-level=error"}},
                  fourCC("hvc1"),
                  "hevc"},
        CodecCase{"ProRes422", "clip.mov",
                  {.videoCodec = "prores_ks", .videoOptions = {"-profile:v", "2", "-pix_fmt", "yuv422p10le"}},
                  fourCC("apcn"), "prores"},
        CodecCase{"ProResProxy", "clip.mov",
                  {.videoCodec = "prores_ks", .videoOptions = {"-profile:v", "0", "-pix_fmt", "yuv422p10le"}},
                  fourCC("apco"), "prores"}),
    [](const auto& info) { return info.param.name; });

struct RotationCase {
  int rotate;  // ffmpeg's counter-clockwise degrees
  Size displayed;
  Orientation orientation;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << "rotate " << c.rotate; }

class AssetRotationTest : public ::testing::TestWithParam<RotationCase> {};

// The stored size stays 320 by 180 whatever the rotation; swapping the sides comes from the
// transform alone, so the two are checked separately.
TEST_P(AssetRotationTest, DisplayMatrixGivesUprightSizeAndOrientation) {
  TempDir dir;
  const auto path = dir / "rotated.mov";
  makeMovie(path, {.width = 320, .height = 180, .rotate = GetParam().rotate});
  const Asset asset = Asset::open(path);
  const Track* video = asset.firstTrack(MediaType::video);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->naturalSize, (Size{320, 180}));
  EXPECT_EQ(displayedSize(video->naturalSize, video->preferredTransform), GetParam().displayed);
  EXPECT_EQ(orientationOf(video->preferredTransform), GetParam().orientation);
}

// The input turns counter-clockwise and the expected quarter turns run clockwise: 90 becomes 3
// turns, while -90 and 270 are the same turn and both become 1.
INSTANTIATE_TEST_SUITE_P(Rotations, AssetRotationTest,
                         ::testing::Values(
                             // The portrait phone recording: turned a quarter clockwise for display.
                             RotationCase{-90, {180, 320}, {1, false}},
                             RotationCase{90, {180, 320}, {3, false}},
                             RotationCase{180, {320, 180}, {2, false}},
                             RotationCase{270, {180, 320}, {1, false}}));

TEST(AssetTest, PhoneMatrixWithTranslationKeepsItsOrientation) {
  // Phones write the quarter turn with a translation by the picture height; FFmpeg's muxer
  // does not. Patch one in to see both read the same way.
  TempDir dir;
  const auto path = dir / "phone.mov";
  makeMovie(path, {.width = 320, .height = 180, .rotate = -90});
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // The iterators read from the stream buffer directly and so leave no failure state on `f` that
  // would stop the seek and write below.
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  const size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  // Version 0 header: type, flags, four times and ids, reserved, layer/group/volume; then a b u c d v.
  const size_t tx = tkhd + 4 + 4 + 5 * 4 + 8 + 8 + 6 * 4;
  // Matrix translations are big-endian 16.16 fixed point, so 180 is shifted into the upper half,
  // giving 0x00B40000, and `htonl` supplies the byte order.
  const uint32_t value = htonl(180u << 16);
  f.seekp(static_cast<std::streamoff>(tx));
  f.write(reinterpret_cast<const char*>(&value), 4);
  // Closing flushes the patch, which must be in the file before it is opened again below.
  f.close();

  const Asset asset = Asset::open(path);
  const Track* video = asset.firstTrack(MediaType::video);
  ASSERT_NE(video, nullptr);
  // This maps (x, y) to (180 - y, x), so the 320 by 180 picture lands on 0...180 by 0...320 with
  // no negative coordinates.
  EXPECT_EQ(video->preferredTransform, (AffineTransform{0, 1, -1, 0, 180, 0}));
  EXPECT_EQ(displayedSize(video->naturalSize, video->preferredTransform), (Size{180, 320}));
  EXPECT_EQ(orientationOf(video->preferredTransform), (Orientation{1, false}));
}

TEST(AssetTest, ReadsQuickTimeMetadataKeysAndCreationTime) {
  TempDir dir;
  const auto path = dir / "tagged.mov";
  // `use_metadata_tags` makes the muxer write custom keys under their full names. The time given
  // carries a fraction of 0.25 s, which the whole-second comparison below leaves out.
  makeMovie(path, {.extra = {"-movflags", "use_metadata_tags", "-metadata",
                             "com.apple.quicktime.content.identifier=7E1B4C0A-0000-4000-8000-000000000001",
                             "-metadata", "creation_time=2024-05-01T10:20:30.250000Z"}});
  const Asset asset = Asset::open(path);
  EXPECT_EQ(asset.metadataValue("com.apple.quicktime.content.identifier"), "7E1B4C0A-0000-4000-8000-000000000001");
  const auto created = asset.creationTime();
  ASSERT_TRUE(created.has_value());
  // The movie header stores whole seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count(), 1714558830);
}

TEST(AssetTest, AudioOnlyMovieHasNoVideoTrack) {
  TempDir dir;
  const auto path = dir / "sound.m4v";
  // `-f mp4` settles the container so that it does not depend on the file extension, and
  // `-nostdin` keeps ffmpeg from reading the test's input. A failed run stops the test here
  // instead of surfacing later as an open error.
  ASSERT_EQ(testing::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:a", "aac", "-f", "mp4",
                                    path.string()}),
            0);
  const Asset asset = Asset::open(path);
  EXPECT_EQ(asset.firstTrack(MediaType::video), nullptr);
  EXPECT_TRUE(asset.hasAudio());
  EXPECT_EQ(asset.tracks(MediaType::audio).at(0).sampleRate, 44100);
}

TEST(AssetTest, InspectionReadsFromMemoryToo) {
  TempDir dir;
  const auto path = dir / "clip.mov";
  makeMovie(path, {});
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const Asset asset = Asset::openBytes(std::move(bytes), "clip.mov");
  EXPECT_NE(asset.firstTrack(MediaType::video), nullptr);
}

// A loopback listener that records whether anything connected to it.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that `accept` in `connected()` returns at once with -1 when nobody has
    // connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; `getsockname` then reads back
    // which, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // From here the kernel completes connections by itself and queues them, so an attempt made
    // while the test is busy elsewhere can still be seen later.
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    // Takes one waiting connection off the queue and closes it, so a second call reports on the
    // next connection and not on the same one.
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AssetTest, RefusesWhatIsNotAPlainMovieWithoutFetchingAnything) {
  TempDir dir;
  Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  // The local names used in the playlist and concat texts exist, so a refusal cannot be put down
  // to a missing segment.
  makeMovie(dir / "segment.mov", {});
  writeText(dir / "segment.ts", "not really");

  struct Case {
    std::string file;
    std::string text;
  };
  // The last three texts name an address on the listener as well as a local file; following such
  // an address would show up as a connection.
  const std::vector<Case> cases = {
      {"notes.mov", "just some text, not a movie\n"},
      {"empty.mov", ""},
      {"playlist.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "/a.ts\n#EXTINF:10,\nsegment.ts\n#EXT-X-ENDLIST\n"},
      {"concat.mov", "ffconcat version 1.0\nfile '" + url + "/b.mov'\nfile 'segment.mov'\n"},
      {"concat-protocol.mov", "concat:segment.mov|" + url + "/c.mov\n"},
  };
  for (const Case& c : cases) {
    writeText(dir / c.file, c.text);
    EXPECT_THROW(Asset::open(dir / c.file), MediaError) << c.file;
  }
  EXPECT_FALSE(listener.connected());
}

TEST(AssetTest, RefusesMissingFilesFoldersAndFifosWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading blocks until a writer appears unless the open is non-blocking.
  // Nobody writes to this one, so an open that waits would hang the test.
  ASSERT_EQ(mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mov");
  for (const char* name : {"missing.mov", "folder.mov", "pipe.mov"}) {
    try {
      Asset::open(dir / name);
      ADD_FAILURE() << name << " opened";
    } catch (const MediaError& e) {
      EXPECT_EQ(e.kind(), MediaError::Kind::notAFile) << name;
    }
  }
}

TEST(AssetTest, TruncatedMovieFailsOrOpensButNeverCrashes) {
  TempDir dir;
  const auto full = dir / "full.mov";
  // moov first, so a cut through the media data still has its headers.
  makeMovie(full, {.seconds = 2, .audio = true, .extra = {"-movflags", "+faststart"}});
  std::ifstream in(full, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The cuts range from 16 bytes to all but the last 100. Opening may succeed or fail at each, but
  // a failure must be `malformed`; another exception type escapes the handler and fails the test.
  for (size_t keep : {size_t{16}, size_t{200}, bytes.size() / 3, bytes.size() - 100}) {
    const auto cut = dir / ("cut-" + std::to_string(keep) + ".mov");
    writeText(cut, bytes.substr(0, keep));
    try {
      // A cut through the media data keeps the headers; a cut through them may leave
      // tracks without a description. Either way nothing is decoded here.
      (void)Asset::open(cut);
    } catch (const MediaError& e) {
      EXPECT_EQ(e.kind(), MediaError::Kind::malformed) << keep;
    }
  }
}

// A copy that stopped partway through a movie whose index comes first opens with its whole
// index and full duration; what tells it from a whole movie is that its index lists samples
// past the end of the file. A movie that ends after its last sample (a trailing box cut off)
// is whole, wherever its index lies.
TEST(AssetTest, AMovieCutInsideItsSamplesIsToldFromAWholeOne) {
  TempDir dir;
  const auto readBytes = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  makeMovie(dir / "first.mov", {.seconds = 3, .audio = true, .extra = {"-movflags", "+faststart"}});
  makeMovie(dir / "last.mov", {.seconds = 3, .audio = true});
  const std::string first = readBytes(dir / "first.mov"), last = readBytes(dir / "last.mov");
  // The expected results below depend on where the index lies, so the layout of both movies is
  // confirmed first.
  ASSERT_LT(first.find("moov"), first.find("mdat"));
  ASSERT_GT(last.find("moov"), last.find("mdat"));
  // The explicit length 8 is needed because the literal starts with a zero byte and would
  // otherwise end there. The header announces 1024 bytes, of which 520 are present.
  const std::string trailingCut = std::string("\0\0\x04\0free", 8) + std::string(512, '\0');  // a 1 KiB box, cut in half
  struct Case {
    std::string name;
    std::string content;
    bool cutShort;
  };
  // A box's type follows its four-byte size, so `find("mdat") - 4` is where the media box begins,
  // and that cut keeps none of it. The one-byte cut is the tightest case: a single missing byte
  // must already be noticed.
  const Case cases[] = {
      {"index first, whole", first, false},
      {"index first, cut at 40 %", first.substr(0, first.size() * 2 / 5), true},
      {"index first, cut at 50 %", first.substr(0, first.size() / 2), true},
      {"index first, cut at 60 %", first.substr(0, first.size() * 3 / 5), true},
      {"index first, cut a byte before its end", first.substr(0, first.size() - 1), true},
      {"index first, cut before its media data", first.substr(0, first.find("mdat") - 4), true},
      {"index first, a box after its samples cut off", first + trailingCut, false},
      {"index last, whole", last, false},
      {"index last, a box after it cut off", last + trailingCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "file.mov";
    writeText(file, c.content);
    // Cut files must open too, as an exception here fails the test. The duration comes from the
    // index, so it stays near 3 seconds even for the 40 % cut.
    const Asset asset = Asset::open(file);
    EXPECT_NEAR(asset.duration().seconds(), 3.0, 0.1) << "the index is whole";
    EXPECT_EQ(asset.samplesPastEnd(), c.cutShort);
  }
}

// A file the demuxer refuses is either a movie that is cut off or broken, or no movie at all.
TEST(AssetTest, AFileThatDoesNotOpenIsABrokenMovieOrNone) {
  TempDir dir;
  // Its index at the end, as phones write it: a cut keeps the media data and loses the index.
  const auto whole = dir / "whole.mov";
  makeMovie(whole, {.seconds = 2, .audio = true});
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.find("moov"), bytes.find("mdat")) << "the index comes last";
  // Builds a box: a big-endian size that counts its own eight header bytes, then the type, then
  // the body. A 24-byte body gives 32, written as 0, 0, 0, 0x20.
  const auto atom = [](const char* type, const std::string& body) {
    const uint32_t size = uint32_t(8 + body.size());
    return std::string{char(size >> 24), char(size >> 16), char(size >> 8), char(size)} + type + body;
  };
  struct Case {
    std::string name;
    std::string content;
    MediaError::Kind kind;
  };
  // The pieces of a real movie, and also an empty file, are expected as `malformed`; text,
  // Matroska and the still image are expected as `unsupported`. The six-byte piece is shorter than
  // the eight bytes of a box header, so not even its first type is complete.
  const Case cases[] = {
      {"cut at 40 %", bytes.substr(0, bytes.size() * 2 / 5), MediaError::Kind::malformed},
      {"cut before its index", bytes.substr(0, bytes.find("moov") - 4), MediaError::Kind::malformed},
      {"cut inside its first header", bytes.substr(0, 6), MediaError::Kind::malformed},
      {"empty", "", MediaError::Kind::malformed},
      {"text", "plain text, not a movie at all", MediaError::Kind::unsupported},
      {"Matroska", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", 9) + std::string(64, '\0'),
       MediaError::Kind::unsupported},
      {"still image", atom("ftyp", "heic\0\0\0\0mif1heic") + atom("meta", std::string(24, '\0')) + atom("mdat", "x"),
       MediaError::Kind::unsupported},
  };
  for (const Case& c : cases) {
    const auto file = dir / "file.mov";
    writeText(file, c.content);
    try {
      (void)Asset::open(file);
      ADD_FAILURE() << c.name << " opened";
    } catch (const MediaError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

TEST(GeometryTest, TransformsComposeAndInvert) {
  const AffineTransform quarter{0, 1, -1, 0, 1080, 0};
  const AffineTransform moved = quarter.then(AffineTransform::scale(0.5, 0.5)).then(AffineTransform::translation(10, 20));
  // The steps run left to right: (0, 0) goes to (1080, 0), halves to (540, 0) and moves to (550,
  // 20). Translating before scaling would give another point.
  EXPECT_EQ(moved.apply(Point{0, 0}), (Point{550, 20}));
  const auto inverse = moved.inverted();
  ASSERT_TRUE(inverse.has_value());
  const Point back = inverse->apply(moved.apply(Point{123, 45}));
  EXPECT_NEAR(back.x, 123, 1e-9);
  EXPECT_NEAR(back.y, 45, 1e-9);
  // Scaling x by 0 flattens the plane onto a line, so no inverse exists and the optional is empty.
  EXPECT_FALSE(AffineTransform::scale(0, 1).inverted().has_value());
  // The corners go through (1080 - y, x), and the result is the box around them, with its origin
  // back at zero and its sides swapped.
  EXPECT_EQ(quarter.apply(Rect{0, 0, 1920, 1080}), (Rect{0, 0, 1080, 1920}));
}

TEST(MediaTimeTest, FloorsMillisecondsExactlyAndComparesAcrossScales) {
  // Flooring goes towards minus infinity: 1499/600 s is 2498.33 ms and gives 2498, while -1/600 s
  // is -1.67 ms and gives -2, not -1.
  EXPECT_EQ(MediaTime(2500, 1000).floorMilliseconds(), 2500);
  EXPECT_EQ(MediaTime(1499, 600).floorMilliseconds(), 2498);
  EXPECT_EQ(MediaTime(-1, 600).floorMilliseconds(), -2);
  EXPECT_EQ(MediaTime::invalid().floorMilliseconds(), std::nullopt);
  EXPECT_TRUE(MediaTime(1, 3) < MediaTime(334, 1000));
  // Equality compares the times and not the fields, so the `EXPECT_EQ` checks below do not pin the
  // timescale of a result.
  EXPECT_TRUE(MediaTime(1, 30) == MediaTime(100, 3000));
  // On a common scale this is 5/150 + 6/150, which 30 or 25 alone could not express exactly.
  EXPECT_EQ(MediaTime(1, 30) + MediaTime(1, 25), MediaTime(11, 150));
  // 1001/30000 s is 33.37 ms, so the conversion to thousandths loses the fraction and gives 33.
  EXPECT_EQ(MediaTime(1001, 30000).converted(1000), MediaTime(33, 1000));
}

}  // namespace
}  // namespace tessel::av
