/*
 * Checks the built-in template catalogue and the slot geometry, neighbour search and JSON coding
 * of its templates. The catalogue is compared with a table written out separately here, so a
 * change to a slot, a key or the order has to be made in both places. Further tests check
 * properties that hold across the catalogue, such as slots that tile the square, and then single
 * cases with worked results. Where the catalogue has no example, as with a repeated slot id, the
 * test builds its own template.
 */
#include "core/model/templates.h"

#include <gtest/gtest.h>

#include <set>

#include "core/model/core-error.h"

using namespace tessel::core;
namespace tj = tessel::json;

namespace {

// Plain expected values, in the order in which the first test passes them to TemplateSlot.
struct SlotRow {
  const char* id;
  const char* labelKey;
  double x, y, width, height;
};

// raw is the text used in JSON, which can differ from the enumerator's name: stack2 is written as
// stack-2.
struct TemplateRow {
  TemplateID id;
  const char* raw;
  const char* nameKey;
  std::vector<SlotRow> slots;
};

// Written to full double precision because slots are compared with ==; a shorter literal such as
// 0.3333 would be a different number.
constexpr double third = 0.3333333333333333;
constexpr double twoThirds = 0.6666666666666666;

// The catalogue as the page and the renderer know it, in catalogue order.
const std::vector<TemplateRow>& expectedCatalog() {
  static const std::vector<TemplateRow> rows = {
      {TemplateID::single, "single", "template.single", {{"full", "slot.main", 0, 0, 1, 1}}},
      {TemplateID::stack2, "stack-2", "template.stack2",
       {{"top", "slot.top", 0, 0, 1, 0.5}, {"bottom", "slot.bottom", 0, 0.5, 1, 0.5}}},
      {TemplateID::side2, "side-2", "template.side2",
       {{"left", "slot.left", 0, 0, 0.5, 1}, {"right", "slot.right", 0.5, 0, 0.5, 1}}},
      {TemplateID::stack3, "stack-3", "template.stack3",
       {{"top", "slot.top", 0, 0, 1, third},
        {"middle", "slot.middle", 0, third, 1, third},
        {"bottom", "slot.bottom", 0, twoThirds, 1, third}}},
      {TemplateID::side3, "side-3", "template.side3",
       {{"left", "slot.left", 0, 0, third, 1},
        {"center", "slot.center", third, 0, third, 1},
        {"right", "slot.right", twoThirds, 0, third, 1}}},
      {TemplateID::heroLeft, "hero-left", "template.heroLeft",
       {{"hero-left", "slot.hero", 0, 0, twoThirds, 1},
        {"right-top", "slot.top", twoThirds, 0, third, 0.5},
        {"right-bottom", "slot.bottom", twoThirds, 0.5, third, 0.5}}},
      {TemplateID::heroTop, "hero-top", "template.heroTop",
       {{"hero-top", "slot.hero", 0, 0, 1, twoThirds},
        {"bottom-left", "slot.left", 0, twoThirds, 0.5, third},
        {"bottom-right", "slot.right", 0.5, twoThirds, 0.5, third}}},
      {TemplateID::weighted3, "weighted-3", "template.weighted3",
       {{"large", "slot.large", 0, 0, 1, 0.5},
        {"medium", "slot.medium", 0, 0.5, 1, 0.3},
        {"small", "slot.small", 0, 0.8, 1, 0.2}}},
      {TemplateID::grid4, "grid-4", "template.grid4",
       {{"top-left", "slot.topLeft", 0, 0, 0.5, 0.5},
        {"top-right", "slot.topRight", 0.5, 0, 0.5, 0.5},
        {"bottom-left", "slot.bottomLeft", 0, 0.5, 0.5, 0.5},
        {"bottom-right", "slot.bottomRight", 0.5, 0.5, 0.5, 0.5}}},
  };
  return rows;
}

}  // namespace

