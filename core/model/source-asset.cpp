/*
 * Builds, normalises and codes the records that tie a project to its media. Numbers are brought
 * into range in the constructors' initializer lists, through the small helpers at the top. The
 * asset factories and asset decoding both end in the one SourceAsset constructor, so a decoded
 * asset is clamped like a new one. Crops and placements decode differently: they are constructed
 * with neutral numbers and the numbers read are then assigned over them, so code using a placement
 * has to cope with values outside the normal range.
 */
#include "core/model/source-asset.h"

#include <algorithm>
#include <cmath>

namespace tessel::core {

namespace {

std::int64_t nonNegative(std::int64_t v) { return v < 0 ? 0 : v; }

// The still must lie inside the motion, short of its last frame interval.
std::optional<std::int64_t> boundedNativeCover(std::optional<std::int64_t> cover, std::int64_t durationMs) {
  // An absent time stays absent instead of becoming 0, because 0 is a real position at the start
  // of the motion.
  if (!cover) return std::nullopt;
  // The constructor passes its already clamped durationMs member, which is ready because the class
  // declares it before nativeCoverTimeMs; keep that order. A duration of 3000 gives 2966, while a
  // duration of 20 gives -14, which is raised to 0.
  std::int64_t latest = std::max<std::int64_t>(durationMs - kSourceTailMs, 0);
  // With a duration of 3000, a cover of 5000 becomes 2966 and a cover of -5 becomes 0.
  return std::min(nonNegative(*cover), latest);
}

double unitInterval(double v) {
  // NaN needs its own test: its comparisons are false, so it would otherwise pass both range
  // checks and be returned unchanged.
  if (std::isnan(v) || v < 0) return 0;
  return v > 1 ? 1 : v;
}

double zoom(double v) {
  // As in unitInterval, NaN is caught explicitly, here falling to 1, the zoom that just covers the
  // slot.
  if (std::isnan(v) || v < 1) return 1;
  return v > 3 ? 3 : v;
}

// Remainder with the sign of the dividend, then made non-negative.
std::int64_t degreesInTurn(std::int64_t rotation) {
  // -90 leaves -90 and becomes 270; 450 leaves 90; -360 leaves 0.
  std::int64_t r = rotation % 360;
  return r < 0 ? r + 360 : r;
}

}  // namespace

// ---- SourceAsset ----

SourceAsset::SourceAsset(Uuid id, std::string displayName, std::string relativePath, std::int64_t durationMs,
                         std::int64_t width, std::int64_t height, std::string codec, SourceAssetKind kind,
                         std::optional<std::string> pairedRelativePath, bool hasAudio,
                         std::optional<std::int64_t> nativeCoverTimeMs, std::optional<std::int64_t> motionWidth,
                         std::optional<std::int64_t> motionHeight)
    : displayName(std::move(displayName)),
      relativePath(std::move(relativePath)),
      durationMs(nonNegative(durationMs)),
      width(nonNegative(width)),
      height(nonNegative(height)),
      codec(std::move(codec)),
      kind(kind),
      pairedRelativePath(std::move(pairedRelativePath)),
      hasAudio(hasAudio),
      nativeCoverTimeMs(boundedNativeCover(nativeCoverTimeMs, this->durationMs)),
      motionWidth(nonNegative(motionWidth.value_or(width))),
      motionHeight(nonNegative(motionHeight.value_or(height))),
      id_(id) {}

// The motion size is passed as an explicit 0, since an absent one would make the constructor copy
// the photo's size. The content type is stored in codec.
SourceAsset SourceAsset::photo(Uuid id, std::string displayName, std::string relativePath, std::int64_t width,
                               std::int64_t height, std::string contentType) {
  return SourceAsset(id, std::move(displayName), std::move(relativePath), 0, width, height, std::move(contentType),
                     SourceAssetKind::photo, std::nullopt, false, std::nullopt, 0, 0);
}

// Width and height hold the photo's size and the motion size is kept apart, as the two may differ.
// The constructor does the clamping, including that of the cover time.
SourceAsset SourceAsset::livePhoto(Uuid id, std::string displayName, std::string photoRelativePath,
                                   std::string pairedVideoRelativePath, std::int64_t durationMs,
                                   std::int64_t photoWidth, std::int64_t photoHeight, std::int64_t motionWidth,
                                   std::int64_t motionHeight, std::string codec, bool hasAudio,
                                   std::optional<std::int64_t> nativeCoverTimeMs) {
  return SourceAsset(id, std::move(displayName), std::move(photoRelativePath), durationMs, photoWidth, photoHeight,
                     std::move(codec), SourceAssetKind::livePhoto, std::move(pairedVideoRelativePath), hasAudio,
                     nativeCoverTimeMs, motionWidth, motionHeight);
}

// Only the id, the display name and the relative path are required; the other keys have a
// fallback. The constructor then clamps what was read.
SourceAsset SourceAsset::fromJson(const Json& value) {
  using namespace coding;
  namespace j = tessel::json;
  j::expectObject(value, "asset");
  Uuid id = requiredUuid(value, "id");
  auto displayName = j::required<std::string>(value, "displayName");
  auto relativePath = j::required<std::string>(value, "relativePath");
  auto durationMs = j::lenient<std::int64_t>(value, "durationMs", 0);
  auto width = j::lenient<std::int64_t>(value, "width", 0);
  auto height = j::lenient<std::int64_t>(value, "height", 0);
  auto codec = j::lenient<std::string>(value, "codec", "unknown");
  // A kind that comes back empty is settled further down, once the paired path has been read.
  std::optional<SourceAssetKind> kind = optionalEnum<SourceAssetKind>(value, "kind");
  auto paired = j::optional<std::string>(value, "pairedRelativePath");
  auto hasAudio = j::lenient<bool>(value, "hasAudio", false);
  auto nativeCover = j::optional<std::int64_t>(value, "nativeCoverTimeMs");
  // A missing motion size is the decoded photo size (after its own clamp).
  auto motionWidth = j::optional<std::int64_t>(value, "motionWidth");
  auto motionHeight = j::optional<std::int64_t>(value, "motionHeight");
  // Without a kind, a non-empty paired path means a Live Photo and everything else a video; a
  // photo is never deduced. An empty paired path counts as no pair here but is still stored. This
  // has to come before paired is moved from.
  if (!kind) kind = paired && !paired->empty() ? SourceAssetKind::livePhoto : SourceAssetKind::video;
  return SourceAsset(id, std::move(displayName), std::move(relativePath), durationMs, width, height, std::move(codec),
                     *kind, std::move(paired), hasAudio, nativeCover, motionWidth ? motionWidth : nonNegative(width),
                     motionHeight ? motionHeight : nonNegative(height));
}

// Writes the members as they stand. They are public and can be changed after construction, so a
// value out of range is written too and is clamped only when read back. The kind is written each
// time, which spares a later read the deduction in fromJson.
OrderedJson SourceAsset::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id_.text();
  out["displayName"] = displayName;
  out["relativePath"] = relativePath;
  out["durationMs"] = durationMs;
  out["width"] = width;
  out["height"] = height;
  out["codec"] = codec;
  out["kind"] = rawValue(kind);
  // An absent value gets no key, so that decoding finds it absent again.
  if (pairedRelativePath) out["pairedRelativePath"] = *pairedRelativePath;
  out["hasAudio"] = hasAudio;
  if (nativeCoverTimeMs) out["nativeCoverTimeMs"] = *nativeCoverTimeMs;
  out["motionWidth"] = motionWidth;
  out["motionHeight"] = motionHeight;
  return out;
}

