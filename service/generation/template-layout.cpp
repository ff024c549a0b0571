#include "service/generation/template-layout.h"

#include <array>

#include "service/runtime/service-error.h"

namespace kestrel::TemplateLayout {
namespace {

struct Slot {
  std::string_view templateId;
  std::string_view slotId;
  double x, y, width, height;
};

constexpr double kThird = 1.0 / 3.0;
constexpr double kTwoThirds = 2.0 / 3.0;

// The same templates, slot ids and fractions as the page's template list.
constexpr std::array<Slot, 20> kSlots = {{
    {"single", "full", 0, 0, 1, 1},
    {"stack-2", "top", 0, 0, 1, 0.5},
    {"stack-2", "bottom", 0, 0.5, 1, 0.5},
    {"side-2", "left", 0, 0, 0.5, 1},
    {"side-2", "right", 0.5, 0, 0.5, 1},
    {"stack-3", "top", 0, 0, 1, kThird},
    {"stack-3", "middle", 0, kThird, 1, kThird},
    {"stack-3", "bottom", 0, kTwoThirds, 1, kThird},
    {"side-3", "left", 0, 0, kThird, 1},
    {"side-3", "center", kThird, 0, kThird, 1},
    {"side-3", "right", kTwoThirds, 0, kThird, 1},
    {"hero-left", "hero-left", 0, 0, kTwoThirds, 1},
    {"hero-left", "right-top", kTwoThirds, 0, kThird, 0.5},
    {"hero-left", "right-bottom", kTwoThirds, 0.5, kThird, 0.5},
    {"hero-top", "hero-top", 0, 0, 1, kTwoThirds},
    {"hero-top", "bottom-left", 0, kTwoThirds, 0.5, kThird},
    {"hero-top", "bottom-right", 0.5, kTwoThirds, 0.5, kThird},
    {"weighted-3", "large", 0, 0, 1, 0.5},
    {"weighted-3", "medium", 0, 0.5, 1, 0.3},
    {"weighted-3", "small", 0, 0.8, 1, 0.2},
}};

// Snapping tolerance: ⅓ and ⅔ are not exact in binary, so edges this close to a canvas
// border are put on it.
constexpr double kEdge = 0.0001;

}  // namespace

SlotRect rect(std::string_view slotId, std::string_view templateId, double canvasWidth,
              double canvasHeight) {
  for (const Slot& s : kSlots) {
    if (s.templateId != templateId || s.slotId != slotId) continue;
    SlotRect r;
    r.x = s.x <= kEdge ? 0 : canvasWidth * s.x;
    r.y = s.y <= kEdge ? 0 : canvasHeight * s.y;
    r.width = s.x + s.width >= 1 - kEdge ? canvasWidth - r.x : canvasWidth * s.width;
    r.height = s.y + s.height >= 1 - kEdge ? canvasHeight - r.y : canvasHeight * s.height;
    return r;
  }
  throw ServiceError("INVALID_PROJECT", "模板与素材位置不匹配", "请重新选择模板");
}

}  // namespace kestrel::TemplateLayout
