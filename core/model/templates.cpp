/*
 * Holds the fixed catalogue of templates and answers questions about their slots. Slots are stored
 * as fractions of a unit square with y growing downwards, and only rect turns them into canvas
 * units. rect and neighbour both find their slot through slot(), but an unknown id makes rect
 * throw and neighbour return nothing. The catalogue is built on first use and then shared by
 * reference, while templates can also be decoded from JSON.
 */
#include "core/model/templates.h"

#include <cmath>

#include "core/model/core-error.h"

namespace tessel::core {

namespace tj = tessel::json;

namespace {

// Kept at full precision so that canvas sizes divide cleanly: a third of 1920 comes out as 640.
constexpr double kThird = 1.0 / 3.0;
constexpr double kTwoThirds = 2.0 / 3.0;
// Edges closer than this touch; overlaps and distance differences below it count as none.
constexpr double kEpsilon = 0.00001;

// Order carries meaning: all() exposes it, definition falls back to the first entry, and neighbour
// prefers the earlier slot on a tie.
std::vector<TemplateDefinition> buildCatalog() {
  using T = TemplateID;
  return {
      {T::single, "template.single", 1, {{"full", "slot.main", 0, 0, 1, 1}}},
      {T::stack2,
       "template.stack2",
       2,
       {{"top", "slot.top", 0, 0, 1, 0.5}, {"bottom", "slot.bottom", 0, 0.5, 1, 0.5}}},
      {T::side2,
       "template.side2",
       2,
       {{"left", "slot.left", 0, 0, 0.5, 1}, {"right", "slot.right", 0.5, 0, 0.5, 1}}},
      {T::stack3,
       "template.stack3",
       3,
       {{"top", "slot.top", 0, 0, 1, kThird},
        {"middle", "slot.middle", 0, kThird, 1, kThird},
        {"bottom", "slot.bottom", 0, kTwoThirds, 1, kThird}}},
      {T::side3,
       "template.side3",
       3,
       {{"left", "slot.left", 0, 0, kThird, 1},
        {"center", "slot.center", kThird, 0, kThird, 1},
        {"right", "slot.right", kTwoThirds, 0, kThird, 1}}},
      {T::heroLeft,
       "template.heroLeft",
       3,
       {{"hero-left", "slot.hero", 0, 0, kTwoThirds, 1},
        {"right-top", "slot.top", kTwoThirds, 0, kThird, 0.5},
        {"right-bottom", "slot.bottom", kTwoThirds, 0.5, kThird, 0.5}}},
      {T::heroTop,
       "template.heroTop",
       3,
       {{"hero-top", "slot.hero", 0, 0, 1, kTwoThirds},
        {"bottom-left", "slot.left", 0, kTwoThirds, 0.5, kThird},
        {"bottom-right", "slot.right", 0.5, kTwoThirds, 0.5, kThird}}},
      {T::weighted3,
       "template.weighted3",
       3,
       {{"large", "slot.large", 0, 0, 1, 0.5},
        {"medium", "slot.medium", 0, 0.5, 1, 0.3},
        {"small", "slot.small", 0, 0.8, 1, 0.2}}},
      {T::grid4,
       "template.grid4",
       4,
       {{"top-left", "slot.topLeft", 0, 0, 0.5, 0.5},
        {"top-right", "slot.topRight", 0.5, 0, 0.5, 0.5},
        {"bottom-left", "slot.bottomLeft", 0, 0.5, 0.5, 0.5},
        {"bottom-right", "slot.bottomRight", 0.5, 0.5, 0.5, 0.5}}},
  };
}

// Tells whether k lies directly against s on the side named by direction, seen from s. The facing
// edges must meet and the slots must share a stretch of that edge.
bool touches(const TemplateSlot& s, const TemplateSlot& k, SlotDirection direction) {
  const double sRight = s.x + s.width, sBottom = s.y + s.height;
  const double kRight = k.x + k.width, kBottom = k.y + k.height;
  // Zero when the slots meet only at a corner, negative when they are apart. In grid-4, top-left
  // and bottom-right meet at 0.5, but the overlap is min(1, 0.5) - max(0, 0.5) = 0, so they do not
  // touch.
  const double horizontalOverlap = std::min(kRight, sRight) - std::max(s.x, k.x);
  const double verticalOverlap = std::min(kBottom, sBottom) - std::max(s.y, k.y);
  switch (direction) {
    case SlotDirection::up: return std::abs(kBottom - s.y) < kEpsilon && horizontalOverlap > kEpsilon;
    case SlotDirection::down: return std::abs(sBottom - k.y) < kEpsilon && horizontalOverlap > kEpsilon;
    case SlotDirection::left: return std::abs(kRight - s.x) < kEpsilon && verticalOverlap > kEpsilon;
    case SlotDirection::right: return std::abs(sRight - k.x) < kEpsilon && verticalOverlap > kEpsilon;
  }
  // Reached only when direction holds none of the four enumerators.
  return false;
}

// The square is enough for ranking distances, so no root is taken; the tolerance in neighbour
// therefore applies to squared values.
double squaredCentreDistance(const TemplateSlot& a, const TemplateSlot& b) {
  const double dx = (a.x + a.width * 0.5) - (b.x + b.width * 0.5);
  const double dy = (a.y + a.height * 0.5) - (b.y + b.height * 0.5);
  return dx * dx + dy * dy;
}

}  // namespace

// Returns the first slot with this id, or null. The pointer leads into slots and is good only
// until that vector is changed or destroyed.
const TemplateSlot* TemplateDefinition::slot(std::string_view slotId) const {
  for (const TemplateSlot& s : slots) {
    if (s.id == slotId) return &s;
  }
  return nullptr;
}

Rect TemplateDefinition::rect(std::string_view slotId, Size canvas) const {
  const TemplateSlot* s = slot(slotId);
  if (!s) throw TesselCoreError::invalidSlot(std::string(slotId));
  // Left unrounded; whole pixels are up to the caller.
  return {canvas.width * s->x, canvas.height * s->y, canvas.width * s->width, canvas.height * s->height};
}

std::optional<TemplateSlot> TemplateDefinition::neighbour(std::string_view slotId, SlotDirection direction) const {
  const TemplateSlot* source = slot(slotId);
  if (!source) return std::nullopt;
  const TemplateSlot* best = nullptr;
  double bestDistance = 0;
  for (const TemplateSlot& candidate : slots) {
    // Compares ids, not addresses, so a slot repeating the source's id is passed over as well.
    if (candidate.id == source->id || !touches(*source, candidate, direction)) continue;
    const double distance = squaredCentreDistance(candidate, *source);
    // A later slot must be nearer by more than the tolerance to replace the best so far. From
    // hero-top downwards both lower slots give 0.0625 + 0.25 = 0.3125, so bottom-left, which comes
    // first, stays.
    if (!best || distance < bestDistance - kEpsilon) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  if (!best) return std::nullopt;
  // A copy, so the result does not depend on the template staying alive.
  return *best;
}

// The values are matched to the members by position, and the last four are all doubles, so a
// swapped pair would still compile.
TemplateSlot TemplateSlot::fromJson(const Json& value) {
  return {tj::required<std::string>(value, "id"), tj::required<std::string>(value, "labelKey"),
          tj::required<double>(value, "x"),       tj::required<double>(value, "y"),
          tj::required<double>(value, "width"),   tj::required<double>(value, "height")};
}

OrderedJson TemplateSlot::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["labelKey"] = labelKey;
  out["x"] = x;
  out["y"] = y;
  out["width"] = width;
  out["height"] = height;
  return out;
}

// Reads the shape strictly but does not compare the values with each other: repeated slot ids, or
// a count that differs from the number of slots, are kept as read.
TemplateDefinition TemplateDefinition::fromJson(const Json& value) {
  TemplateDefinition out;
  out.id = coding::enumFrom<TemplateID>(tj::required<Json>(value, "id"), "id");
  out.nameKey = tj::required<std::string>(value, "nameKey");
  out.requiredAssetCount = tj::required<std::int64_t>(value, "requiredAssetCount");
  out.slots = tj::requiredArray(value, "slots", [](const Json& element, std::string_view) {
    return TemplateSlot::fromJson(element);
  });
  return out;
}

OrderedJson TemplateDefinition::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = std::string(rawValue(id));
  out["nameKey"] = nameKey;
  out["requiredAssetCount"] = requiredAssetCount;
  OrderedJson list = OrderedJson::array();
  // Keeps the slot order, on which tie-breaking in neighbour depends after reading back.
  for (const TemplateSlot& s : slots) list.push_back(s.toJson());
  out["slots"] = std::move(list);
  return out;
}

namespace TemplateCatalog {

// The local static is built once, on the first call, and is not changed afterwards, so references
// into it stay good and can be compared by address.
const std::vector<TemplateDefinition>& all() {
  static const std::vector<TemplateDefinition> catalog = buildCatalog();
  return catalog;
}

const TemplateDefinition& definition(TemplateID id) {
  for (const TemplateDefinition& entry : all()) {
    if (entry.id == id) return entry;
  }
  // Every TemplateID has an entry; only a value forged by a cast gets here.
  return all().front();
}

}  // namespace TemplateCatalog
}  // namespace tessel::core