// ---- ResolvedMediaSource ----

std::optional<ResolvedMediaSource::Url> ResolvedMediaSource::photoURL() const {
  // get_if gives null when the variant holds another alternative, so a video falls through both
  // tests to the empty result.
  if (auto* p = std::get_if<Photo>(&value_)) return p->url;
  if (auto* l = std::get_if<LivePhoto>(&value_)) return l->photoURL;
  return std::nullopt;
}

std::optional<ResolvedMediaSource::Url> ResolvedMediaSource::motionURL() const {
  if (auto* v = std::get_if<Video>(&value_)) return v->url;
  if (auto* l = std::get_if<LivePhoto>(&value_)) return l->pairedVideoURL;
  return std::nullopt;
}

// ---- CropPosition ----

CropPosition::CropPosition(double normalizedCenterX, double normalizedCenterY, double scale)
    : normalizedCenterX(unitInterval(normalizedCenterX)),
      normalizedCenterY(unitInterval(normalizedCenterY)),
      scale(zoom(scale)) {}

// Unlike the constructor, this keeps numbers outside the range: a scale of 4 stays 4, where the
// constructor would make it 3.
CropPosition CropPosition::fromJson(const Json& value) {
  namespace j = tessel::json;
  j::expectObject(value, "crop");
  // Neutral values that are all replaced below; passing the decoded numbers in here would clamp
  // them.
  CropPosition crop(0, 0, 1);
  crop.normalizedCenterX = j::required<double>(value, "normalizedCenterX");
  crop.normalizedCenterY = j::required<double>(value, "normalizedCenterY");
  crop.scale = j::required<double>(value, "scale");
  return crop;
}

OrderedJson CropPosition::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["normalizedCenterX"] = normalizedCenterX;
  out["normalizedCenterY"] = normalizedCenterY;
  out["scale"] = scale;
  return out;
}

