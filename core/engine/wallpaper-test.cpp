// The wallpaper's fixed numbers, motion curves, metadata tracks and container: exact bytes
// against the worked figures, and the container check against single flipped bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "core/engine/wallpaper-mov.h"
#include "core/engine/wallpaper-profile.h"
#include "core/model/core-error.h"
#include "platform/quicktime/atom-buffer.h"

using namespace tessel::core;
namespace mov = tessel::core::wallpaperMov;
namespace qb = tessel::quicktime::buffer;
using tessel::quicktime::Bytes;
using qb::be;
using qb::box;
using qb::join;

namespace {

constexpr auto kCurves = {WallpaperMotionCurve::uniform, WallpaperMotionCurve::easeIn, WallpaperMotionCurve::easeOut,
                          WallpaperMotionCurve::easeInOut};
const std::string kId = "0B1C7E2A-5D1F-4E43-9A5B-7C6D8E9F0A1B";
// Landscape, as the frames are stored: the 1440 x 1920 display size with its sides swapped.
constexpr CanvasSize kSize{1920, 1440};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(std::uint8_t(v));
  return out;
}

// Passes only when `f` throws a TesselCoreError of the renderFailed case with the container's own
// text. Any other exception type is not caught here and fails the whole test, so a parser error
// such as QuickTimeError must not leak out of mux or validate.
void expectRefused(const std::function<void()>& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": accepted";
  } catch (const TesselCoreError& e) {
    EXPECT_EQ(e.errorCase(), TesselCoreError::Case::renderFailed) << what;
    EXPECT_EQ(e.payload(), "动态锁屏容器或定时元数据不符合固定配置") << what;
  }
}

// What an encoder hands over: ftyp of 20 bytes, the samples, then moov.
struct Encoded {
  // The defaults are an input mux accepts. A test changes one field at a time, so a refusal can be
  // put down to that field.
  int frames = 60;
  bool audio = false;
  bool twoVideo = false;
  // Left empty, it adds nothing to the sample table, so the track has no composition offsets at
  // all.
  Bytes ctts;
  Bytes extraInTrack;  // more children of the video trak
  std::int64_t trackId = 1;
  std::int64_t mediaScale = 600;
  std::int64_t movieScale = 600;
  // Written as the whole four-byte version-and-flags word, so version 1 is 0x01000000 and not 1.
  int mvhdVersion = 0;

  Bytes track(std::string_view handler, std::int64_t id, std::int64_t firstOffset) const {
    // The dates 77 and 78 are arbitrary but not zero, so that a date carried over into the output
    // would show. With the 8-byte box header the track ID lands at offset 20 and the duration at
    // 28.
    Bytes tkhd = box("tkhd", join({be(0, 4), be(77, 4), be(78, 4), be(id, 4), be(0, 4), be(600, 4), Bytes(60, 0)}));
    Bytes mdhd = box("mdhd", join({be(0, 4), be(77, 4), be(78, 4), be(mediaScale, 4), be(600, 4), be(0, 4)}));
    Bytes hdlr = box("hdlr", join({be(0, 4), text("mhlr"), text(handler), Bytes(12, 0), Bytes(1, 0)}));
    Bytes stsd = box("stsd", join({be(0, 4), be(1, 4), box("hvc1", Bytes(78, 3))}));
    std::vector<Bytes> samples;
    // Sample i is 50 + i bytes, each holding i. Unequal sizes make a mix-up in the size table or
    // the offsets visible; bytes() must write the same sizes in the same order, or the table no
    // longer describes the media.
    for (int i = 0; i < frames; ++i) samples.push_back(Bytes(std::size_t(50 + i), std::uint8_t(i)));
    Bytes table = qb::sampleTable(stsd, samples, std::vector<std::int64_t>(std::size_t(frames), 10), firstOffset);
    Bytes stss = box("stss", join({be(0, 4), be(1, 4), be(1, 4)}));
    // sampleTable returns a finished box. Its 8-byte header is cut off so that its children can be
    // joined with `ctts` and `stss` under one new `stbl`.
    Bytes stbl = box("stbl", join({std::span(table).subspan(8), ctts, stss}));
    Bytes minf = box("minf", join({box("vmhd", be(1, 8)), box("dinf", be(0, 8)), stbl}));
    return box("trak", join({tkhd, box("edts", Bytes(28, 0)), box("mdia", join({mdhd, hdlr, minf})), extraInTrack}));
  }

