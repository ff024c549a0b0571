/*
 * Builds an error's text once, when the error is made. The static factories choose the case and
 * payload, the private constructor stores both and has describe() turn them into the text, and the
 * accessors then only hand out what is stored.
 */
#include "core/model/core-error.h"

#include <utility>

namespace tessel::core {

namespace {

std::string describe(TesselCoreError::Case c, const std::string& payload) {
  switch (c) {
    case TesselCoreError::Case::invalidProject:
    case TesselCoreError::Case::renderFailed:
      return payload;
    case TesselCoreError::Case::invalidSlot:
      return coreText::slotMissingPrefix + payload;
    case TesselCoreError::Case::unsupportedFileType:
      return coreText::unsupportedFileType;
    case TesselCoreError::Case::sourceTooShort:
      return coreText::sourceTooShort;
    case TesselCoreError::Case::invalidLivePhoto:
      return coreText::invalidLivePhoto;
  }
  // Reached only when c holds a value that is no enumerator, as each enumerator returns above.
  return payload;
}

}  // namespace

// Members initialize in declaration order, so description_ must stay declared after case_ and
// payload_. describe() reads payload_, not the parameter, which has already been moved from.
TesselCoreError::TesselCoreError(Case c, std::string payload)
    : case_(c), payload_(std::move(payload)), description_(describe(case_, payload_)) {}

TesselCoreError TesselCoreError::invalidProject(std::string message) {
  return {Case::invalidProject, std::move(message)};
}
TesselCoreError TesselCoreError::invalidSlot(std::string slotId) { return {Case::invalidSlot, std::move(slotId)}; }
TesselCoreError TesselCoreError::renderFailed(std::string message) {
  return {Case::renderFailed, std::move(message)};
}
TesselCoreError TesselCoreError::unsupportedFileType() { return {Case::unsupportedFileType, {}}; }
TesselCoreError TesselCoreError::sourceTooShort() { return {Case::sourceTooShort, {}}; }
TesselCoreError TesselCoreError::invalidLivePhoto() { return {Case::invalidLivePhoto, {}}; }

}  // namespace tessel::core