// ---- Placement ----

Placement::Placement(Uuid id, Uuid sourceAssetID, std::string slotID, std::int64_t startTimeMs,
                     bool segmentStartInitialized, CropPosition crop, bool audioEnabled, std::int64_t coverTimeMs,
                     CoverSource coverSource, std::int64_t rotation)
    : sourceAssetID(sourceAssetID),
      slotID(std::move(slotID)),
      startTimeMs(nonNegative(startTimeMs)),
      segmentStartInitialized(segmentStartInitialized),
      crop(crop),
      audioEnabled(audioEnabled),
      coverTimeMs(nonNegative(coverTimeMs / 100 * 100)),
      coverSource(coverSource),
      rotation(degreesInTurn(rotation)),
      id_(id) {}

// The rotation is reduced again because a decoded or directly assigned one may lie outside
// 0...359: -90 counts as 270 and 450 as 90, both sideways, while 180 is not.
bool Placement::isTransposed() const {
  std::int64_t r = degreesInTurn(rotation);
  return r == 90 || r == 270;
}

// Decides in three steps: the asset's kind, then the recorded cover source, and only for a Live
// Photo marked legacy a comparison of times.
bool Placement::usesOriginalPhoto(const SourceAsset& asset) const {
  switch (asset.kind) {
    case SourceAssetKind::photo:
      return true;
    case SourceAssetKind::video:
      return false;
    case SourceAssetKind::livePhoto:
      break;
  }
  switch (coverSource) {
    case CoverSource::originalPhoto:
      return true;
    case CoverSource::videoFrame:
      return false;
    case CoverSource::legacy:
      break;
  }
  // With no native still time there is nothing to compare, so the cover counts as a video frame.
  if (!asset.nativeCoverTimeMs) return false;
  // Decoded placements keep their times unbounded; wide arithmetic keeps the sum exact.
  __int128 frame = static_cast<__int128>(startTimeMs) + coverTimeMs;
  // The native time counts from the start of the motion but coverTimeMs from the segment start,
  // hence the sum. Start 1000 and cover 500 give frame 1500; a native time of 1580 is 80 away and
  // matches, 1601 is 101 away and does not.
  __int128 distance = static_cast<__int128>(*asset.nativeCoverTimeMs) - frame;
  if (distance < 0) distance = -distance;
  // The limit is inclusive and wider than the at most 99 ms that the constructor's truncation to
  // the 100 ms grid takes off a cover time.
  return distance <= 100;
}

Placement Placement::fromJson(const Json& value) {
  using namespace coding;
  namespace j = tessel::json;
  j::expectObject(value, "placement");
  Uuid id = requiredUuid(value, "id");
  Uuid assetID = requiredUuid(value, "sourceAssetID");
  auto slotID = j::required<std::string>(value, "slotID");
  auto startTimeMs = j::required<std::int64_t>(value, "startTimeMs");
  // The fallback is true, so a placement without this key keeps its startTimeMs as a chosen start.
  auto initialized = j::lenient<bool>(value, "segmentStartInitialized", true);
  auto crop = CropPosition::fromJson(j::required<Json>(value, "crop"));
  auto audioEnabled = j::required<bool>(value, "audioEnabled");
  auto coverTimeMs = j::required<std::int64_t>(value, "coverTimeMs");
  // Falling back to legacy leaves the choice of cover to the time comparison in usesOriginalPhoto.
  auto coverSource = lenientEnum(value, "coverSource", CoverSource::legacy);
  auto rotation = j::lenient<std::int64_t>(value, "rotation", 0);

  // Decoding keeps the numbers as read; only the initializer normalises them.
  Placement placement(id, assetID, std::move(slotID), 0, initialized, crop, audioEnabled, 0, coverSource, 0);
  // Assigned after construction to get past the normalising: a cover of 1250 stays 1250 instead of
  // 1200, and a rotation of -90 stays -90 instead of 270.
  placement.startTimeMs = startTimeMs;
  placement.coverTimeMs = coverTimeMs;
  placement.rotation = rotation;
  return placement;
}

// Numbers go out unnormalised, so a decoded placement is written back with the numbers it was read
// with.
OrderedJson Placement::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id_.text();
  out["sourceAssetID"] = sourceAssetID.text();
  out["slotID"] = slotID;
  out["startTimeMs"] = startTimeMs;
  out["segmentStartInitialized"] = segmentStartInitialized;
  out["crop"] = crop.toJson();
  out["audioEnabled"] = audioEnabled;
  out["coverTimeMs"] = coverTimeMs;
  out["coverSource"] = rawValue(coverSource);
  out["rotation"] = rotation;
  return out;
}

}  // namespace tessel::core
