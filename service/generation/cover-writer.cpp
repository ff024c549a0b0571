// The cover photo of a generated Live Photo: every clip's cover moment in its template slot,
// cropped and zoomed like the movie, on an opaque black canvas.
#include <algorithm>
#include <cmath>
#include <future>
#include <stop_token>
#include <vector>

#include "platform/av/asset.h"
#include "platform/av/frame-extractor.h"
#include "service/generation/cover-image.h"
#include "service/generation/cover-stills.h"
#include "service/generation/generation-texts.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/generation/shared-core-bridge.h"
#include "service/generation/template-layout.h"
#include "service/runtime/service-error.h"

namespace av = tessel::av;
namespace texts = kestrel::generation::texts;

namespace kestrel::LivePhotoPipeline {
namespace {

double unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

Bitmap toBitmap(av::VideoFrame frame) {
  Bitmap b;
  b.width = frame.width;
  b.height = frame.height;
  b.format = tessel::image::PixelFormat::bgra;
  if (frame.stride == frame.width * 4) {
    b.pixels = std::move(frame.pixels);
  } else {
    b.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    for (int y = 0; y < frame.height; ++y) {
      std::copy_n(frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride, frame.width * 4,
                  b.pixels.data() + static_cast<std::size_t>(y) * frame.width * 4);
    }
  }
  return b;
}

// The clip's movie frame on display at `ms`, upright.
Bitmap movieFrame(const std::string& path, int64_t ms, const std::function<void()>& checkpoint) {
  const av::Asset asset = av::Asset::open(path);
  av::FrameReaderOptions options;
  options.applyPreferredTransform = true;
  av::FrameExtractor extractor(asset, options);
  if (checkpoint) extractor.setCheckpoint(checkpoint);
  // A clip's sound can outlast its picture, and the clip's length is the longer one: past
  // the picture's end the movie holds its last frame, and so does the cover.
  av::MediaTime at = av::MediaTime::milliseconds(ms);
  if (const av::Track* video = asset.firstTrack(av::MediaType::video)) {
    const av::MediaTime end = video->timeRange.end();
    if (end.isValid() && at >= end && end > video->timeRange.start) at = end - av::MediaTime::milliseconds(1);
  }
  return toBitmap(extractor.frameAt(at));
}

}  // namespace

tessel::av::Rect coverCropWindow(int iw, int ih, const tessel::av::Rect& slot, const RenderProject::Crop& crop) {
  const double a = slot.height >= 1 ? slot.width / slot.height : slot.width;
  const double r = static_cast<double>(iw) / std::max(ih, 1);
  double cw, ch;
  if (r > a) {
    cw = a * ih;
    ch = ih;
  } else {
    cw = iw;
    ch = iw / a;
  }
  const double z = SharedCoreBridge::cropZoom(crop);
  cw = std::min(cw / z, static_cast<double>(iw));
  ch = std::min(ch / z, static_cast<double>(ih));
  const double x = unit(crop.normalizedCenterX) * (iw - cw);
  const double y = unit(crop.normalizedCenterY) * (ih - ch);
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = static_cast<int>(std::ceil(x + cw)), y1 = static_cast<int>(std::ceil(y + ch));
  const int left = std::clamp(x0, 0, iw), top = std::clamp(y0, 0, ih);
  return {static_cast<double>(left), static_cast<double>(top), static_cast<double>(std::clamp(x1, 0, iw) - left),
          static_cast<double>(std::clamp(y1, 0, ih) - top)};
}

namespace {

// Draws the window of `image` scaled to fill `slot` on the canvas. Each canvas pixel averages
// a small grid of bilinear samples, so large pictures shrink without aliasing. A stop leaves
// the rows undrawn: the caller checks it before the canvas is used.
void draw(Bitmap& canvas, const Bitmap& image, const tessel::av::Rect& w, const tessel::av::Rect& slot,
          const std::stop_token& stop) {
  if (w.width <= 0 || w.height <= 0 || slot.width <= 0 || slot.height <= 0) {
    throw ServiceError("LIVE_METADATA_FAILED", texts::kCoverCropFailed, texts::kRetryRecovery);
  }
  const int x0 = std::clamp(static_cast<int>(std::lround(slot.x)), 0, canvas.width);
  const int x1 = std::clamp(static_cast<int>(std::lround(slot.maxX())), 0, canvas.width);
  const int y0 = std::clamp(static_cast<int>(std::lround(slot.y)), 0, canvas.height);
  const int y1 = std::clamp(static_cast<int>(std::lround(slot.maxY())), 0, canvas.height);
  const double sx = w.width / slot.width, sy = w.height / slot.height;
  const int nx = std::clamp(static_cast<int>(std::ceil(sx)), 1, 8), ny = std::clamp(static_cast<int>(std::ceil(sy)), 1, 8);
  // Where each of a pixel's samples falls depends on its column alone across and on its row
  // alone down: worked out once per column and row, not for every pixel of the slot.
  struct Tap {
    int lo, hi;  // the neighbouring picture columns (rows) blended
    double t;    // the weight of `hi`
  };
  const auto taps = [](int from, int to, int n, double slotOrigin, double scale, double windowOrigin, int size) {
    std::vector<Tap> out;
    out.reserve(static_cast<std::size_t>(std::max(to - from, 0)) * n);
    for (int p = from; p < to; ++p) {
      for (int i = 0; i < n; ++i) {
        const double f = std::clamp((p + (i + 0.5) / n - slotOrigin) * scale + windowOrigin - 0.5, 0.0, size - 1.0);
        const int lo = static_cast<int>(f);
        out.push_back({lo, std::min(lo + 1, size - 1), f - lo});
      }
    }
    return out;
  };
  const std::vector<Tap> across = taps(x0, x1, nx, slot.x, sx, w.x, image.width);
  const std::vector<Tap> down = taps(y0, y1, ny, slot.y, sy, w.y, image.height);
  const auto drawRows = [&](int from, int to) {
    // On one or two processors the cover is drawn while the movie's encoder finishes: a
    // cancel then must not wait for a large chosen photo to be drawn whole.
    for (int y = from; y < to && !stop.stop_requested(); ++y) {
      const Tap* rows = &down[static_cast<std::size_t>(y - y0) * ny];
      for (int x = x0; x < x1; ++x) {
        const Tap* columns = &across[static_cast<std::size_t>(x - x0) * nx];
        double acc[3] = {0, 0, 0};
        for (int j = 0; j < ny; ++j) {
          const Tap& r = rows[j];
          const uint8_t* top = &image.pixels[static_cast<std::size_t>(r.lo) * image.width * 4];
          const uint8_t* bottom = &image.pixels[static_cast<std::size_t>(r.hi) * image.width * 4];
          for (int i = 0; i < nx; ++i) {
            const Tap& c = columns[i];
            const uint8_t* p00 = top + static_cast<std::size_t>(c.lo) * 4;
            const uint8_t* p10 = top + static_cast<std::size_t>(c.hi) * 4;
            const uint8_t* p01 = bottom + static_cast<std::size_t>(c.lo) * 4;
            const uint8_t* p11 = bottom + static_cast<std::size_t>(c.hi) * 4;
            for (int k = 0; k < 3; ++k) {
              acc[k] += (p00[k] * (1 - c.t) + p10[k] * c.t) * (1 - r.t) + (p01[k] * (1 - c.t) + p11[k] * c.t) * r.t;
            }
          }
        }
        uint8_t* out = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
        for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::clamp(std::lround(acc[k] / (nx * ny)), 0L, 255L));
        out[3] = 255;
      }
    }
  };
  // Two halves at once: on two processors the cover is made while the encoder finishes its
  // last frames, when a processor is often free.
  const int middle = y0 + (y1 - y0) / 2;
  std::future<void> lower = std::async(std::launch::async, drawRows, middle, y1);
  drawRows(y0, middle);
  lower.get();
}

}  // namespace

