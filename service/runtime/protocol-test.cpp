// Records and conversions of the protocol: strict reading, writing without nulls,
// numbers through doubles.
#include <gtest/gtest.h>

#include "service/runtime/envelopes.h"
#include "service/runtime/protocol.h"

namespace kestrel {
namespace {

using tessel::json::DecodeError;
using tessel::json::Json;

// Turns a read into a number the tables can compare: the DecodeError's code, or 0 when nothing is
// thrown. Any other exception passes through and fails the test.
int decodeCode(const std::function<void()>& read) {
  try {
    read();
  } catch (const DecodeError& e) {
    return e.code();
  }
  return 0;
}

// Two codes tell the failures apart: 4865 for a required key that is missing or null, 4864 for a
// value of the wrong type, including a number that is not whole or does not fit in 64 bits. A null
// inside an array counts as a wrong type, not as a missing key.
TEST(ProtocolTest, EnvelopeReadingFollowsTheStrictRules) {
  struct Case {
    const char* name;
    const char* payload;
    std::function<void(const JSONValue&)> read;
    int code;  // 0: reads
  };
  auto path = [](const JSONValue& v) { PathEnvelope::fromJson(v); };
  auto cancel = [](const JSONValue& v) { CancelEnvelope::fromJson(v); };
  auto download = [](const JSONValue& v) { DownloadUpdateEnvelope::fromJson(v); };
  auto paths = [](const JSONValue& v) { LivePhotoPathsEnvelope::fromJson(v); };
  const Case cases[] = {
      {"extra key ignored", R"({"path":"/a","other":1})", path, 0},
      {"empty object", R"({})", path, 4865},
      {"null path", R"({"path":null})", path, 4865},
      {"payload a string", R"("/a")", path, 4864},
      {"payload null", R"(null)", path, 4864},
      {"jobId a number", R"({"jobId":5})", cancel, 4864},
      {"empty paths", R"({"paths":[]})", paths, 0},
      {"a path not a string", R"({"paths":["/a",null]})", paths, 4864},
      {"whole size", R"({"dmgUrl":"u","expectedSize":3000.0})", download, 0},
      {"fractional size", R"({"dmgUrl":"u","expectedSize":3000.5})", download, 4864},
      {"size beyond int64", R"({"dmgUrl":"u","expectedSize":1e300})", download, 4864},
      {"flag as number", R"({"dmgUrl":"u","isCritical":1})", download, 4864},
  };
  for (const Case& c : cases) {
    // Goes through makeJSONValue as a request's payload does, so numbers arrive as doubles and an
    // integer field has to accept 3000.0 while refusing 3000.5.
    JSONValue payload = makeJSONValue(tessel::json::parse(c.payload));
    EXPECT_EQ(decodeCode([&] { c.read(payload); }), c.code) << c.name;
  }
}

// version is tried both missing and null; both read as unset, and writing the second one back
// drops the key instead of repeating the null.
TEST(ProtocolTest, OptionalEnvelopeFieldsMayBeAbsentOrNullAndAreNotWritten) {
  auto a = UpdateMetadataEnvelope::fromJson(tessel::json::parse(R"({"source":"github"})"));
  auto b = UpdateMetadataEnvelope::fromJson(tessel::json::parse(R"({"source":"github","version":null})"));
  EXPECT_FALSE(a.version);
  EXPECT_FALSE(b.version);
  EXPECT_EQ(tessel::json::write(b.toJson()), R"({"source":"github"})");
  auto install = InstallUpdateEnvelope::fromJson(tessel::json::parse(R"({"stagedAppPath":"/s"})"));
  EXPECT_FALSE(install.targetAppPath);
}

TEST(ProtocolTest, RequestNeedsAllThreeKeysButAcceptsANullPayload) {
  // A null payload is a value and reads; leaving the key out is the error, with 4865.
  EXPECT_EQ(ServiceRequest::decodeLine(R"({"requestId":"r","action":"ping","payload":null})").payload, nullptr);
  EXPECT_EQ(decodeCode([] { ServiceRequest::decodeLine(R"({"requestId":"r","action":"ping"})"); }), 4865);
  EXPECT_EQ(decodeCode([] { ServiceRequest::decodeLine(R"({"requestId":1,"action":"ping","payload":{}})"); }),
            4864);
  EXPECT_EQ(decodeCode([] { ServiceRequest::decodeLine(R"(["requestId"])"); }), 4864);
  // The id is recovered even though action is missing, which makes decodeLine() fail. A numeric id
  // or text that does not parse gives nothing rather than an exception.
  EXPECT_EQ(ServiceRequest::readableRequestId(R"({"requestId":"r7","payload":{}})"), "r7");
  EXPECT_EQ(ServiceRequest::readableRequestId(R"({"requestId":7})"), std::nullopt);
  EXPECT_EQ(ServiceRequest::readableRequestId("not json"), std::nullopt);
}

TEST(ProtocolTest, PayloadNumbersBecomeDoublesAndBooleansStayBooleans) {
  auto request = ServiceRequest::decodeLine(
      R"({"requestId":"r","action":"x","payload":{"a":0,"b":true,"c":9007199254740993}})");
  // Even a whole 0 must be held as a float, while true must not turn into 1.
  EXPECT_TRUE(request.payload["a"].is_number_float());
  EXPECT_TRUE(request.payload["b"].is_boolean());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
  // 2^53, so large integers in a payload lose precision.
  EXPECT_EQ(request.payload["c"].get<double>(), 9007199254740992.0);
}

TEST(ProtocolTest, ResponseLinesCarryOnlyTheirKindsKeys) {
  EXPECT_EQ(tessel::json::write(ServiceResponse::makeResult("r", nullptr).toJson()),
            R"({"payload":null,"requestId":"r","type":"result"})");
  EXPECT_EQ(tessel::json::write(ServiceResponse::makeProgress("r", "rendering", 1.0).toJson()),
            R"({"progress":1,"requestId":"r","stage":"rendering","type":"progress"})");
  EXPECT_EQ(tessel::json::write(ServiceResponse::makeError("r", ServiceError::unknownCommand()).toJson()),
            R"({"error":{"code":"UNKNOWN_COMMAND","message":"无法识别这个操作","recovery":"请重新启动 App"},)"
            R"("requestId":"r","type":"error"})");
}

TEST(ProtocolTest, EncodeValueRefusesNonFiniteNumbersWith4866) {
  VideoInfo info{"/a.mov", 3000, 1920, 1080, "avc1", std::nullopt};
  EXPECT_FALSE(encodeValue(info).contains("createdAtMs"));
  // NaN has no JSON form, so encoding has to fail rather than write something else in its place.
  info.createdAtMs = std::nan("");
  EXPECT_EQ(decodeCode([&] { encodeValue(info); }), 4866);
  // An empty optional on its own becomes null, unlike the unset createdAtMs field above, whose key
  // is dropped.
  EXPECT_EQ(encodeValue(std::optional<double>{}), nullptr);
  EXPECT_EQ(encodeValue(std::vector<std::string>{"/a/b.mov"}), Json::array({"/a/b.mov"}));
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// A valid project; each case below patches one value (JSON-pointer path) and says
// whether the payload still reads.
const char* kProject = R"({"project":{"id":"p1","templateId":"side-2",
  "canvas":{"width":1080,"height":1920,"fps":30,"durationMs":3000},
  "clips":[{"id":"c1","sourcePath":"/m/a.mov","sourceDurationMs":5000,"startTimeMs":0,
            "crop":{"normalizedCenterX":0.5,"normalizedCenterY":0.5,"scale":1},
            "targetSlotId":"left","audioEnabled":true,"coverTimeMs":100}],
  "coverTimeMs":100},"directoryPath":"/out"})";

