/*
 * Turns a project document into JSON and back, and fixes up its cover times on the way in. Text
 * goes through fromJsonText to fromJson, which decodes the fields one by one and hands them to the
 * constructor, so a decoded document gets the same normalisation as one built in code. The way out
 * is toJson, then toJsonText. Nothing here judges whether the values make sense; a document that
 * decodes can still be refused by validation.
 */
#include "core/model/project-document.h"

#include "core/model/timeline.h"

namespace tessel::core {

namespace {

// Every document the library makes is of the current schema; older versions are lifted
// to it, newer ones kept so that validation can refuse them.
std::int64_t liftedSchemaVersion(std::int64_t version) {
  // A stored 0 or 1 becomes 2, while 3 stays 3.
  return version <= ProjectDocument::currentSchemaVersion ? ProjectDocument::currentSchemaVersion : version;
}

}  // namespace

ProjectDocument::ProjectDocument(Uuid id, std::string name, TemplateID templateID, CanvasSettings canvas,
                                 std::vector<SourceAsset> assets, std::vector<Placement> placements,
                                 Timestamp updatedAt, std::int64_t outputDurationMs,
                                 WallpaperMotionCurve motionCurve)
    : schemaVersion(currentSchemaVersion),
      name(std::move(name)),
      templateID(templateID),
      canvas(std::move(canvas)),
      assets(std::move(assets)),
      placements(std::move(placements)),
      updatedAt(updatedAt),
      outputDurationMs(outputDurationMs),
      motionCurve(motionCurve),
      id_(id) {
  // Runs in the body because the call takes the whole document, so id_ and the lists must hold
  // their values first.
  ProjectTimeline::normalizeCovers(*this);
}

ProjectDocument ProjectDocument::fromJson(const Json& value) {
  using namespace coding;
  namespace j = tessel::json;
  j::expectObject(value, "project");
  Uuid id = requiredUuid(value, "id");
  auto schemaVersion = j::lenient<std::int64_t>(value, "schemaVersion", currentSchemaVersion);
  auto name = j::lenient<std::string>(value, "name", std::string(defaultName));
  auto templateID = lenientEnum(value, "templateID", TemplateID::single);
  const Json* canvasJson = present(value, "canvas");
  auto canvas = canvasJson ? CanvasSettings::fromJson(*canvasJson) : CanvasSettings::defaultSettings();
  auto assets = lenientArray(value, "assets", [](const Json& e) { return SourceAsset::fromJson(e); });
  auto placements = lenientArray(value, "placements", [](const Json& e) { return Placement::fromJson(e); });
  const Json* updatedJson = present(value, "updatedAt");
  // Without a stored time the clock is read, so decoding the same text twice can give documents
  // that compare unequal.
  Timestamp updatedAt = updatedJson ? timestampFrom(*updatedJson, "updatedAt") : std::chrono::system_clock::now();
  auto outputDurationMs = j::lenient<std::int64_t>(value, "outputDurationMs", defaultOutputDurationMs);
  auto motionCurve = lenientEnum(value, "motionCurve", WallpaperMotionCurve::uniform);

  ProjectDocument document(id, std::move(name), templateID, std::move(canvas), std::move(assets),
                           std::move(placements), updatedAt, outputDurationMs, motionCurve);
  // The constructor stamps the current version, so the decoded one must be put back afterwards;
  // without this line a version 3 document would pass for version 2.
  document.schemaVersion = liftedSchemaVersion(schemaVersion);
  return document;
}

OrderedJson ProjectDocument::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id_.text();
  out["schemaVersion"] = schemaVersion;
  out["name"] = name;
  out["templateID"] = rawValue(templateID);
  out["canvas"] = canvas.toJson();
  OrderedJson assetList = OrderedJson::array();
  // List order is kept, which matters on reading back: validation uses the first asset with a
  // given id, and the first broken placement decides the error.
  for (const SourceAsset& asset : assets) assetList.push_back(asset.toJson());
  out["assets"] = std::move(assetList);
  OrderedJson placementList = OrderedJson::array();
  for (const Placement& placement : placements) placementList.push_back(placement.toJson());
  out["placements"] = std::move(placementList);
  out["updatedAt"] = coding::timestampText(updatedAt);
  out["outputDurationMs"] = outputDurationMs;
  out["motionCurve"] = rawValue(motionCurve);
  return out;
}

ProjectDocument ProjectDocument::fromJsonText(std::string_view text) {
  return fromJson(tessel::json::parse(text));
}

std::string ProjectDocument::toJsonText() const { return tessel::json::write(toJson()); }

}  // namespace tessel::core
