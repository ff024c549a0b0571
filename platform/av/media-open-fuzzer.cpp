// Opens arbitrary bytes as a movie and, when that works, decodes a few pictures and a little
// sound: the demuxer, decoders and our conversions must fail cleanly, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/av/asset.h"
#include "platform/av/audio-reader.h"
#include "platform/av/frame-reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::av;
  try {
    const Asset asset = Asset::openBytes(std::vector<uint8_t>(data, data + size), "fuzz.mov");
    (void)asset.creationTime();
    if (const Track* video = asset.firstTrack(MediaType::video)) {
      try {
        FrameReader reader(asset, *video, {}, {.applyPreferredTransform = true, .outputWidth = 32, .outputHeight = 32});
        VideoFrame frame;
        for (int i = 0; i < 3 && reader.read(frame); ++i) {
        }
      } catch (const MediaError&) {
      }
    }
    if (const Track* audio = asset.firstTrack(MediaType::audio)) {
      try {
        AudioReader reader(asset, *audio);
        AudioBuffer buffer;
        for (int i = 0; i < 3 && reader.read(buffer); ++i) {
        }
      } catch (const MediaError&) {
      }
    }
  } catch (const MediaError&) {
  }
  return 0;
}
