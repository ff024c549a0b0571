/*
 * Checks a finished wallpaper pair in stages: the general pair rules, the movie's bytes, the cover
 * picture, the movie opened as an asset, and last its sample description. validateWallpaper loads
 * the movie's bytes into one buffer and hands it to both the container check and checkFormat.
 * Faults found here go to invalid(), which throws, so a normal return means that the pair passed.
 * validateForRequest chooses between this chain and the pair rules alone.
 */
#include "core/engine/wallpaper-validation.h"

#include <cstring>
#include <fstream>

#include "core/engine/wallpaper-mov.h"
#include "core/model/canvas-geometry.h"
#include "core/model/core-error.h"
#include "platform/av/asset.h"
#include "platform/image/image.h"
#include "platform/quicktime/atom-buffer.h"

namespace tessel::core {
namespace {

namespace qb = quicktime::buffer;

[[noreturn]] void invalid() { throw TesselCoreError::renderFailed(coreText::wallpaperContainerInvalid); }

// The cover must be HEIC: an ISO file with an HEVC image brand (major or compatible),
// "heic" for 8-bit pictures, "heix" for the 10-bit ones our cover writer makes.
bool isHeic(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  auto n = std::size_t(in.gcount());
  // An ISO file opens with its ftyp box: length in bytes 0 to 3, type at 4, major brand at 8,
  // minor version at 12.
  if (n < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  std::size_t size = std::size_t(std::uint8_t(head[0])) << 24 | std::size_t(std::uint8_t(head[1])) << 16 |
                     std::size_t(std::uint8_t(head[2])) << 8 | std::size_t(std::uint8_t(head[3]));
  auto hevc = [&](std::size_t at) { return std::memcmp(head + at, "heic", 4) == 0 || std::memcmp(head + at, "heix", 4) == 0; };
  if (hevc(8)) return true;
  // Compatible brands fill the rest of the box, four bytes each. A box of 24 bytes has them at 16
  // and 20; the bound also stops at the bytes read, 64 at most.
  for (std::size_t at = 16; at + 4 <= std::min(size, n); at += 4) {
    if (hevc(at)) return true;
  }
  return false;
}

// The video track's first sample description: hvc1, the stored size, and a clean aperture
// (when stated) covering the whole frame from the top left.
void checkFormat(const quicktime::Bytes& movie, const CanvasSize& encoded) {
  try {
    for (auto& trak : qb::atoms(qb::child(movie, "moov", 0), 8)) {
      if (trak.key != "trak") continue;
      auto mdia = qb::child(trak.data, "mdia", 8);
      auto hdlr = qb::child(mdia, "hdlr", 8);
      // Offsets count from the start of the atom, its 8-byte header included, which puts the
      // handler type at 16. Tracks that are not video are passed over.
      if (hdlr.size() < 20 || std::memcmp(hdlr.data() + 16, "vide", 4) != 0) continue;
      auto stsd = qb::child(qb::child(qb::child(mdia, "minf", 8), "stbl", 8), "stsd", 8);
      auto entries = qb::atoms(stsd, 16);
      if (entries.empty() || entries[0].key != "hvc1") invalid();
      const auto& entry = entries[0].data;
      if (qb::number(entry, 32, 2) != encoded.width() || qb::number(entry, 34, 2) != encoded.height()) invalid();
      for (auto& box : qb::atoms(entry, 86)) {
        if (box.key != "clap") continue;
        const auto& c = box.data;
        auto ratio = [&](int at) { return std::pair(qb::number(c, at, 4), qb::number(c, at + 4, 4)); };
        auto [w, wd] = ratio(8);
        auto [h, hd] = ratio(16);
        auto [x, xd] = ratio(24);
        auto [y, yd] = ratio(32);
        // Multiplying avoids a division: 1920 over 1 matches a width of 1920. Zero denominators
        // are refused because 0 over 0 would satisfy the products. The offsets are between
        // centres, so zero at full size means the whole frame.
        if (wd == 0 || hd == 0 || xd == 0 || yd == 0 || w != encoded.width() * wd || h != encoded.height() * hd ||
            x != 0 || y != 0) {
          invalid();
        }
      }
      // The first video track decides. A malformed atom, or no video track at all, ends at the
      // invalid() below instead.
      return;
    }
  } catch (const quicktime::QuickTimeError&) {
  }
  invalid();
}

}  // namespace

void validateWallpaper(const LivePhotoPair& pair, const WallpaperOutputGeometry& geometry,
                       const std::shared_ptr<RenderCancellation>& cancellation) {
  // The pair check reads the same atom tree: a broken atom there is the container's fault too.
  try {
    TesselMediaEngine::validate(pair, wallpaper::outputDurationMs, cancellation);
  } catch (const quicktime::QuickTimeError&) {
    invalid();
  }

  const CanvasSize encoded = geometry.encoded();
  auto source = quicktime::ByteSource::openFile(pair.videoURL());
  quicktime::Bytes movie = source.read(0, source.size());
  wallpaperMov::validate(movie, pair.contentIdentifier(), encoded);

  image::ImageProperties cover;
  try {
    cover = image::readProperties(pair.photoURL());
  } catch (const image::ImageError&) {
    invalid();
  }
  // The size compared is that of the stored pixels, before orientation turns them. HEIF can hold
  // other codecs, so the brand is checked too.
  if (cover.pixelWidth != encoded.width() || cover.pixelHeight != encoded.height() || cover.orientation != 6 ||
      cover.format != image::ImageFormat::heif || !isHeic(pair.photoURL())) {
    invalid();
  }

  if (cancellation) cancellation->check();
  av::Asset asset = av::Asset::open(pair.videoURL());
  const av::Track* video = asset.firstTrack(av::MediaType::video);
  if (!video) invalid();
  if (asset.hasAudio()) invalid();
  // 600 ticks at 600 per second: exactly one second.
  if (asset.duration() != av::MediaTime{600, 600}) invalid();
  const auto& t = video->preferredTransform;
  const auto r = geometry.rotation();
  if (t.a != r.a || t.b != r.b || t.c != r.c || t.d != r.d || t.tx != r.tx || t.ty != r.ty) invalid();
  checkFormat(movie, encoded);
}

void validateForRequest(const LivePhotoPair& pair, const RenderRequest& request) {
  if (request.purpose() == RenderPurpose::lockScreenWallpaper) {
    validateWallpaper(pair, WallpaperOutputGeometry(CanvasGeometry::size(request.project().canvas)), nullptr);
  } else {
    TesselMediaEngine::validate(pair, request.project().outputDurationMs, nullptr);
  }
}

}  // namespace tessel::core