// A fault at any depth must surface as the code of the whole read: a livePhoto without
// motionHeight gives 4865 although livePhoto itself is optional. A 1 reads into a double field but
// is not accepted for a flag.
TEST(RenderProjectTest, ReadsStrictlyAtEveryDepth) {
  struct Case {
    const char* pointer;
    Json value;
    int code;  // 0: reads
  };
  const Json livePhoto = {{"photoPath", "/p.jpg"}, {"contentIdentifier", "X"}, {"width", 4},
                          {"height", 3},           {"motionWidth", 4},       {"motionHeight", 3}};
  Json liveMissingKey = livePhoto;
  liveMissingKey.erase("motionHeight");
  const Case cases[] = {
      {"/project/canvas/durationMs", 3000.0, 0},
      {"/project/canvas/durationMs", 3000.5, 4864},
      {"/project/clips/0/startTimeMs", 1.5, 4864},
      {"/project/clips/0/startTimeMs", "1", 4864},
      {"/project/clips/0/audioEnabled", 1, 4864},
      {"/project/clips/0/crop/normalizedCenterX", 1, 0},
      {"/project/clips/0/kind", nullptr, 0},
      {"/project/clips/0/livePhoto", nullptr, 0},
      {"/project/clips/0/coverPhotoPath", nullptr, 0},
      {"/project/clips/0/livePhoto", livePhoto, 0},
      {"/project/clips/0/livePhoto", liveMissingKey, 4865},
      {"/project/clips/0/crop/unknown", Json::object({{"deep", 1}}), 0},
      {"/project/coverTimeMs", nullptr, 4865},
      {"/project/clips", Json::array(), 0},
      {"/directoryPath", 7, 4864},
  };
  for (const Case& c : cases) {
    Json doc = tessel::json::parse(kProject);
    // Assigning through the pointer replaces a key the template has and creates one it lacks, such
    // as kind or crop/unknown. The template is parsed afresh for each case so patches do not add
    // up.
    doc[Json::json_pointer(c.pointer)] = c.value;
    JSONValue payload = makeJSONValue(doc);
    EXPECT_EQ(decodeCode([&] { FolderExportEnvelope::fromJson(payload); }), c.code) << c.pointer << " " << c.value;
  }
  Json noCover = tessel::json::parse(kProject);
  // The table can only set values, so the missing key is tried here. The clip's own coverTimeMs is
  // still there and must not stand in for the project's.
  noCover["project"].erase("coverTimeMs");
  EXPECT_EQ(decodeCode([&] { RenderEnvelope::fromJson(makeJSONValue(noCover)); }), 4865);
}

