// One stage of a render as its progress reaches the caller: the stage's name, where it
// starts in the whole run and the share of the whole it covers. Each road declares its
// stages once in a table of these; a step reports its own 0–1 and its stage places it.
#pragma once

#include <string_view>

namespace tessel::core {

struct RenderStage {
  std::string_view name;
  double start = 0;
  double share = 0;  // 0 for a stage reported once, at its start

  // The whole run's fraction when `done` (0–1) of this stage is behind us.
  constexpr double at(double done) const { return start + share * done; }
};

}  // namespace tessel::core
