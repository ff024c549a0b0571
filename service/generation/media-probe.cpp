#include "service/generation/media-probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "platform/av/asset.h"
#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

namespace {

constexpr std::array<std::string_view, 3> kVideoExtensions = {"mov", "mp4", "m4v"};

// The last component of the path as a file URL names it (a trailing slash ignored).
std::string lastPathComponent(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  return name.empty() ? path : name;
}

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

bool isReadable(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

}  // namespace

VideoInfo MediaInspector::inspect(const std::string& path, std::int64_t minimumDurationMilliseconds,
                                  const std::string& shownName) {
  return openWith(path, minimumDurationMilliseconds, "VIDEO_READ_FAILED", true, shownName).info;
}

InspectedClip MediaInspector::open(const std::string& path, std::int64_t minimumDurationMilliseconds) {
  return openWith(path, minimumDurationMilliseconds, "VIDEO_READ_FAILED", true);
}

InspectedClip MediaInspector::openForRender(const std::string& path, std::int64_t minimumDurationMilliseconds,
                                            bool readWhole) {
  return openWith(path, minimumDurationMilliseconds, "RENDER_FAILED", readWhole);
}

InspectedClip MediaInspector::openWith(const std::string& path, std::int64_t minimumDurationMilliseconds,
                                       const char* brokenMovieCode, bool refuseCutShort,
                                       const std::string& shownName) {
  const std::string name = shownName.empty() ? lastPathComponent(path) : shownName;
  if (!isReadable(path))
    throw ServiceError("VIDEO_READ_FAILED", texts::unreadableVideo(name), texts::kCheckFileRecovery);
  const std::string ext = lowerExtension(path);
  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) == kVideoExtensions.end())
    throw ServiceError("VIDEO_UNSUPPORTED", texts::kVideoUnsupported, texts::kVideoUnsupportedRecovery);

  // A FIFO, folder or device is no movie file we can read, and a movie whose container is cut
  // off or broken (a copy that stopped before the index phones write at the end) cannot be
  // read: both are named. A file that is no movie at all is a format we do not take. Each says
  // more than the media layer's own failure.
  const auto unreadable = [&] {
    return ServiceError("VIDEO_READ_FAILED", texts::unreadableVideo(name), texts::kCheckFileRecovery);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw unreadable();
  tessel::av::Asset asset = [&] {
    try {
      return tessel::av::Asset::open(path);
    } catch (const tessel::av::MediaError& e) {
      using Kind = tessel::av::MediaError::Kind;
      if (e.kind() == Kind::unsupported)
        throw ServiceError("VIDEO_UNSUPPORTED", texts::kVideoUnsupported, texts::kVideoUnsupportedRecovery);
      if (e.kind() == Kind::malformed)
        throw ServiceError(brokenMovieCode, texts::unreadableVideo(name), texts::kCheckFileRecovery);
      if (e.kind() == Kind::notAFile || e.kind() == Kind::io) throw unreadable();
      throw;
    }
  }();
  // A copy that stopped partway through a movie whose index comes first keeps that index, and
  // with it the full duration: taken in, it would show frozen frames where its pictures are
  // missing and fail only when exported.
  if (refuseCutShort && cutShort(asset)) {
    throw ServiceError(brokenMovieCode, texts::unreadableVideo(name), texts::kCheckFileRecovery);
  }

  const auto tooShort = [&](std::int64_t lastsMs, std::int64_t neededMs) {
    return ServiceError("VIDEO_TOO_SHORT",
                        // Down to the tenth: 2.46 s of a needed 2.5 must not read "只有 2.5 秒".
                        texts::videoTooShort(name, double(lastsMs / 100) / 10.0, double(neededMs) / 1000.0),
                        texts::kVideoTooShortRecovery);
  };
  const std::int64_t durationMs = std::max<std::int64_t>(asset.duration().floorMilliseconds().value_or(0), 0);
  if (durationMs < minimumDurationMilliseconds) throw tooShort(durationMs, minimumDurationMilliseconds);

  const tessel::av::Track* video = asset.firstTrack(tessel::av::MediaType::video);
  if (!video) throw ServiceError("VIDEO_READ_FAILED", texts::videoWithoutPicture(name), texts::kCheckVideoRecovery);
  // A render needs a second of picture (a shorter end holds the last frame), so a clip whose
  // sound runs on past a shorter picture would be taken in and then fail every export.
  const tessel::av::MediaTime pictureLength = video->timeRange.duration;
  if (pictureLength.isValid() && pictureLength > tessel::av::MediaTime::zero()) {
    const std::int64_t pictureMs = std::max<std::int64_t>(pictureLength.floorMilliseconds().value_or(0), 0);
    const std::int64_t needed = std::min<std::int64_t>(minimumDurationMilliseconds, renderablePictureMilliseconds);
    if (pictureMs < needed) throw tooShort(pictureMs, needed);
  }

  const tessel::av::Size shown = tessel::av::displayedSize(video->naturalSize, video->preferredTransform);
  VideoInfo info;
  info.path = path;
  info.durationMs = durationMs;
  info.width = std::llround(shown.width);
  info.height = std::llround(shown.height);
  info.codec = video->formatCode != 0 ? fourCC(video->formatCode) : "unknown";
  info.createdAtMs = creationTimeMilliseconds(path);
  return {std::move(info), std::move(asset)};
}

bool MediaInspector::cutShort(const tessel::av::Asset& asset) {
  try {
    return asset.samplesPastEnd();
  } catch (const tessel::av::MediaError&) {
    return true;  // its index no longer reads
  }
}

std::optional<double> MediaInspector::creationTimeMilliseconds(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct statx st {};
  // The item itself, as the file manager reports it: a symbolic link is not followed.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0)
    return std::nullopt;
  if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
  return double(st.stx_btime.tv_sec) * 1000.0 + double(st.stx_btime.tv_nsec) / 1e6;
}

std::string MediaInspector::fourCC(std::uint32_t code) {
  const char bytes[4] = {char(code >> 24 & 0xff), char(code >> 16 & 0xff), char(code >> 8 & 0xff), char(code & 0xff)};
  UErrorCode status = U_ZERO_ERROR;
  char text[32] = {};
  const int32_t length = ucnv_convert("UTF-8", "macintosh", text, sizeof text, bytes, 4, &status);
  if (U_FAILURE(status) || length <= 0) return fmt::format("{:08x}", code);
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace kestrel
