// A picture of the high-dynamic-range road: 16-bit RGBA of the HLG signal with BT.2020
// primaries (the signal, not light), rows without padding.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel::core {

struct DeepCanvas {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> rgba;  // R, G, B, A per pixel
};

}  // namespace tessel::core