  // For 60 frames this is 60 * 50 + (0 + 1 + ... + 59) = 3000 + 1770 = 4770 bytes.
  std::int64_t mediaLength() const {
    std::int64_t v = 0;
    for (int i = 0; i < frames; ++i) v += 50 + i;
    return v;
  }

  Bytes bytes() const {
    Bytes ftyp = box("ftyp", join({text("qt  "), be(0, 4), text("qt  ")}));
    Bytes media;
    for (int i = 0; i < frames; ++i) media = join({media, Bytes(std::size_t(50 + i), std::uint8_t(i))});
    Bytes mvhd = box("mvhd", join({be(mvhdVersion, 4), be(77, 4), be(78, 4), be(movieScale, 4), be(600, 4), Bytes(76, 9), be(2, 4)}));
    // The samples start at 28: 20 bytes of `ftyp` and the 8-byte `mdat` header. The extra video
    // and audio tracks below point at the same bytes, since only their presence matters.
    Bytes moov = join({mvhd, track("vide", trackId, 28), box("udta", be(0, 4))});
    if (twoVideo) moov = join({moov, track("vide", 2, 28)});
    if (audio) moov = join({moov, track("soun", 2, 28)});
    return join({ftyp, box("mdat", media), box("moov", moov)});
  }
};

// The last argument of child is where the children begin: 8 skips a box's own header, while 0 is
// used on a whole file.
Bytes stblOf(const Bytes& trak) { return qb::child(qb::child(qb::child(trak, "mdia", 8), "minf", 8), "stbl", 8); }

std::vector<Bytes> tracksOf(const Bytes& movie) {
  std::vector<Bytes> out;
  for (auto& a : qb::atoms(qb::child(movie, "moov", 0), 8)) {
    if (a.key == "trak") out.push_back(a.data);
  }
  return out;
}

// The first entry of `stco` follows the 8-byte header, 4 bytes of version and flags and the 4-byte
// count, hence offset 16.
std::int64_t chunkOffset(const Bytes& trak) { return qb::number(qb::child(stblOf(trak), "stco", 8), 16, 4); }

// Where a byte sequence first begins in a buffer.
std::size_t find(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  // A miss is recorded as a failure but does not stop the test; the function then returns the size
  // of `hay`, which is not a valid index.
  EXPECT_NE(it, hay.end());
  return std::size_t(it - hay.begin());
}

}  // namespace

TEST(WallpaperProfile, FixedNumbers) {
  const auto& ticks = wallpaper::frameTicks();
  ASSERT_EQ(ticks.size(), 60u);
  EXPECT_EQ(ticks.front(), 0);
  EXPECT_EQ(ticks.back(), 590);
  EXPECT_EQ(wallpaper::frameDurations(), std::vector<std::int64_t>(60, 10));

  // The picture is fitted whole into 1440 x 1920 and centred. 1920 x 1440 is scaled by 0.75 to
  // 1440 x 1080, leaving (1920 - 1080) / 2 = 420 above it. A side that is zero, negative or not a
  // number gives the empty rectangle.
  struct { double w, h; WallpaperRect rect; } rects[] = {
      {1440, 1920, {0, 0, 1440, 1920}}, {1920, 1440, {0, 420, 1440, 1080}}, {1000, 1000, {0, 240, 1440, 1440}},
      {0, 100, {}}, {100, -1, {}}, {std::nan(""), 5, {}}};
  for (const auto& c : rects) EXPECT_EQ(wallpaper::contentRect(c.w, c.h), c.rect) << c.w << "x" << c.h;

  WallpaperOutputGeometry geometry(CanvasSize(1440, 1920));
  EXPECT_EQ(geometry.encoded(), CanvasSize(1920, 1440));
  EXPECT_EQ(geometry.displayWidth(), 1440.0);
  EXPECT_EQ(geometry.displayHeight(), 1920.0);
  // A stored point (x, y) is shown at (1440 - y, x): the stored top left corner goes to the top
  // right, and (1920, 1440) to (0, 1920).
  EXPECT_EQ(geometry.rotation(), (WallpaperTransform{0, 1, -1, 0, 1440, 0}));
}

