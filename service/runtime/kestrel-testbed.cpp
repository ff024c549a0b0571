// kestrel_testbed: the service with every real action plus one test action, `testJob`,
// a long job shaped like a render, so tests can cancel a job that is really running,
// interleave it with other requests and end the input under it.
//
// testJob {jobId, marker}: begins a job under jobId and answers TASK_CANCELLED at once
// when a cancel came first; otherwise creates the file `marker`, reports "rendering" 0, and
// waits until the job is cancelled or the service shuts down; then removes the marker,
// finishes the job and ends with TASK_CANCELLED.
//
// The updater's test settings come from the environment here only (never in the product):
// TESSEL_TEST_UPDATE_CONNECT_TO (host:port every connection goes to), TESSEL_TEST_UPDATE_CA
// (the one trusted authority), TESSEL_TEST_UPDATE_PUBLIC_KEY, TESSEL_TEST_UPDATE_KEY_ID and
// TESSEL_TEST_UPDATE_STALL_SECONDS (the stall limit of both transfers; 1 when not set).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <thread>

#include "platform/process/cancellation.h"
#include "service/runtime/action-table.h"
#include "service/runtime/kestrel-main.h"
#include "service/update/update-config.h"

namespace {

using namespace kestrel;

struct TestJobEnvelope {
  std::string jobId;
  std::string marker;
  static TestJobEnvelope fromJson(const JSONValue& v) {
    tessel::json::expectObject(v, "payload");
    return {tessel::json::required<std::string>(v, "jobId"), tessel::json::required<std::string>(v, "marker")};
  }
};

NullResult testJob(const TestJobEnvelope& envelope, RequestContext& context) {
  const auto job = context.beginJob(envelope.jobId);
  if (job.isCancelled()) throw ServiceError::taskCancelled();
  int fd = ::open(envelope.marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  context.progress("rendering", 0);
  tessel::waitForStop(job.token());
  std::error_code ec;
  std::filesystem::remove(envelope.marker, ec);
  throw ServiceError::taskCancelled();
}

}  // namespace

static void applyUpdateTestSettings() {
  const char* connectTo = std::getenv("TESSEL_TEST_UPDATE_CONNECT_TO");
  if (!connectTo) return;
  kestrel::update::UpdateConfiguration config;
  config.connectTo = connectTo;
  auto text = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  config.extraCaFile = text("TESSEL_TEST_UPDATE_CA");
  config.publicKeyHex = text("TESSEL_TEST_UPDATE_PUBLIC_KEY");
  config.keyId = text("TESSEL_TEST_UPDATE_KEY_ID");
  const char* stall = std::getenv("TESSEL_TEST_UPDATE_STALL_SECONDS");
  config.metadataStallSeconds = config.downloadStallSeconds = stall ? std::max(1L, std::atol(stall)) : 1;
  kestrel::update::setUpdateConfigurationForTesting(config);
}

int main(int argc, char** argv) {
  applyUpdateTestSettings();
  ActionTable actions;
  bindActions(actions);
  actions.bind("testJob", &testJob);
  return KestrelMain::main(argc, argv, actions, runPhotoWorkerIfRequested);
}