void writeCover(const RenderProject& project, const std::filesystem::path& photoURL,
                const std::string& contentIdentifier, std::stop_token stop, CoverStills* stills) {
  const std::function<void()> checkpoint = [&] { checkCancelled(stop); };
  Bitmap canvas;
  canvas.width = static_cast<int>(project.canvas.width);
  canvas.height = static_cast<int>(project.canvas.height);
  canvas.format = tessel::image::PixelFormat::bgra;
  try {
    canvas.pixels.assign(static_cast<std::size_t>(canvas.width) * canvas.height * 4, 0);
  } catch (const std::bad_alloc&) {
    throw ServiceError("LIVE_METADATA_FAILED", texts::kCoverCanvasFailed, texts::kRetryRecovery);
  }
  for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;

  for (std::size_t i = 0; i < project.clips.size(); ++i) {
    const RenderProject::Clip& clip = project.clips[i];
    checkpoint();
    Bitmap image;
    if (auto cover = clip.effectiveCoverPhotoPath()) {
      image = loadCoverImage(*cover);
    } else if (auto held = stills ? stills->take(i, stop) : std::nullopt) {
      image = toBitmap(held->upright());
    } else {
      checkpoint();  // the render's picture may not have come because of a stop
      image = movieFrame(clip.sourcePath, coverMoment(clip), checkpoint);
    }
    const tessel::av::Rect slot = TemplateLayout::rect(clip.targetSlotId, project.templateId,
                                                       static_cast<double>(canvas.width), static_cast<double>(canvas.height));
    draw(canvas, image, coverCropWindow(image.width, image.height, slot, clip.crop), slot, stop);
  }
  checkpoint();
  writeCoverJpeg(canvas, photoURL, contentIdentifier);
}

}  // namespace kestrel::LivePhotoPipeline
