/*
 * Turns loose paths into pairs: pair() drops repeated paths, splits the rest by extension, reads
 * an identifier from each file, matches the two lists and then inspects and validates the matched
 * movies. `photos` and `photoIDs` share indices, as do `videoPaths` and `videoIDs`, and the
 * indices from matchedIndices rely on that. An unreadable photo ends the work at once, while an
 * unreadable movie counts as one without an identifier and matters only when a photo is left
 * without its movie.
 */
#include "service/generation/live-photo-importer.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "core/model/core-error.h"
#include "core/model/live-photo-pair.h"
#include "platform/image/image.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"
#include "service/generation/generation-texts.h"
#include "service/generation/media-probe.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPairedMovieMinimumMs = 1000;
// 64 × 1,048,576 = 67,108,864 bytes, which bounds how much a damaged size field can make
// indexBeforeCut read into memory.
constexpr std::uint64_t kMaxIndexBytes = 64u << 20;

ServiceError invalidLivePhoto(std::string message) {
  return ServiceError("INVALID_LIVE_PHOTO", std::move(message),
                      texts::kPairRecovery);
}

std::string lowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  // extension() includes the dot, so ".HEIC" becomes "heic". The unsigned char below matters:
  // tolower is undefined for negative char values.
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// The path of the file URL made from a path string: relative paths start at the working folder.
std::string fileURLPath(const std::string& path) {
  // When no absolute path can be formed, the path is used as given.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

struct Photo {
  std::string path;
  std::string identifier;
  std::int64_t width = 0, height = 0;
};

Photo readPhoto(const std::string& path, const std::string& shownName) {
  auto unreadable = [&] { return invalidLivePhoto(texts::pairUnreadable(shownName)); };
  // Each way a photo can fail to give its identifier ends in the same error, which names the file
  // as shown to the person.
  if (::access(path.c_str(), R_OK) != 0) throw unreadable();
  tessel::image::ImageProperties props;
  try {
    props = tessel::image::readProperties(path);
  } catch (const tessel::image::ImageError&) {
    throw unreadable();
  }
  if (!props.appleMakerNote) throw unreadable();
  auto identifier = tessel::image::makerNoteString(*props.appleMakerNote, tessel::image::kAppleContentIdentifierTag);
  // An empty identifier passes here; matchedIndices refuses it.
  if (!identifier) throw unreadable();
  return {path, *identifier, props.pixelWidth, props.pixelHeight};
}

namespace qt = tessel::quicktime;

// The movie index alone, when it lies whole in a copy cut short (its index first, or only
// trailing free space lost): it still names the identifier; whether the pictures are whole is
// for the inspection to say.
std::optional<qt::ByteSource> indexBeforeCut(const qt::ByteSource& source) {
  for (const qt::Atom& atom : qt::topLevelAtomsBeforeCut(source)) {
    // An index is a few megabytes at most; a larger claim is no movie's.
    if (atom.type == qt::FourCC("moov") && atom.size <= kMaxIndexBytes) {
      return qt::ByteSource::fromBytes(source.read(atom.offset, atom.size));
    }
  }
  return std::nullopt;
}

std::string identifierIn(const qt::ByteSource& source) {
  const auto movie = qt::readMovie(source);
  for (const auto& item : qt::readMovieMetadata(source, movie)) {
    // The first matching item decides; one that holds no text gives "", the same as no identifier.
    if (item.identifier() == std::string("mdta/") + qt::kContentIdentifierKey) {
      return item.stringValue().value_or("");
    }
  }
  return "";
}

// The movie's content identifier, or "" when it has none or cannot be read.
std::string movieIdentifier(const std::string& path) {
  // A retry on the index can throw as well; it runs inside the outer try, so that error also ends
  // in "".
  try {
    const auto source = qt::ByteSource::openFile(path);
    try {
      return identifierIn(source);
    } catch (const qt::QuickTimeError&) {
      // A file cut short fails the whole-file read; its index may still be whole.
      if (const auto index = indexBeforeCut(source)) return identifierIn(*index);
    }
  } catch (const qt::QuickTimeError&) {
  }
  return "";
}

}  // namespace

std::optional<std::string> LivePhotoImporter::photoIdentifier(const std::string& path) {
  try {
    const tessel::image::ImageProperties props = tessel::image::readProperties(path);
    if (!props.appleMakerNote) return std::nullopt;
    return tessel::image::makerNoteString(*props.appleMakerNote, tessel::image::kAppleContentIdentifierTag);
  } catch (const tessel::image::ImageError&) {
    return std::nullopt;
  }
}

// The qualified name reaches the free function above; unqualified, the call would find this member
// and recurse without end.
std::string LivePhotoImporter::movieIdentifier(const std::string& path) { return kestrel::movieIdentifier(path); }

