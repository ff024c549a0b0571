// The built-in template catalogue and the slot geometry on a template.
//
// A template divides the canvas into one to four slots, unit rectangles of the canvas
// with the origin at the top left. The catalogue is the core library's authority on which
// slots a template has and how many placements it needs. The service's collage renderer
// lays clips out from it (service/generation/template-layout.h), and the page's own table
// (webui/src/collage/templates.ts) is tested against `tessel-core templates`. The catalogue
// is built once on first use (thread-safe) and only read afterwards; every operation is pure.
//
// JSON of `TemplateSlot` and `TemplateDefinition` is strict: every key required, nothing
// defaulted or clamped; failures are `tessel::json::DecodeError`s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/canvas-settings.h"
#include "core/model/geometry.h"
#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"

namespace tessel::core {

struct TemplateSlot {
  // Lower-case with hyphens ("hero-left"); unique within its template.
  std::string id;
  // A display key ("slot.hero"), carried and encoded, never looked up here.
  std::string labelKey;
  // Fractions of the canvas's width (x, width) and height (y, height).
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static TemplateSlot fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const TemplateSlot&, const TemplateSlot&) = default;
};

enum class SlotDirection { up, down, left, right };

template <>
struct RawEnum<SlotDirection> {
  static constexpr std::array<std::pair<SlotDirection, std::string_view>, 4> cases{{
      {SlotDirection::up, "up"},
      {SlotDirection::down, "down"},
      {SlotDirection::left, "left"},
      {SlotDirection::right, "right"},
  }};
};

struct TemplateDefinition {
  TemplateID id = TemplateID::single;
  // A display key ("template.heroLeft"), carried and encoded, never looked up here.
  std::string nameKey;
  // How many placements a project with this template must have.
  std::int64_t requiredAssetCount = 0;
  // In their fixed order: neighbours and every caller that walks the slots depend on it.
  std::vector<TemplateSlot> slots;

  // The first slot with this id, or none.
  const TemplateSlot* slot(std::string_view slotId) const;

  // The slot's rectangle in a canvas of `canvas` size, unrounded. Throws
  // TesselCoreError::invalidSlot(slotId) when the template has no such slot.
  Rect rect(std::string_view slotId, Size canvas) const;

  // The slot touching `slotId` along its edge in `direction` (a shared edge, not just a
  // corner); of several, the one whose centre is nearest, the earlier one on a tie.
  // None for an unknown slot or a direction without a touching slot.
  std::optional<TemplateSlot> neighbour(std::string_view slotId, SlotDirection direction) const;

  static TemplateDefinition fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const TemplateDefinition&, const TemplateDefinition&) = default;
};

namespace TemplateCatalog {

// The nine templates in catalogue order (not the order of the TemplateID cases: "grid-4"
// is last).
const std::vector<TemplateDefinition>& all();

// The entry of `all()` for `id`; every identifier has one.
const TemplateDefinition& definition(TemplateID id);

}  // namespace TemplateCatalog
}  // namespace tessel::core
