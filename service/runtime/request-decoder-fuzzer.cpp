// Fuzzes the request path up to the handlers: input framing, the request decoder, the
// readable-id fallback, and every envelope read from the decoded payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/runtime/envelopes.h"
#include "service/runtime/line-reader.h"
#include "service/runtime/protocol.h"

namespace {

template <class T>
void tryRead(const kestrel::JSONValue& payload) {
  try {
    auto envelope = T::fromJson(payload);
    (void)tessel::json::write(envelope.toJson());
  } catch (const tessel::json::DecodeError&) {
  }
}

void decode(std::string_view line) {
  using namespace kestrel;
  try {
    ServiceRequest request = ServiceRequest::decodeLine(line);
    tryRead<PathEnvelope>(request.payload);
    tryRead<LivePhotoPathsEnvelope>(request.payload);
    tryRead<RenderEnvelope>(request.payload);
    tryRead<FolderExportEnvelope>(request.payload);
    tryRead<CancelEnvelope>(request.payload);
    tryRead<ResetEnvelope>(request.payload);
    tryRead<DiagnosticTextEnvelope>(request.payload);
    tryRead<UpdateMetadataEnvelope>(request.payload);
    tryRead<DownloadUpdateEnvelope>(request.payload);
    tryRead<InstallUpdateEnvelope>(request.payload);
    (void)tessel::json::write(ServiceResponse::makeResult(request.requestId, request.payload).toJson());
  } catch (const tessel::json::DecodeError&) {
    (void)ServiceRequest::readableRequestId(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrel::LineSplitter splitter(1 << 16);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sink = [](std::string line) { decode(line); };
  // Split the input in two feeds so sequences broken across reads are exercised too.
  std::size_t half = size / 2;
  splitter.feed(bytes.substr(0, half), sink);
  splitter.feed(bytes.substr(half), sink);
  splitter.finish(sink);
  return 0;
}