TEST(WallpaperProfile, MotionCurves) {
  for (auto curve : kCurves) {
    // Progress is held to 0 and 1 outside the unit range, but a NaN comes back as NaN and is not
    // clamped to either end.
    EXPECT_EQ(wallpaper::progress(curve, -0.5), 0);
    EXPECT_EQ(wallpaper::progress(curve, 0), 0);
    EXPECT_EQ(wallpaper::progress(curve, 1), 1);
    EXPECT_EQ(wallpaper::progress(curve, 1.5), 1);
    EXPECT_EQ(wallpaper::sourceTicks(curve, 300, 0), 0);
    EXPECT_TRUE(std::isnan(wallpaper::progress(curve, std::nan(""))));
  }
  // These are exact comparisons of doubles. easeOut at one half is 1 - 0.2875 with its rounding
  // error, so rearranging the arithmetic of a curve can break this line even though the result is
  // mathematically equal.
  EXPECT_EQ(wallpaper::progress(WallpaperMotionCurve::uniform, 0.5), 0.5);
  EXPECT_EQ(wallpaper::progress(WallpaperMotionCurve::easeIn, 0.5), 0.2875);
  EXPECT_EQ(wallpaper::progress(WallpaperMotionCurve::easeOut, 0.5), 0.7124999999999999);
  EXPECT_EQ(wallpaper::progress(WallpaperMotionCurve::easeInOut, 0.5), 0.5);

  // `ticks` holds the source ticks for the six output ticks below. `lead` repeats the third of
  // them, the one for output tick 290: how far into the window that frame looks.
  struct { WallpaperMotionCurve curve; std::vector<std::int64_t> ticks; std::int64_t at1500, lead; } rows[] = {
      {WallpaperMotionCurve::uniform, {0, 20, 580, 600, 1180, 1200}, 320, 580},
      {WallpaperMotionCurve::easeIn, {0, 3, 325, 345, 1163, 1200}, 575, 325},
      {WallpaperMotionCurve::easeOut, {0, 37, 835, 855, 1197, 1200}, 65, 835},
      {WallpaperMotionCurve::easeInOut, {0, 4, 572, 600, 1196, 1200}, 328, 572},
  };
  const std::int64_t outputTicks[] = {0, 10, 290, 300, 590, 600};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(wallpaper::sourceTicks(row.curve, outputTicks[i], 1200), row.ticks[i]) << outputTicks[i];
    }
    // The offset puts the chosen moment under output tick 290. 1500 ms is 900 ticks, and 900 less
    // the lead gives each row's value, 900 - 580 = 320 for uniform.
    EXPECT_EQ(wallpaper::sourceOffsetTicks(0, 1500, 3000, row.curve), row.at1500);
    // A moment past the end of the 3000 ms source is held at tick 1779, 21 short of its 1800
    // ticks.
    EXPECT_EQ(wallpaper::sourceOffsetTicks(0, 5000, 3000, row.curve), 1779 - row.lead);
    // A 20 ms source is only 12 ticks long, less than that margin. The moment then counts as tick
    // 0 and the window starts a full lead before the source.
    EXPECT_EQ(wallpaper::sourceOffsetTicks(0, 10, 20, row.curve), -row.lead);
  }
  // Extreme values must end in an error, not in a wrapped offset.
  EXPECT_THROW(wallpaper::sourceOffsetTicks(0, 0, std::numeric_limits<std::int64_t>::min(), WallpaperMotionCurve::uniform),
               TesselCoreError);
  EXPECT_THROW(wallpaper::sourceOffsetTicks(std::numeric_limits<std::int64_t>::max(), 1, 5000, WallpaperMotionCurve::uniform),
               TesselCoreError);
}

