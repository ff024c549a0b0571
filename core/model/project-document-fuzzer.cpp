// Feeds arbitrary text to the project document and render request readers: every input must
// either decode or fail with a DecodeError, and whatever decodes must write and read back
// to the same value. Run under the sanitizers, any overflow in the rules they apply shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/model/project-document.h"
#include "core/model/render-request.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = tessel::json::parse(text);
  } catch (const tessel::json::DecodeError&) {
    return 0;
  }
  try {
    ProjectDocument document = ProjectDocument::fromJson(value);
    // Decoded placements keep their numbers unbounded; the queries must cope with any of them.
    for (const Placement& placement : document.placements) {
      (void)placement.isTransposed();
      for (const SourceAsset& asset : document.assets) (void)placement.usesOriginalPhoto(asset);
    }
    ProjectDocument again = ProjectDocument::fromJsonText(document.toJsonText());
    if (!(again == document)) std::abort();
  } catch (const tessel::json::DecodeError&) {
  }
  try {
    RenderRequest request = RenderRequest::fromJson(value);
    RenderRequest again = RenderRequest::fromJson(tessel::json::parse(tessel::json::write(request.toJson())));
    if (!(again == request)) std::abort();
  } catch (const tessel::json::DecodeError&) {
  }
  return 0;
}