// Compares by position, so the order of templates and of slots is part of what is fixed. Slot
// order matters beyond display, since neighbour settles ties by it.
TEST(TemplateCatalog, HoldsEveryTemplateWithItsSlotsInOrder) {
  const auto& all = TemplateCatalog::all();
  const auto& expected = expectedCatalog();
  // An ASSERT, because the loop indexes both lists and a shorter catalogue would be read past its
  // end.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].raw);
    const TemplateDefinition& t = all[i];
    EXPECT_EQ(t.id, expected[i].id);
    EXPECT_EQ(rawValue(t.id), expected[i].raw);
    EXPECT_EQ(t.nameKey, expected[i].nameKey);
    // In the catalogue each template asks for exactly as many assets as it has slots.
    EXPECT_EQ(t.requiredAssetCount, static_cast<std::int64_t>(expected[i].slots.size()));
    ASSERT_EQ(t.slots.size(), expected[i].slots.size());
    for (std::size_t s = 0; s < t.slots.size(); ++s) {
      const SlotRow& row = expected[i].slots[s];
      // The extra parentheses keep the macro from splitting the braced initializer at its commas.
      EXPECT_EQ(t.slots[s], (TemplateSlot{row.id, row.labelKey, row.x, row.y, row.width, row.height}));
    }
    // The catalogue's lookup finds this very entry.
    EXPECT_EQ(&TemplateCatalog::definition(t.id), &t);
  }
}

// Three facts together prove the tiling: the slots stay inside the square, no two overlap, and
// their areas add up to 1, which leaves no gap. For weighted-3 the areas are 0.5, 0.3 and 0.2.
TEST(TemplateCatalog, SlotsTileTheUnitSquare) {
  for (const TemplateDefinition& t : TemplateCatalog::all()) {
    SCOPED_TRACE(rawValue(t.id));
    double area = 0;
    std::set<std::string> ids;
    for (const TemplateSlot& s : t.slots) {
      area += s.width * s.height;
      ids.insert(s.id);
      EXPECT_GE(s.x, 0);
      EXPECT_GE(s.y, 0);
      // Sums of fractions such as thirds can be off in the last bits, so the upper bound has a
      // tiny slack.
      EXPECT_LE(s.x + s.width, 1 + 1e-12);
      EXPECT_LE(s.y + s.height, 1 + 1e-12);
      for (const TemplateSlot& o : t.slots) {
        // Skips the slot itself by address, not by id, so two slots sharing an id would still be
        // tested against each other.
        if (&o == &s) continue;
        // The overlap is 0 along a shared edge and negative when the slots are apart. For stack-2,
        // ox is 1 but oy is min(0.5, 1) - max(0, 0.5) = 0, so the two only touch.
        const double ox = std::min(s.x + s.width, o.x + o.width) - std::max(s.x, o.x);
        const double oy = std::min(s.y + s.height, o.y + o.height) - std::max(s.y, o.y);
        EXPECT_FALSE(ox > 1e-9 && oy > 1e-9) << s.id << " overlaps " << o.id;
      }
    }
    EXPECT_NEAR(area, 1.0, 1e-12);
    // The set drops duplicates, so equal sizes mean unique ids; lookup by id returns just the
    // first match.
    EXPECT_EQ(ids.size(), t.slots.size());
  }
}

TEST(TemplateCatalog, EveryTemplateIdHasAnEntry) {
  // definition falls back to the first entry when it finds none, so the id has to be compared: a
  // missing entry would come back as single.
  for (TemplateID id : allCases<TemplateID>()) EXPECT_EQ(TemplateCatalog::definition(id).id, id);
  EXPECT_EQ(TemplateCatalog::definition(TemplateID::grid4).slots.size(), 4u);
  EXPECT_EQ(&TemplateCatalog::definition(TemplateID::grid4), &TemplateCatalog::all().back());
}