TEST(WallpaperTracks, SamplesMatchTheirBytes) {
  Bytes cover = mov::coverSample(kSize);
  ASSERT_EQ(cover.size(), 105u);
  EXPECT_EQ(Bytes(cover.begin(), cover.begin() + 19),
            hex({0, 0, 0, 9, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0x50, 0, 0, 0, 2, 0x3F, 0xF0}));
  // The sample ends with the size passed in as two big-endian floats: 0x44F00000 is 1920 and
  // 0x44B40000 is 1440.
  EXPECT_EQ(Bytes(cover.end() - 8, cover.end()), hex({0x44, 0xF0, 0, 0, 0x44, 0xB4, 0, 0}));

  Bytes info = mov::infoSample(0);
  ASSERT_EQ(info.size(), 144u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 16),
            hex({0, 0, 0, 0x90, 0, 0, 0, 1, 3, 0, 0, 0, 0x89, 0x88, 0x88, 0x3C}));
  // Times count from one second and are rounded to the nearest nanosecond: tick 10 adds 10 / 600 s
  // = 16,666,666.67 ns, which rounds up, while tick 290 adds 483,333,333.33 and rounds down.
  struct { std::int64_t tick; std::uint64_t ns; } times[] = {
      {0, 1'000'000'000}, {10, 1'016'666'667}, {290, 1'483'333'333}, {590, 1'983'333'333}};
  for (auto [tick, ns] : times) {
    Bytes sample = mov::infoSample(tick);
    // The 8 skips the big-endian length and key; the payload behind them is little-endian, and the
    // same time stands in it twice.
    EXPECT_EQ(Bytes(sample.begin() + 8 + 104, sample.begin() + 8 + 112), qb::le(ns, 8)) << tick;
    EXPECT_EQ(Bytes(sample.begin() + 8 + 112, sample.begin() + 8 + 120), qb::le(ns, 8)) << tick;
  }
  EXPECT_EQ(Bytes(info.begin() + 8 + 42, info.begin() + 8 + 44), hex({9, 0}));
  EXPECT_EQ(Bytes(info.begin() + 8 + 64, info.begin() + 8 + 72), hex({7, 0, 0, 0, 0, 0, 0x80, 0x3F}));
}

TEST(WallpaperTracks, TracksAndMetaHaveTheirSizesAndLayouts) {
  EXPECT_EQ(mov::coverDescription().size(), 309u);
  EXPECT_EQ(mov::infoDescription(kSize).size(), 238u + 84u);  // the property list is 84 bytes

  Bytes still = mov::metadataTrack(false, {mov::coverSample(kSize)}, 1000, kSize);
  EXPECT_EQ(still.size(), 690u);
  Bytes tkhd = qb::child(still, "tkhd", 8);
  EXPECT_EQ(tkhd.size(), 92u);
  EXPECT_EQ(qb::number(tkhd, 8, 4), 3);    // version 0, flags 3
  EXPECT_EQ(qb::number(tkhd, 20, 4), 4);   // track ID
  EXPECT_EQ(qb::number(tkhd, 28, 4), 291); // duration
  Bytes elst = qb::child(qb::child(still, "edts", 8), "elst", 8);
  // After the 16 bytes of header, version and count come two edits: 290 ticks of nothing (media
  // time -1 marks an empty edit), then one tick from media time 0. The single sample thus shows at
  // tick 290 only, and 290 + 1 gives the track duration of 291.
  EXPECT_EQ(Bytes(elst.begin() + 16, elst.end()),
            join({be(290, 4), be(-1, 4), be(1, 2), be(0, 2), be(1, 4), be(0, 4), be(1, 2), be(0, 2)}));
  EXPECT_EQ(qb::number(qb::child(qb::child(still, "mdia", 8), "mdhd", 8), 24, 4), 1);
  // child throws when the box is absent, so a throw is how these tests assert that a box is not
  // there.
  EXPECT_THROW(qb::child(still, "tref", 8), tessel::quicktime::QuickTimeError);

  std::vector<Bytes> infos;
  for (auto t : wallpaper::frameTicks()) infos.push_back(mov::infoSample(t));
  Bytes info = mov::metadataTrack(true, infos, 2000, kSize);
  // The same 84-byte property list as in infoDescription makes up the second term.
  EXPECT_EQ(info.size(), 958u + 84u);
  // The reference names track ID 1, the video track, which is why mux refuses a video track with
  // another ID.
  EXPECT_EQ(qb::child(info, "tref", 8), box("tref", box("cdsc", be(1, 4))));
  Bytes mdia = qb::child(info, "mdia", 8);
  EXPECT_EQ(qb::number(qb::child(mdia, "mdhd", 8), 28, 2), 0x55C4);
  EXPECT_EQ(qb::child(mdia, "hdlr", 8).size(), 52u);
  Bytes minf = qb::child(mdia, "minf", 8);
  EXPECT_EQ(qb::child(minf, "gmhd", 8).size(), 32u);
  EXPECT_EQ(qb::child(minf, "hdlr", 8).size(), 56u);
  EXPECT_EQ(qb::child(minf, "dinf", 8).size(), 36u);
  EXPECT_EQ(qb::child(stblOf(info), "stts", 8), qb::stts(std::vector<std::int64_t>(60, 10)));
  EXPECT_EQ(mov::metadataTrack(true, infos, 2000, kSize), info);

  // The box costs 135 bytes besides the identifier: 135 + 36 = 171, and 135 + 3 = 138 for "ABC".
  EXPECT_EQ(mov::identifier(std::string(36, 'x')).size(), 171u);
  Bytes abc = mov::identifier("ABC");
  EXPECT_EQ(abc.size(), 138u);
  EXPECT_EQ(Bytes(abc.end() - 19, abc.end()),
            join({hex({0, 0, 0, 0x13}), text("data"), be(1, 4), be(0, 4), text("ABC")}));
}

