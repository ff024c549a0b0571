/*
 * Rebuilds an encoded clip as a lock-screen wallpaper movie and checks a finished movie with the
 * same builders. mux picks the one video track, reads its samples and works out where each block
 * of samples will land in mdat, then builds the three tracks, whose chunk offsets depend on those
 * positions. validate goes the other way: it reads the samples back through the tables, rebuilds
 * the metadata tracks and compares bytes. A change to a metadata builder therefore changes both
 * what is written and what is accepted, and movies written before it would be refused.
 */
#include "core/engine/wallpaper-mov.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/engine/wallpaper-profile.h"
#include "core/model/core-error.h"
#include "platform/quicktime/atom-buffer.h"
#include "platform/quicktime/binary-plist.h"

namespace tessel::core::wallpaperMov {
namespace qb = quicktime::buffer;
using qb::be;
using qb::box;
using qb::join;
using qb::le;

namespace {

// [[noreturn]] lets guarded end its catch block without a value to return.
[[noreturn]] void invalid() { throw TesselCoreError::renderFailed(coreText::wallpaperContainerInvalid); }

// Runs a step of the container road, turning every reading fault into the one refusal.
template <class F>
auto guarded(F&& step) {
  try {
    return step();
  } catch (const quicktime::QuickTimeError&) {
    invalid();
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An atom whose type is a local key number.
Bytes item(std::int64_t key, ByteView payload) {
  Bytes type = be(key, 4);
  // The type bytes include zeros, so the view is given its length of 4. Key 1 with payload FF
  // becomes 00 00 00 09 00 00 00 01 FF.
  return box(std::string_view(reinterpret_cast<const char*>(type.data()), 4), payload);
}

// The name is stored after a single length byte, so it must stay under 256 bytes; "Core Media
// Metadata" gets 19.
Bytes handler(std::string_view component, std::string_view subtype, std::int64_t flags, std::string_view name) {
  return box("hdlr", join({be(0, 4), text(component), text(subtype), text("appl"), be(flags, 4), be(0, 4),
                           be(std::int64_t(name.size()), 1), text(name)}));
}

Bytes identityMatrix16_16() {
  return join({be(0x00010000, 4), be(0, 4), be(0, 4), be(0, 4), be(0x00010000, 4), be(0, 4), be(0, 4), be(0, 4),
               be(0x40000000, 4)});
}

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

std::vector<Bytes> infoSamples() {
  std::vector<Bytes> out;
  for (auto tick : wallpaper::frameTicks()) out.push_back(infoSample(tick));
  return out;
}

// Overwrites in place with no bounds check, so the caller must know that the atom reaches at +
// value.size(). The size tests before the header patches below exist for this.
void patch(Bytes& atom, std::size_t at, ByteView value) { std::memcpy(atom.data() + at, value.data(), value.size()); }

Bytes stblOf(ByteView trak) { return qb::child(qb::child(qb::child(trak, "mdia", 8), "minf", 8), "stbl", 8); }

// Keeps the encoder's sample description, sync and dependency atoms and takes the rest from a new
// table. The kept atoms stay true because the samples keep their count and order.
Bytes rebuildSampleTable(ByteView stbl, const std::vector<Bytes>& samples, std::int64_t offset) {
  Bytes stsd;
  Bytes kept;
  int descriptions = 0;
  for (const auto& a : qb::atoms(stbl, 8)) {
    if (a.key == "ctts") {
      // ctts entries are 8 bytes from offset 16, with the time offset in the second half: 20, 28
      // and so on. The atom is dropped from the result, which is harmless to timing just when all
      // offsets are zero. The count is bounded before it drives the loop.
      std::int64_t count = qb::number(a.data, 12, 4);
      if (count > wallpaper::frameCount) invalid();
      for (std::int64_t j = 0; j < count; ++j) {
        if (qb::number(a.data, 20 + 8 * j, 4) != 0) invalid();
      }
    } else if (a.key == "stss" || a.key == "sdtp") {
      kept = join({kept, a.data});
    } else if (a.key == "stsd") {
      ++descriptions;
      stsd = a.data;
    }
  }
  if (descriptions != 1) invalid();
  Bytes table = qb::sampleTable(stsd, samples, wallpaper::frameDurations(), offset);
  // Strips the 8-byte header of the table's own stbl, so that the kept atoms can go into one new
  // stbl with the right size.
  return box("stbl", join({ByteView(table).subspan(8), kept}));
}

}  // namespace

// Items 1, 2 and 3 must follow the key order of coverDescription. They take 9 + 80 + 16 = 105
// bytes. Numbers are stored as big-endian bit patterns: a width of 320 becomes the float 43 A0 00
// 00.
Bytes coverSample(CanvasSize size) {
  Bytes matrix;
  for (double v : kIdentity) matrix = join({matrix, be(std::int64_t(std::bit_cast<std::uint64_t>(v)), 8)});
  auto f32 = [](std::int64_t v) { return be(std::int64_t(std::bit_cast<std::uint32_t>(float(v))), 4); };
  return join({item(1, Bytes{0xFF}), item(2, matrix), item(3, join({f32(size.width()), f32(size.height())}))});
}

// A fixed 136-byte little-endian record inside an 8-byte item header, 144 bytes in all. mux uses
// that 144 in its size limit, so the two must change together.
Bytes infoSample(std::int64_t tick) {
  Bytes record(136, 0);
  patch(record, 0, le(3, 4));
  patch(record, 4, le(0x3C888889, 4));
  patch(record, 42, le(9, 2));
  patch(record, 64, le(7, 2));
  for (int i = 0; i < 9; ++i) patch(record, 68 + 4 * std::size_t(i), le(std::bit_cast<std::uint32_t>(float(kIdentity[i])), 4));
  // Turns ticks of 1/600 second into nanoseconds, one second ahead; the 300 rounds to nearest.
  // Tick 10 gives 610,000,000,300 / 600 = 1,016,666,667, where plain division would end in 666.
  std::int64_t t = ((tick + 600) * 1'000'000'000 + 300) / 600;
  patch(record, 104, le(std::uint64_t(t), 8));
  patch(record, 112, le(std::uint64_t(t), 8));
  return item(1, record);
}

Bytes description(const std::vector<MetadataKey>& keys) {
  Bytes entries;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    // Local keys count from 1 in list order, and the items in the samples refer to them by that
    // number, so reordering the list changes what a sample means.
    entries = join({entries, item(std::int64_t(i) + 1, join({box("keyd", join({text("mdta"), text(k.text)})),
                                                               box("dtyp", k.dataType), k.extra}))});
  }
  Bytes mebx = box("mebx", join({Bytes(6, 0), be(1, 2), box("keys", entries)}));
  return box("stsd", join({be(0, 4), be(1, 4), mebx}));
}

Bytes coverDescription() {
  auto type = [](std::int64_t n) { return join({be(0, 4), be(n, 4)}); };
  // The type codes pair by position with the payloads of coverSample: one byte, nine doubles, two
  // floats.
  return description({{"com.apple.quicktime.still-image-time", type(65), {}},
                      {"com.apple.quicktime.live-photo-still-image-transform", type(83), {}},
                      {"com.apple.quicktime.live-photo-still-image-transform-reference-dimensions", type(71), {}}});
}

Bytes infoDescription(CanvasSize size) {
  Bytes plist = quicktime::binaryPlist(quicktime::PlistValue::Dictionary{{"LivePhotoMetadataSetupDataVersion", 1}});
  // dims holds the size as 32-bit integers, unlike the floats in coverSample: 320 is 00 00 01 40
  // here.
  Bytes extra = join({box("sdpd", box("sdpi", be(0, 4))),
                      box("setu", join({box("cfgv", plist), box("dims", join({be(size.width(), 4), be(size.height(), 4)}))})),
                      box("ctps", box("dtyp", Bytes(8, 0)))});
  return description({{"com.apple.quicktime.live-photo-info",
                       join({be(1, 4), text("com.apple.quicktime.com.apple.quicktime.live-photo-info")}), extra}});
}

// Size matters to the info track's description alone; the still track carries it inside its
// sample. The still branch gives one duration and so expects one sample, while the info branch
// needs one sample per frame.
Bytes metadataTrack(bool info, const std::vector<Bytes>& samples, std::int64_t offset, CanvasSize size) {
  Bytes tkhd = box("tkhd", join({be(info ? 15 : 3, 4), be(0, 4), be(0, 4), be(info ? 3 : 4, 4), be(0, 4),
                                 be(info ? 600 : 291, 4), Bytes(16, 0), identityMatrix16_16(), be(0, 4), be(0, 4)}));
  // The track header's duration is the sum of these two arguments: 600 + 0 for info, 1 + 290 = 291
  // for the still. Change them together.
  Bytes edts = info ? qb::edit(600, 0) : qb::edit(1, 290);
  // Points at track ID 1, the video, which is why rewriteVideo refuses a video track with another
  // ID.
  Bytes tref = info ? box("tref", box("cdsc", be(1, 4))) : Bytes{};
  Bytes mdhd = box("mdhd", join({be(0, 4), be(0, 4), be(0, 4), be(600, 4), be(info ? 600 : 1, 4),
                                 be(info ? 0x55C4 : 0, 2), be(0, 2)}));
  Bytes hdlr = info ? handler("mhlr", "meta", 1, "Core Media Metadata")
                    : box("hdlr", join({be(0, 4), text("mhlr"), text("meta"), Bytes(13, 0)}));
  Bytes header = info ? join({box("gmhd", box("gmin", join({be(0, 4), be(64, 2), be(32768, 2), be(32768, 2),
                                                             be(32768, 2), be(0, 2), be(0, 2)}))),
                              handler("dhlr", "alis", 0, "Core Media Data Handler")})
                      : box("nmhd", be(0, 4));
  // Flag value 1 in the reference entry says that the media lies in this same file.
  Bytes dinf = box("dinf", box("dref", join({be(0, 4), be(1, 4), box(info ? "alis" : "url ", be(1, 4))})));
  Bytes stbl = info ? qb::sampleTable(infoDescription(size), samples, wallpaper::frameDurations(), offset)
                    : qb::sampleTable(coverDescription(), samples, {1}, offset);
  Bytes minf = box("minf", join({header, dinf, stbl}));
  return box("trak", join({tkhd, edts, tref, box("mdia", join({mdhd, hdlr, minf}))}));
}

Bytes identifier(const std::string& id) {
  Bytes hdlr = box("hdlr", join({Bytes(8, 0), text("mdta"), Bytes(13, 0)}));
  Bytes keys = box("keys", join({be(0, 4), be(1, 4), box("mdta", text("com.apple.quicktime.content.identifier"))}));
  // Item 1 refers to the first and sole entry of keys. In data, type 1 marks UTF-8 text.
  Bytes ilst = box("ilst", item(1, box("data", join({be(1, 4), be(0, 4), text(id)}))));
  return box("meta", join({hdlr, keys, ilst}));
}

// Walks down from trak through mdia and minf by calling itself, and puts a new header on each
// level so that the sizes fit the changed children. Atoms without a branch of their own are copied
// as they are.
Bytes rewriteVideo(ByteView atom, const std::vector<Bytes>& samples, std::int64_t offset) {
  return guarded([&] {
    Bytes payload;
    for (auto& a : qb::atoms(atom, 8)) {
      if (a.key == "mdia" || a.key == "minf") {
        payload = join({payload, rewriteVideo(a.data, samples, offset)});
      } else if (a.key == "stbl") {
        payload = join({payload, rebuildSampleTable(a.data, samples, offset)});
      } else if (a.key == "tkhd") {
        // Byte 8 is the version; the fixed offsets used here hold for version 0, with its 32-bit
        // times. The matrix is left alone, so the quarter turn survives.
        if (a.data.size() < 32 || a.data[8] != 0 || qb::number(a.data, 20, 4) != 1) invalid();
        // Clears the creation and modification times, so that the result does not depend on when
        // the clip was encoded.
        patch(a.data, 12, Bytes(8, 0));
        patch(a.data, 28, be(wallpaper::durationTicks, 4));
        payload = join({payload, a.data});
      } else if (a.key == "mdhd") {
        if (a.data.size() < 32 || a.data[8] != 0 || qb::number(a.data, 20, 4) != wallpaper::timescale) invalid();
        patch(a.data, 12, Bytes(8, 0));
        patch(a.data, 24, be(wallpaper::durationTicks, 4));
        payload = join({payload, a.data});
      } else if (a.key == "edts") {
        payload = join({payload, qb::edit(wallpaper::durationTicks, 0)});
      } else if (a.key == "udta" || a.key == "meta" || a.key == "tref") {
        // Track references name other tracks by ID, and none of the encoded movie's other tracks
        // is carried over.
        continue;
      } else {
        payload = join({payload, a.data});
      }
    }
    if (atom.size() < 8) invalid();
    return box(std::string_view(reinterpret_cast<const char*>(atom.data()) + 4, 4), payload);
  });
}

Bytes mux(ByteView encoded, const std::string& id, CanvasSize size) {
  return guarded([&] {
    Bytes moov = qb::child(encoded, "moov", 0);
    Bytes video;
    int videoTracks = 0;
    for (auto& a : qb::atoms(moov, 8)) {
      if (a.key != "trak") continue;
      Bytes hdlr = qb::child(qb::child(a.data, "mdia", 8), "hdlr", 8);
      // The handler's subtype follows 8 bytes of header, 4 of version and flags and 4 of component
      // type. With several video tracks the last one is kept here, but the count below refuses the
      // movie.
      if (hdlr.size() >= 20 && std::memcmp(hdlr.data() + 16, "vide", 4) == 0) {
        ++videoTracks;
        video = std::move(a.data);
      }
    }
    if (videoTracks != 1) invalid();
    auto frames = qb::samples(encoded, video, wallpaper::frameCount);
    if (std::int64_t(frames.size()) != wallpaper::frameCount) invalid();
    Bytes ftyp = qb::child(encoded, "ftyp", 0);

    Bytes still = coverSample(size);
    auto info = infoSamples();
    // n + 8 is the first byte after the mdat header, p the still sample, q the first info sample.
    // With a 20-byte ftyp and 50,000 bytes of video these are 28, 50,028 and 50,133.
    std::int64_t n = std::int64_t(ftyp.size());
    std::int64_t v = 0;
    for (const auto& f : frames) v += std::int64_t(f.size());
    std::int64_t p = n + 8 + v;
    std::int64_t q = p + std::int64_t(still.size());
    // Sizes and offsets are written in 32 bits.
    if (q + 144 * wallpaper::frameCount > std::int64_t(std::numeric_limits<std::uint32_t>::max())) invalid();

    Bytes vtrak = rewriteVideo(video, frames, n + 8);
    Bytes strak = metadataTrack(false, {still}, p, size);
    Bytes itrak = metadataTrack(true, info, q, size);

    Bytes mvhd = qb::child(moov, "mvhd", 8);
    if (mvhd.size() < 108 || mvhd[8] != 0 || qb::number(mvhd, 20, 4) != wallpaper::timescale) invalid();
    patch(mvhd, 12, Bytes(8, 0));
    patch(mvhd, 24, be(wallpaper::durationTicks, 4));
    // The last field of mvhd is the next free track ID, one above the still track's 4.
    patch(mvhd, mvhd.size() - 4, be(5, 4));

    // This order must match the offsets n + 8, p and q worked out above.
    Bytes media;
    for (const auto& f : frames) media = join({media, f});
    media = join({media, still});
    for (const auto& i : info) media = join({media, i});
    // moov comes after mdat, so its length does not shift the sample offsets already written into
    // it.
    return join({ftyp, box("mdat", media), box("moov", join({mvhd, vtrak, strak, itrak, identifier(id)}))});
  });
}

void validate(ByteView movie, const std::string& id, CanvasSize size) {
  guarded([&] {
    Bytes moov = qb::child(movie, "moov", 0);
    std::vector<Bytes> tracks;
    for (auto& a : qb::atoms(moov, 8)) {
      if (a.key == "trak") tracks.push_back(std::move(a.data));
    }
    if (tracks.size() != 3) invalid();
    if (qb::child(moov, "meta", 8) != identifier(id)) invalid();

    const std::int64_t expected[3] = {wallpaper::frameCount, 1, wallpaper::frameCount};
    Bytes all;
    for (std::size_t i = 0; i < 3; ++i) {
      auto s = qb::samples(movie, tracks[i], wallpaper::frameCount);
      if (std::int64_t(s.size()) != expected[i]) invalid();
      for (const auto& one : s) all = join({all, one});
      Bytes stbl = stblOf(tracks[i]);
      if (i == 0) {
        // The video track comes from an encoder and cannot be rebuilt for comparison, so its frame
        // timing is checked instead.
        if (qb::child(stbl, "stts", 8) != qb::stts(wallpaper::frameDurations())) invalid();
        continue;
      }
      if (i == 1 && s != std::vector<Bytes>{coverSample(size)}) invalid();
      if (i == 2 && s != infoSamples()) invalid();
      // The offset is taken from the movie itself and is already proven by the samples read
      // through it; the rebuilt track must then match byte for byte.
      std::int64_t offset = qb::number(qb::child(stbl, "stco", 8), 16, 4);
      if (tracks[i] != metadataTrack(i == 2, s, offset, size)) invalid();
    }
    Bytes mdat = qb::child(movie, "mdat", 0);
    // mdat must hold exactly the samples of the three tracks in track order. Extra bytes, gaps or
    // another order are refused, because this form of std::equal also compares lengths.
    if (!std::equal(mdat.begin() + 8, mdat.end(), all.begin(), all.end())) invalid();
    return 0;
  });
}

}  // namespace tessel::core::wallpaperMov
