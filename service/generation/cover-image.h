// The still pictures of the cover photo: decoding a photo the user chose for a clip, and
// writing the composed cover as a JPEG whose Apple maker note carries the content
// identifier. The service's texts for these failures live here.
#pragma once

#include <filesystem>
#include <string>

#include "platform/image/image.h"

namespace kestrel {

// 8-bit B, G, R, A pixels, top row first.
using Bitmap = tessel::image::Bitmap;

// The photo at `path`, whole and upright (its orientation applied). Throws COVER_IMAGE_FAILED
// texts::kCoverUnreadable when it is missing, unreadable or holds no image we decode.
Bitmap loadCoverImage(const std::string& path);

// Writes `image` as a JPEG (quality 95, orientation up) whose Apple maker note holds only
// the entry "17" = `contentIdentifier`, replacing any file there. Throws
// LIVE_METADATA_FAILED texts::kCoverPairingWriteFailed when the file cannot be written.
void writeCoverJpeg(const Bitmap& image, const std::filesystem::path& path, const std::string& contentIdentifier);

// Whether the file opens as an image holding at least one picture.
bool coverImageReadable(const std::filesystem::path& path);

}  // namespace kestrel