TEST(TemplateDefinition, RectScalesEverySlotUnrounded) {
  const Size canvas{1080, 1920};
  for (const TemplateDefinition& t : TemplateCatalog::all()) {
    for (const TemplateSlot& s : t.slots) {
      // The expected numbers repeat the plain products, so rounding to whole pixels inside rect
      // would show up here.
      EXPECT_EQ(t.rect(s.id, canvas), (Rect{1080 * s.x, 1920 * s.y, 1080 * s.width, 1920 * s.height}));
    }
  }
  struct Case {
    TemplateID id;
    const char* slot;
    Size canvas;
    Rect expected;
  };
  // Results worked out by hand: the middle third of 1920 starts at 640 and is 640 high, and the
  // small slot at 0.8 of 1000 starts at 800.
  const Case cases[] = {
      {TemplateID::stack3, "middle", {1080, 1920}, {0, 640, 1080, 640}},
      {TemplateID::heroLeft, "right-bottom", {1000, 1000}, {666.6666666666666, 500, 333.3333333333333, 500}},
      {TemplateID::single, "full", {1179, 2556}, {0, 0, 1179, 2556}},
      {TemplateID::weighted3, "small", {1000, 1000}, {0, 800, 1000, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateCatalog::definition(c.id).rect(c.slot, c.canvas), c.expected);
}

TEST(TemplateDefinition, RectOfAnUnknownSlotThrowsInvalidSlot) {
  const auto& stack3 = TemplateCatalog::definition(TemplateID::stack3);
  // Ids match exactly: another template's slot, a different case and a trailing space are all
  // refused.
  for (const char* slot : {"center", "", "Middle", "middle "}) {
    try {
      stack3.rect(slot, {100, 100});
      // Reached only when rect returns normally. FAIL leaves the test, so the remaining ids are
      // then not tried.
      FAIL() << "no error for " << slot;
    } catch (const TesselCoreError& e) {
      // The error carries the id that was asked for, and its message ends with it.
      EXPECT_EQ(e, TesselCoreError::invalidSlot(slot));
      EXPECT_EQ(e.localizedDescription(), std::string("找不到画格：") + slot);
    }
  }
}

TEST(TemplateDefinition, NeighbourFollowsSharedEdgesAndPrefersTheEarlierOnATie) {
  struct Case {
    TemplateID id;
    const char* from;
    SlotDirection direction;
    const char* expected;  // nullptr: none
  };
  // From hero-left to the right both small slots touch, and both centres are at a squared distance
  // of 0.25 + 0.0625 = 0.3125, so the earlier right-top wins. The unknown slot in the last row
  // gives no neighbour, where rect would throw.
  const Case cases[] = {
      {TemplateID::heroLeft, "hero-left", SlotDirection::right, "right-top"},
      {TemplateID::heroLeft, "right-bottom", SlotDirection::left, "hero-left"},
      {TemplateID::heroLeft, "right-top", SlotDirection::down, "right-bottom"},
      {TemplateID::heroLeft, "right-bottom", SlotDirection::up, "right-top"},
      {TemplateID::heroLeft, "hero-left", SlotDirection::left, nullptr},
      {TemplateID::heroTop, "hero-top", SlotDirection::down, "bottom-left"},
      {TemplateID::heroTop, "bottom-right", SlotDirection::left, "bottom-left"},
      {TemplateID::grid4, "top-left", SlotDirection::right, "top-right"},
      {TemplateID::grid4, "top-left", SlotDirection::down, "bottom-left"},
      {TemplateID::grid4, "top-left", SlotDirection::up, nullptr},
      {TemplateID::grid4, "bottom-right", SlotDirection::up, "top-right"},
      {TemplateID::weighted3, "small", SlotDirection::up, "medium"},
      {TemplateID::weighted3, "large", SlotDirection::down, "medium"},
      {TemplateID::stack3, "middle", SlotDirection::up, "top"},
      {TemplateID::side3, "center", SlotDirection::right, "right"},
      {TemplateID::side3, "left", SlotDirection::up, nullptr},
      {TemplateID::single, "full", SlotDirection::up, nullptr},
      {TemplateID::single, "full", SlotDirection::down, nullptr},
      {TemplateID::single, "full", SlotDirection::left, nullptr},
      {TemplateID::single, "full", SlotDirection::right, nullptr},
      {TemplateID::stack2, "nowhere", SlotDirection::down, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.id)) + " " + c.from + " " + std::string(rawValue(c.direction)));
    const auto n = TemplateCatalog::definition(c.id).neighbour(c.from, c.direction);
    if (c.expected) {
      // Must stop here when there is no neighbour, as the next line dereferences it.
      ASSERT_TRUE(n);
      EXPECT_EQ(n->id, c.expected);
    } else {
      EXPECT_FALSE(n);
    }
  }
}

