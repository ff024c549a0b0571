/*
 * Joins operation, context and code into the what() text, as in "open (a.mov): error -2", leaving
 * out an empty context or a zero code.
 */
#include "platform/av/media-error.h"

#include <utility>

namespace tessel::av {

namespace {

std::string describe(const std::string& operation, const std::string& context, int code) {
  std::string text = operation;
  if (!context.empty()) text += " (" + context + ")";
  if (code != 0) text += ": error " + std::to_string(code);
  return text;
}

}  // namespace

// The base is initialised before the members, so describe() reads both strings before they are
// moved from.
MediaError::MediaError(Kind kind, std::string operation, std::string context, int code)
    : std::runtime_error(describe(operation, context, code)),
      kind_(kind),
      operation_(std::move(operation)),
      context_(std::move(context)),
      code_(code) {}

}  // namespace tessel::av
