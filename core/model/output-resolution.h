// How many pixels a project is rendered at.
//
// `resolve` gives the movie's frame size: the fixed size of the chosen quality, or for the
// automatic and 4K qualities a size between the 1080p canvas and a 4K frame that follows
// the resolution of the placed sources (`automatic`). `cover` gives the cover photo's size,
// which follows the sources up to 8192 pixels on the long side and 24 megapixels; the
// two-argument `cover` scales that down to a short-edge limit, never up. A placement whose
// asset or slot is missing has no say. Pure; any thread; every input gives a size of at
// least 2 × 2.
#pragma once

#include <cstdint>

namespace tessel::core {

class ProjectDocument;
class CanvasSize;

namespace OutputResolution {

CanvasSize resolve(const ProjectDocument& document);
CanvasSize automatic(const ProjectDocument& document);
CanvasSize cover(const ProjectDocument& document);
CanvasSize cover(const ProjectDocument& document, std::int64_t maximumShortEdge);

}  // namespace OutputResolution
}  // namespace tessel::core
