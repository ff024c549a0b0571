// Where the movie layer's failures enter the service: a MediaError from platform/av becomes
// the service's MediaFrameworkError, which the request boundary reports as RENDER_FAILED.
#pragma once

#include <utility>

#include "platform/av/media-error.h"
#include "service/runtime/media-framework-error.h"

namespace kestrel {

// Runs `work`, turning a tessel::av::MediaError it throws into a MediaFrameworkError that
// keeps the description and the library's code.
template <class Work>
decltype(auto) withMediaFramework(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const tessel::av::MediaError& e) {
    throw MediaFrameworkError(e.what(), e.code());
  }
}

}  // namespace kestrel
