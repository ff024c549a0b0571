/*
 * Decides whether a project can be rendered and computes how a source's length divides over the
 * output. The checks in validate go from whole-document values down to single assets and leave by
 * exception at the first failure, so later steps may rely on earlier ones. The two duration
 * functions work on plain numbers and do not depend on validate; padding is what content leaves
 * over.
 */
#include "core/model/project-validation.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/model/checked-math.h"
#include "core/model/core-error.h"
#include "core/model/project-document.h"
#include "core/model/templates.h"

namespace tessel::core::ProjectValidation {

namespace {

[[noreturn]] void refuse(const char* text) { throw TesselCoreError::invalidProject(text); }

// Gives the first match in list order, or null. The pointer refers into document.assets and holds
// as long as that list is not changed.
const SourceAsset* findAsset(const ProjectDocument& document, const Uuid& id) {
  for (const SourceAsset& asset : document.assets) {
    if (asset.id() == id) return &asset;
  }
  return nullptr;
}

void checkAsset(const SourceAsset& asset) {
  // A kind without a case here would pass unchecked, so a new kind needs its own branch.
  switch (asset.kind) {
    case SourceAssetKind::video:
      if (asset.durationMs < minimumSourceDurationMs) throw TesselCoreError::sourceTooShort();
      return;
    case SourceAssetKind::photo:
      if (asset.width < 1 || asset.height < 1) refuse(coreText::invalidPhotoSize);
      return;
    case SourceAssetKind::livePhoto:
      // The test for a present path must come before empty(), which reads through the optional.
      if (asset.durationMs < 1 || asset.width < 1 || asset.height < 1 || asset.motionWidth < 1 ||
          asset.motionHeight < 1 || !asset.pairedRelativePath || asset.pairedRelativePath->empty()) {
        throw TesselCoreError::invalidLivePhoto();
      }
      return;
  }
}

}  // namespace

// value_or computes its argument even when bounds are given, so the timeline's durationBounds runs
// on a still unchecked document in every call and has to cope with any content.
void validate(const ProjectDocument& document, std::optional<DurationRange> durationBounds) {
  // Without bounds only the timeline's upper end applies: its lower end follows the
  // sources, and a short source is reported by its own rule below.
  const DurationRange bounds = durationBounds.value_or(DurationRange{100, ProjectTimeline::durationBounds(document).upper});
  const std::int64_t duration = document.outputDurationMs;
  if (duration < bounds.lower || duration > bounds.upper || duration % 100 != 0) refuse(coreText::durationOutOfRange);

  if (document.schemaVersion != ProjectDocument::currentSchemaVersion) refuse(coreText::unsupportedSchema);

  const TemplateDefinition& definition = TemplateCatalog::definition(document.templateID);
  if (static_cast<std::int64_t>(document.placements.size()) != definition.requiredAssetCount) {
    refuse(coreText::assetCountMismatch);
  }

  // The set holds views into the placements' slot ids, not copies; top and top leave one entry
  // against two placements.
  std::set<std::string_view> slots;
  for (const Placement& placement : document.placements) slots.insert(placement.slotID);
  if (slots.size() != document.placements.size()) refuse(coreText::duplicateSlot);

  for (const Placement& placement : document.placements) {
    const SourceAsset* asset = findAsset(document, placement.sourceAssetID);
    // refuse does not return, so asset is non-null once this line is passed.
    if (!asset || !definition.slot(placement.slotID)) refuse(coreText::invalidPlacementReference);
    checkAsset(*asset);
  }
}

std::int64_t contentDurationMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs, std::int64_t outputDurationMs) {
  const std::int64_t start = std::max(startTimeMs, std::int64_t{0});
  // The cap is applied last, so a negative output length comes back as it is: source 5000, start
  // 0, output -100 gives -100.
  return std::min(std::max(checked::sub(sourceDurationMs, start), std::int64_t{0}), outputDurationMs);
}

std::int64_t paddingDurationMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs, std::int64_t outputDurationMs) {
  const std::int64_t content = contentDurationMs(sourceDurationMs, startTimeMs, outputDurationMs);
  return std::max(checked::sub(outputDurationMs, content), std::int64_t{0});
}

}  // namespace tessel::core::ProjectValidation
