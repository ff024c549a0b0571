/*
 * Checks slot rectangles by comparing TemplateLayout::rect with pixel values worked out by hand,
 * first for slots at plain fractions of the canvas, then for thirds, where rounding could leave a
 * gap at the border. The last test feeds it id pairs it must refuse and compares the whole error.
 */
#include "service/generation/template-layout.h"

#include <gtest/gtest.h>

#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

struct Case {
  const char* templateId;
  const char* slotId;
  double w, h;
  tessel::av::Rect expected;
};

TEST(TemplateLayout, SlotsInCanvasPixels) {
  // Weighted-3 splits 1920 into 960, 576 and 384, so its small slot starts at 960 + 576 = 1536.
  const Case cases[] = {
      {"single", "full", 1080, 1920, {0, 0, 1080, 1920}},
      {"stack-2", "top", 1080, 1920, {0, 0, 1080, 960}},
      {"stack-2", "bottom", 1080, 1920, {0, 960, 1080, 960}},
      {"side-2", "right", 1920, 1080, {960, 0, 960, 1080}},
      {"stack-3", "middle", 1080, 1920, {0, 640, 1080, 640}},
      {"stack-3", "bottom", 1080, 1920, {0, 1280, 1080, 640}},
      {"weighted-3", "large", 1080, 1920, {0, 0, 1080, 960}},
      {"weighted-3", "medium", 1080, 1920, {0, 960, 1080, 576}},
      {"weighted-3", "small", 1080, 1920, {0, 1536, 1080, 384}},
      {"hero-top", "bottom-right", 1080, 1440, {540, 960, 540, 480}},
  };
  for (const Case& c : cases) {
    tessel::av::Rect r = TemplateLayout::rect(c.slotId, c.templateId, c.w, c.h);
    SCOPED_TRACE(std::string(c.templateId) + "/" + c.slotId);
    EXPECT_DOUBLE_EQ(r.x, c.expected.x);
    EXPECT_DOUBLE_EQ(r.y, c.expected.y);
    EXPECT_DOUBLE_EQ(r.width, c.expected.width);
    EXPECT_DOUBLE_EQ(r.height, c.expected.height);
  }
}

TEST(TemplateLayout, SlotsOnACanvasBorderReachItExactly) {
  tessel::av::Rect center = TemplateLayout::rect("center", "side-3", 1000, 1000);
  EXPECT_DOUBLE_EQ(center.x, 1000.0 / 3.0);
  EXPECT_DOUBLE_EQ(center.width, 1000.0 / 3.0);
  tessel::av::Rect right = TemplateLayout::rect("right", "side-3", 1000, 1000);
  EXPECT_DOUBLE_EQ(right.x, 1000 * (2.0 / 3.0));
  // EXPECT_EQ, since EXPECT_DOUBLE_EQ would let a few units of rounding pass; rect takes the width
  // as canvas minus x here.
  EXPECT_EQ(right.maxX(), 1000.0);  // exactly, not 999.9999…
  tessel::av::Rect rightBottom = TemplateLayout::rect("right-bottom", "hero-left", 999, 777);
  EXPECT_EQ(rightBottom.maxX(), 999.0);
  EXPECT_EQ(rightBottom.maxY(), 777.0);
}

TEST(TemplateLayout, UnknownTemplatesAndSlotsAreRefused) {
  // Grid-4 needs more clips than a render takes; "Top" and "Single" differ from real ids only in
  // case.
  const std::pair<const char*, const char*> refused[] = {
      {"single", "top"}, {"grid-4", "top-left"}, {"stack-2", "Top"}, {"Single", "full"},
      {"hero-left", "hero-top"}, {"", ""},
  };
  for (auto [templateId, slotId] : refused) {
    try {
      TemplateLayout::rect(slotId, templateId, 1080, 1920);
      // Reached only when rect returns, so a missing throw cannot pass unnoticed.
      ADD_FAILURE() << templateId << "/" << slotId << " was accepted";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e, ServiceError("INVALID_PROJECT", "模板与素材位置不匹配", "请重新选择模板"));
    }
  }
}

}  // namespace
}  // namespace kestrel