TEST(RenderProjectTest, LivePhotoRecordDecidesTheClipKindAndEmptyCoverPathIsAbsent) {
  Json doc = tessel::json::parse(kProject);
  // Contradicts the livePhoto record on purpose: isLivePhoto() must follow the record, not this
  // text.
  doc["project"]["clips"][0]["kind"] = "video";
  doc["project"]["clips"][0]["livePhoto"] = {{"photoPath", "/p.jpg"}, {"contentIdentifier", "X"}, {"width", 4},
                                             {"height", 3}, {"motionWidth", 4}, {"motionHeight", 3}};
  doc["project"]["clips"][0]["coverPhotoPath"] = "";
  auto project = RenderEnvelope::fromJson(makeJSONValue(doc)).project;
  EXPECT_TRUE(project.clips[0].isLivePhoto());
  EXPECT_FALSE(project.clips[0].effectiveCoverPhotoPath());
  // The empty cover path has to survive the round trip as an empty string; only
  // effectiveCoverPhotoPath() treats it as absent.
  EXPECT_EQ(RenderProject::fromJson(project.toJson()), project);
}

TEST(RenderProjectTest, IdMustBeOnePlainPathComponent) {
  // 128 and 129 letters straddle the length limit. The explicit length 3 keeps the NUL inside the
  // string; without it the text would end at "a" and pass.
  const std::pair<std::string, bool> cases[] = {
      {"0B6F5C1E-2A3B-4C5D-8E9F-A0B1C2D3E4F5", true},
      {"clip_1.v2", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../etc", false},
      {"a/b", false},
      {"/tmp", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"名字", false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(isPlainPathComponent(id), ok) << id;
  }
  try {
    checkRenderProjectId("../x");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e, ServiceError::invalidProjectParameters());
  }
}

TEST(MediaRecordsTest, SavedAtIsWholeSecondsUtc) {
  using namespace std::chrono;
  // The 999 ms must be cut off, not rounded: rounding would give 08:09:11.
  auto moment = sys_days{year{2026} / 1 / 31} + hours{8} + minutes{9} + seconds{10} + milliseconds{999};
  EXPECT_EQ(SavedAssetResult::timestamp(moment), "2026-01-31T08:09:10Z");
}

}  // namespace
}  // namespace kestrel
