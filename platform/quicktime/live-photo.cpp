/*
 * Builds the still-image-time track for a cover time and writes it, together with the content
 * identifier, into a movie through MovieEditor.
 */
#include "platform/quicktime/live-photo.h"

namespace tessel::quicktime {

TimedMetadataTrackSpec stillImageTimeTrack(std::int64_t coverTimeMs) {
  if (coverTimeMs < 0) {
    throw QuickTimeError("cover time before the movie starts");
  }
  TimedMetadataTrackSpec spec;
  spec.keys = {{kStillImageTimeIdentifier, kInt8DataType, 1}};
  // Local id 1 is the position of the sole key above, which is how the sample's item finds its
  // description.
  spec.samples = {{metadataSample({{1, {}, {}, Bytes{0}}}), 1.0 / 30.0}};
  spec.start = double(coverTimeMs) / 1000.0;
  return spec;
}

void writeLivePhotoMetadata(const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::string& contentIdentifier, std::int64_t coverTimeMs) {
  MovieEditor editor(input);
  editor.setMetadataText(kContentIdentifierKey, contentIdentifier);
  editor.addTimedMetadataTrack(stillImageTimeTrack(coverTimeMs));
  editor.save(output);
}

}  // namespace tessel::quicktime
