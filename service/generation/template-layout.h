// The collage templates the service renders: for a template id and one of its slot ids,
// the slot's rectangle on the canvas in pixels (origin top left, y downwards).
//
// The templates are the core library's catalogue (core/model/templates.h) less those that
// take more clips than a render composes; the page's list is checked against the same
// catalogue. The movie renderer and the cover writer both place clips with this layout, so
// the movie and its cover share one geometry. Slots that touch a canvas border reach it
// exactly. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "platform/av/geometry.h"

namespace tessel::core {
struct TemplateDefinition;
}

namespace kestrel {

namespace TemplateLayout {

// The catalogue entry of a template the service renders, or null for any other id
// (compared exactly).
const tessel::core::TemplateDefinition* definition(std::string_view templateId);

// The slot in canvas pixels, unrounded. Ids are compared exactly. Throws the ServiceError
// INVALID_PROJECT texts::kSlotMismatch when the template does not have that slot.
tessel::av::Rect rect(std::string_view slotId, std::string_view templateId, double canvasWidth,
                      double canvasHeight);

}  // namespace TemplateLayout
}  // namespace kestrel
