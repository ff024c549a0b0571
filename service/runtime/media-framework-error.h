// MediaFrameworkError: the failure type of the media framework (platform/av and the
// layers that decode, compose and encode movies on top of it).
//
// The request boundary maps every MediaFrameworkError to RENDER_FAILED. platform/av
// throws its own tessel::av::MediaError; the service turns it into this type where a
// media call enters the service (withMediaFramework in service/generation/media-framework.h,
// and the probe and preview code that catch it themselves). `code` keeps the library's
// numeric error (an AVERROR value, say) for the diagnostic line, `what()` describes the
// failure in English for logs.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrel {

class MediaFrameworkError : public std::runtime_error {
 public:
  explicit MediaFrameworkError(const std::string& what, int code = 0)
      : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace kestrel
