#include "service/generation/template-layout.h"

#include "core/model/templates.h"
#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel::TemplateLayout {

namespace core = tessel::core;

namespace {

// A render composes at most three clips, so the catalogue's four-slot template is not one
// the service renders.
constexpr std::int64_t kMaxClips = 3;

// Snapping tolerance: ⅓ and ⅔ are not exact in binary, so edges this close to a canvas
// border are put on it.
constexpr double kEdge = 0.0001;

}  // namespace

const core::TemplateDefinition* definition(std::string_view templateId) {
  const auto id = core::fromRawValue<core::TemplateID>(templateId);
  if (!id) return nullptr;
  const core::TemplateDefinition& entry = core::TemplateCatalog::definition(*id);
  return entry.requiredAssetCount <= kMaxClips ? &entry : nullptr;
}

tessel::av::Rect rect(std::string_view slotId, std::string_view templateId, double canvasWidth,
                      double canvasHeight) {
  const core::TemplateDefinition* entry = definition(templateId);
  const core::TemplateSlot* s = entry ? entry->slot(slotId) : nullptr;
  if (!s) throw ServiceError("INVALID_PROJECT", texts::kSlotMismatch, texts::kSlotMismatchRecovery);
  tessel::av::Rect r;
  r.x = s->x <= kEdge ? 0 : canvasWidth * s->x;
  r.y = s->y <= kEdge ? 0 : canvasHeight * s->y;
  r.width = s->x + s->width >= 1 - kEdge ? canvasWidth - r.x : canvasWidth * s->width;
  r.height = s->y + s->height >= 1 - kEdge ? canvasHeight - r.y : canvasHeight * s->height;
  return r;
}

}  // namespace kestrel::TemplateLayout