TEST(TemplateDefinition, NeighbourOfADuplicatedIdSkipsEverySlotWithThatId) {
  // A decoded template may repeat an id; the source is the first, and no slot with the
  // source's id is its own neighbour.
  TemplateDefinition t{TemplateID::stack2, "x", 2, {{"a", "", 0, 0, 1, 0.5}, {"a", "", 0, 0.5, 1, 0.5}}};
  // The second slot does begin where the first ends, at 0.5, so only the id comparison keeps it
  // from being returned.
  EXPECT_FALSE(t.neighbour("a", SlotDirection::down));
}

TEST(TemplateDefinition, JsonRoundTripsAndReadsStrictly) {
  for (const TemplateDefinition& t : TemplateCatalog::all()) {
    // Goes through text and not just the JSON tree, so the thirds must survive being written and
    // parsed.
    EXPECT_EQ(TemplateDefinition::fromJson(tj::parse(tj::write(t.toJson()))), t);
  }
  // The valid object from which most bad cases are made by a single change, so that this change
  // alone accounts for the failure.
  const Json hero = TemplateCatalog::definition(TemplateID::heroLeft).toJson();
  EXPECT_EQ(hero["id"], "hero-left");
  EXPECT_EQ(hero["slots"][0]["labelKey"], "slot.hero");

  // Both helpers work on a copy, which keeps hero intact for the next case.
  auto without = [&](const char* key) {
    Json j = hero;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = hero;
    j[key] = std::move(v);
    return j;
  };
  Json slotMissingX = hero;
  // Breaking a slot inside the array shows that the nested records are read as strictly as the
  // template itself.
  slotMissingX["slots"][1].erase("x");
  Json slotStringWidth = hero;
  slotStringWidth["slots"][0]["width"] = "1";
  // The id must be the raw text: heroLeft is the enumerator's name and Hero-Left has the wrong
  // case. A count of 1.5 is refused, not truncated.
  const Json bad[] = {without("id"),          without("nameKey"),   without("requiredAssetCount"),
                      without("slots"),       with("id", "Hero-Left"), with("id", "heroLeft"),
                      with("id", nullptr),    with("slots", Json::object()), with("requiredAssetCount", 1.5),
                      slotMissingX,           slotStringWidth,      Json::array(),
                      Json("single")};
  for (const Json& j : bad) EXPECT_THROW(TemplateDefinition::fromJson(j), tj::DecodeError) << j.dump();
}

TEST(SlotDirection, RawValues) {
  EXPECT_EQ(fromRawValue<SlotDirection>("left"), SlotDirection::left);
  EXPECT_FALSE(fromRawValue<SlotDirection>("Left"));
  const auto cases = allCases<SlotDirection>();
  // Fixes the order of the cases as well as their number, so a new or moved direction fails here.
  EXPECT_EQ(std::vector<SlotDirection>(cases.begin(), cases.end()),
            (std::vector<SlotDirection>{SlotDirection::up, SlotDirection::down, SlotDirection::left,
                                        SlotDirection::right}));
}