TEST(WallpaperContainer, MuxLaysOutTheFixedContainer) {
  Encoded encoded;
  encoded.audio = true;
  // Three extra children with different fates: mux drops `tref` and `meta` from the video track
  // but carries over a box it has no rule for.
  encoded.extraInTrack = join({box("tref", be(0, 4)), box("meta", be(0, 4)), box("zzzz", be(42, 4))});
  Bytes out = mov::mux(encoded.bytes(), kId, kSize);

  auto top = qb::atoms(out, 0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].key, "ftyp");
  EXPECT_EQ(top[1].key, "mdat");
  EXPECT_EQ(top[2].key, "moov");
  std::vector<std::string> children;
  for (auto& a : qb::atoms(top[2].data, 8)) children.push_back(a.key);
  // Neither the encoder's audio track nor its `udta` survives; the three tracks are the video and
  // the two metadata tracks.
  EXPECT_EQ(children, (std::vector<std::string>{"mvhd", "trak", "trak", "trak", "meta"}));

  auto tracks = tracksOf(out);
  std::int64_t v = encoded.mediaLength();
  // The media of the tracks lie back to back in `mdat`: video at 28, the 105-byte cover sample at
  // 28 + v, the info samples from 28 + v + 105. With v = 4770 that is 28, 4798 and 4903.
  EXPECT_EQ(chunkOffset(tracks[0]), 28);
  EXPECT_EQ(chunkOffset(tracks[1]), 28 + v);
  EXPECT_EQ(chunkOffset(tracks[2]), 133 + v);
  // File order is not ID order: the info track comes last but has ID 3, the still-image track
  // before it ID 4. The next free ID checked below is therefore 5.
  EXPECT_EQ(qb::number(qb::child(tracks[2], "tkhd", 8), 20, 4), 3);

  Bytes mvhd = qb::child(top[2].data, "mvhd", 8);
  EXPECT_EQ(qb::number(mvhd, 12, 8), 0);
  EXPECT_EQ(qb::number(mvhd, 24, 4), 600);
  EXPECT_EQ(qb::number(mvhd, std::int64_t(mvhd.size()) - 4, 4), 5);

  Bytes video = tracks[0];
  EXPECT_THROW(qb::child(video, "tref", 8), tessel::quicktime::QuickTimeError);
  EXPECT_THROW(qb::child(video, "meta", 8), tessel::quicktime::QuickTimeError);
  EXPECT_EQ(qb::child(video, "zzzz", 8), box("zzzz", be(42, 4)));
  // The encoder's edit list, all zeros here, is replaced by one that plays the full 600 ticks from
  // media time 0.
  EXPECT_EQ(qb::child(video, "edts", 8), qb::edit(600, 0));
  EXPECT_EQ(qb::number(qb::child(qb::child(video, "mdia", 8), "mdhd", 8), 24, 4), 600);
  std::vector<std::string> table;
  for (auto& a : qb::atoms(stblOf(video), 8)) table.push_back(a.key);
  EXPECT_EQ(table, (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco", "stss"}));

  EXPECT_NO_THROW(mov::validate(out, kId, kSize));
  EXPECT_EQ(mov::mux(encoded.bytes(), kId, kSize), out);
}

TEST(WallpaperContainer, RefusesEncodedMoviesOutsideTheProfile) {
  // One run of 60 samples with offset 0 says the same as no table, so mux accepts it and leaves it
  // out. The case below with an offset of 10 is refused.
  auto zeroCtts = box("ctts", join({be(0, 4), be(1, 4), be(60, 4), be(0, 4)}));
  Encoded ok;
  ok.ctts = zeroCtts;
  Bytes out = mov::mux(ok.bytes(), kId, kSize);
  EXPECT_THROW(qb::child(stblOf(tracksOf(out)[0]), "ctts", 8), tessel::quicktime::QuickTimeError);

  struct Case { const char* name; Encoded e; } cases[] = {
      {"59 frames", [] { Encoded e; e.frames = 59; return e; }()},
      {"61 frames", [] { Encoded e; e.frames = 61; return e; }()},
      {"two video tracks", [] { Encoded e; e.twoVideo = true; return e; }()},
      {"composition offsets", [] { Encoded e; e.ctts = box("ctts", join({be(0, 4), be(1, 4), be(60, 4), be(10, 4)})); return e; }()},
      {"mvhd version 1", [] { Encoded e; e.mvhdVersion = 0x01000000; return e; }()},
      {"movie time scale 1000", [] { Encoded e; e.movieScale = 1000; return e; }()},
      {"track ID 2", [] { Encoded e; e.trackId = 2; return e; }()},
      {"media time scale 30000", [] { Encoded e; e.mediaScale = 30000; return e; }()},
  };
  for (const auto& c : cases) expectRefused([&] { mov::mux(c.e.bytes(), kId, kSize); }, c.name);
  // Five bytes cannot even hold a box header; the failure to parse them must surface as the same
  // refusal as a broken profile.
  expectRefused([&] { mov::mux(Bytes(5, 0), kId, kSize); }, "not a movie");
}

TEST(WallpaperContainer, ValidateCatchesOneFlippedByte) {
  Encoded encoded;
  Bytes out = mov::mux(encoded.bytes(), kId, kSize);
  EXPECT_NO_THROW(mov::validate(out, kId, kSize));
  expectRefused([&] { mov::validate(out, "another", kSize); }, "another identifier");
  expectRefused([&] { mov::validate(out, kId, CanvasSize(1440, 1920)); }, "another size");

  auto tracks = tracksOf(out);
  std::int64_t v = encoded.mediaLength();
  // Positions follow the layout mux gives `mdat`: the cover sample right after the video, then 60
  // info samples of 144 bytes each.
  std::size_t stillAt = std::size_t(28 + v);
  std::size_t infoAt = stillAt + 105;
  // The tracks are located by their full bytes, so the offsets added below count from the start of
  // each `trak` and stay inside it: 400 of 690 bytes and 700 of 1042.
  std::size_t stillTrack = find(out, tracks[1]), infoTrack = find(out, tracks[2]);
  struct { const char* name; std::size_t at; } refused[] = {
      {"still sample", stillAt + 50},
      {"first info sample", infoAt + 3},
      {"last info sample", infoAt + 59 * 144 + 140},
      {"still-image track", stillTrack + 400},
      {"live-photo-info track", infoTrack + 700},
      {"meta", out.size() - 3},
  };
  for (const auto& r : refused) {
    Bytes flipped = out;
    // A single changed bit is the smallest damage possible, and each round starts from a fresh
    // copy so that changes do not add up.
    flipped[r.at] ^= 0x01;
    expectRefused([&] { mov::validate(flipped, kId, kSize); }, r.name);
  }
  // The check does not cover these bytes: offset 10 lies in the brand of `ftyp`, and 28 + 100 is
  // the last byte of the second video sample, which spans media bytes 50 to 100. Encoded picture
  // data differs from movie to movie and has no fixed value to compare with.
  struct { const char* name; std::size_t at; } kept[] = {{"ftyp", 10}, {"video sample", 28 + 100}};
  for (const auto& k : kept) {
    Bytes flipped = out;
    flipped[k.at] ^= 0x01;
    EXPECT_NO_THROW(mov::validate(flipped, kId, kSize)) << k.name;
  }
}
