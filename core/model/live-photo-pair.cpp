#include "core/model/live-photo-pair.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/model/core-error.h"
#include "platform/av/asset.h"
#include "platform/image/image.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

namespace tessel::core::TesselMediaEngine {

namespace {

namespace qt = tessel::quicktime;

// A handler registration on the token that is removed on every way out of its scope.
class Registration {
 public:
  Registration(const std::shared_ptr<RenderCancellation>& token, RenderCancellation::Handler handler) : token_(token) {
    if (token_) {
      id_ = token_->onCancel(std::move(handler));
    }
  }
  ~Registration() {
    if (token_) {
      token_->removeHandler(id_);
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<RenderCancellation> token_;
  RenderCancellation::HandlerId id_ = 0;
};

[[noreturn]] void refuse(std::string text) { throw TesselCoreError::renderFailed(std::move(text)); }

void checkToken(const std::shared_ptr<RenderCancellation>& token, std::stop_token task) {
  if (token) {
    token->check(task);
  } else if (task.stop_requested()) {
    throw CancellationError();
  }
}

// What the photo says its identifier is, or nothing.
std::optional<std::string> photoIdentifier(const std::filesystem::path& photo) {
  image::ImageProperties props;
  try {
    props = image::readProperties(photo);
  } catch (const image::ImageError&) {
    refuse(coreText::pairPhotoUnreadable);
  }
  if (!props.appleMakerNote) {
    return std::nullopt;
  }
  return image::makerNoteString(*props.appleMakerNote, image::kAppleContentIdentifierTag);
}

}  // namespace

std::string videoTimingText(double durationSeconds, int videoTracks) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, durationSeconds);
  std::string seconds(buffer, ec == std::errc() ? end : buffer);
  if (seconds.find_first_of(".en") == std::string::npos) {
    seconds += ".0";  // whole numbers keep a fraction: 3.0, -1.0
  }
  return fmt::format("{} (duration={}, tracks={})", coreText::pairVideoTimingInvalid, seconds, videoTracks);
}

void validate(const LivePhotoPair& pair, std::int64_t expectedDurationMs,
              const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  // 1. A stopped token ends the check before any file is touched.
  checkToken(cancellation, task);

  // 2. Both files exist.
  std::error_code ec;
  if (!std::filesystem::exists(pair.photoURL(), ec) || !std::filesystem::exists(pair.videoURL(), ec)) {
    refuse(coreText::pairFileMissing);
  }

  // 3-4. The photo reads and carries the identifier under maker-note key 17.
  if (photoIdentifier(pair.photoURL()) != pair.contentIdentifier()) {
    refuse(coreText::pairPhotoIdentifierMismatch);
  }

  // 5. From here on a stop aborts the movie's loading.
  std::atomic<bool> loadingCancelled{false};
  Registration assetRegistration(cancellation, [&loadingCancelled] { loadingCancelled = true; });
  auto loadCheck = [&] {
    if (loadingCancelled) {
      throw qt::QuickTimeError("loading cancelled");
    }
  };

  // 6. The movie's content identifier; a movie that cannot be read fails with the
  // toolkit's own error.
  auto source = qt::ByteSource::openFile(pair.videoURL());
  qt::Movie movie = qt::readMovie(source);
  loadCheck();
  std::optional<std::string> movieIdentifier;
  bool found = false;
  for (const auto& item : qt::readMovieMetadata(source, movie)) {
    if (item.identifier() == std::string("mdta/") + qt::kContentIdentifierKey) {
      movieIdentifier = item.stringValue();
      found = true;
      break;
    }
  }
  loadCheck();
  if (!found || movieIdentifier != pair.contentIdentifier()) {
    refuse(coreText::pairVideoIdentifierMismatch);
  }

  // 7-8. Duration and video tracks as the movie layer sees them; either may be unknown.
  std::optional<double> duration;
  std::optional<int> videoTracks;
  try {
    av::Asset asset = av::Asset::open(pair.videoURL());
    if (asset.duration().isValid()) {
      duration = asset.duration().seconds();
    }
    videoTracks = int(asset.tracks(av::MediaType::video).size());
  } catch (const av::MediaError&) {
  }
  loadCheck();
  bool timingValid = duration && std::abs(*duration + double(expectedDurationMs) / -1000.0) <= kPairDurationTolerance &&
                     videoTracks && *videoTracks >= 1;
  if (!timingValid) {
    refuse(videoTimingText(duration.value_or(-1.0), videoTracks.value_or(-1)));
  }

  // 9-11. Every still-image-time marker of every metadata track lies inside the movie, and
  // there is at least one.
  bool markerFound = false;
  for (const qt::Track* track : movie.tracksOf(qt::FourCC("meta"))) {
    std::atomic<bool> readerCancelled{false};
    Registration readerRegistration(cancellation, [&readerCancelled] { readerCancelled = true; });
    auto descriptions = qt::sampleDescriptions(source, *track);
    if (descriptions.empty() || descriptions.front().type != qt::FourCC("mebx")) {
      continue;  // a metadata track of another format cannot be read as timed groups
    }
    auto groups = qt::readTimedMetadata(source, movie, *track);
    for (const auto& group : groups) {
      if (readerCancelled) {
        // The reader stopped before its groups ran out, without an error of its own.
        throw TesselCoreError::invalidLivePhoto();
      }
      checkToken(cancellation, task);
      if (!qt::findItem(group, qt::kStillImageTimeIdentifier)) {
        continue;
      }
      if (!std::isfinite(group.start) || group.start < 0 || group.start >= *duration) {
        refuse(coreText::pairCoverTimeOutOfRange);
      }
      markerFound = true;
    }
  }
  if (!markerFound) {
    refuse(coreText::pairCoverTimeMissing);
  }
}

}  // namespace tessel::core::TesselMediaEngine
