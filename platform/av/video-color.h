// How a video track says its pictures are coded: colour primaries, transfer characteristics
// and matrix as the code points of ISO/IEC 23091-2 (H.273: 1 = BT.709, 9 = BT.2020,
// 12 = P3 D65, 16 = PQ, 18 = HLG; 2 = unspecified), the range and the bit depth.
//
// Read from the stream's headers through our own demuxer; nothing is decoded. Failures throw
// MediaError. Any thread.
#pragma once

#include "platform/av/asset.h"
#include "platform/colour/colour.h"

namespace tessel::av {

struct VideoColor {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool fullRange = false;
  int bitDepth = 8;

  // HLG or PQ.
  bool isHDR() const {
    return transfer == static_cast<int>(colour::Transfer::hlg) || transfer == static_cast<int>(colour::Transfer::pq);
  }
};

VideoColor videoColorOf(const Asset& asset, const Track& track);

}  // namespace tessel::av