std::vector<std::size_t> LivePhotoImporter::matchedIndices(const std::vector<std::string>& photoIDs,
                                                           const std::vector<std::string>& videoIDs,
                                                           bool allowUnmatchedVideos) {
  // A set smaller than the list means two photos share an identifier. An empty identifier is
  // refused too, since movies without one are listed as "" and would match it.
  std::set<std::string> distinct(photoIDs.begin(), photoIDs.end());
  if (photoIDs.empty() || distinct.size() != photoIDs.size() || distinct.count("") ||
      (!allowUnmatchedVideos && photoIDs.size() != videoIDs.size())) {
    throw invalidLivePhoto(texts::kPairIncomplete);
  }
  std::vector<std::size_t> matches;
  for (const auto& id : photoIDs) {
    std::vector<std::size_t> found;
    for (std::size_t j = 0; j < videoIDs.size(); ++j) {
      if (videoIDs[j] == id) found.push_back(j);
    }
    // Zero movies and several movies give the same error. For photos {x, y} and movies {y, "", x,
    // z} the matches are 2 and 0.
    if (found.size() != 1) throw invalidLivePhoto(texts::kPhotoWithoutUniqueMovie);
    matches.push_back(found.front());
  }
  return matches;
}

// A core refusal keeps the validator's own text, while any other standard exception is reported as
// an unreadable movie.
void LivePhotoImporter::validate(const LivePhotoSource& source, const std::string& videoPath, std::int64_t durationMs,
                                 const std::string& shownVideoName) {
  using namespace tessel::core;
  LivePhotoPair pair(source.photoPath, videoPath, source.contentIdentifier);
  try {
    TesselMediaEngine::validate(pair, durationMs, nullptr);
  } catch (const TesselCoreError& e) {
    throw invalidLivePhoto(texts::pairCheckFailed(e.localizedDescription()));
  } catch (const std::exception&) {
    // Anything else is a movie the atom reader could not read (a copy cut short or damaged):
    // named as an unreadable clip is, never in the reader's own words.
    const std::string name = shownVideoName.empty() ? fs::path(videoPath).filename().string() : shownVideoName;
    throw invalidLivePhoto(texts::pairCheckFailed(texts::unreadableVideo(name)));
  }
}

std::vector<ImportedLivePhoto> LivePhotoImporter::pair(const std::vector<std::string>& paths,
                                                       const std::map<std::string, std::string>& shownNames) {
  const std::set<std::string> unique(paths.begin(), paths.end());  // ascending, repeats once
  std::vector<std::string> photoPaths, videoPaths;
  std::map<std::string, std::string> shown;  // by the path as used below
  for (const auto& given : unique) {
    std::string path = fileURLPath(given);
    const auto named = shownNames.find(given);
    // Names are looked up by the path as given but stored under the absolute path, which the later
    // steps use.
    shown[path] = named != shownNames.end() ? named->second : fs::path(path).filename().string();
    std::string ext = lowerExtension(path);
    if (ext == "heic" || ext == "heif" || ext == "jpg" || ext == "jpeg") {
      photoPaths.push_back(path);
    } else if (ext == "mov") {
      videoPaths.push_back(path);
    }
  }
  // Each path enters at most one list, so a smaller sum means a file of another kind. Empty input
  // gives 0 < 0, passes here and is refused by matchedIndices.
  if (photoPaths.size() + videoPaths.size() < unique.size()) {
    throw invalidLivePhoto(texts::kChoosePairFiles);
  }
  // Making paths absolute can change their order: "/z.jpg" sorts before "a.jpg", but after
  // "/work/a.jpg".
  std::sort(photoPaths.begin(), photoPaths.end());
  std::sort(videoPaths.begin(), videoPaths.end());

  std::vector<Photo> photos;
  std::vector<std::string> photoIDs;
  for (const auto& path : photoPaths) {
    photos.push_back(readPhoto(path, shown[path]));
    photoIDs.push_back(photos.back().identifier);
  }
  std::vector<std::string> videoIDs;
  for (const auto& path : videoPaths) videoIDs.push_back(movieIdentifier(path));

  // Movies that no photo claims are allowed and are not inspected.
  const auto matches = matchedIndices(photoIDs, videoIDs, true);
  std::vector<ImportedLivePhoto> result;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::string& videoName = shown[videoPaths[matches[i]]];
    // An inspection error leaves here unchanged, with its own code.
    VideoInfo video = MediaInspector::inspect(videoPaths[matches[i]], kPairedMovieMinimumMs, videoName);
    LivePhotoSource source{photos[i].path, photos[i].identifier, photos[i].width, photos[i].height, video.width,
                           video.height};
    validate(source, video.path, video.durationMs, videoName);
    // The moves come last because `source` and the check above read from `video`.
    result.push_back({std::move(video), std::move(source)});
  }
  return result;
}

std::vector<ImportedLivePhoto> pairLivePhotosAction(const LivePhotoPathsEnvelope& envelope, RequestContext&) {
  // No shown names are passed, so messages use the file names.
  return LivePhotoImporter::pair(envelope.paths);
}

}  // namespace kestrel
