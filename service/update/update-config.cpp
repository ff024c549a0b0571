/*
 * Holds the process-wide updater settings behind a mutex and derives the archive name and download
 * URL from them. Readers get a copy, so a later replacement does not change settings already in
 * use.
 */
#include "service/update/update-config.h"

#include <sys/utsname.h>

#include <mutex>

namespace kestrel::update {
namespace {

std::mutex& configMutex() {
  static std::mutex m;
  return m;
}

UpdateConfiguration& current() {
  // Runs once, on first use; the other fields keep the defaults of the struct.
  static UpdateConfiguration c = [] {
    UpdateConfiguration built;
    built.publicKeyHex = TESSEL_UPDATE_PUBLIC_KEY;
    built.keyId = TESSEL_UPDATE_KEY_ID;
    return built;
  }();
  return c;
}

}  // namespace

UpdateConfiguration updateConfiguration() {
  std::lock_guard lock(configMutex());
  return current();
}

void setUpdateConfigurationForTesting(const UpdateConfiguration& configuration) {
  std::lock_guard lock(configMutex());
  current() = configuration;
}

std::string releaseArchiveName() {
  utsname u{};
  uname(&u);
  // On an x86_64 machine this gives "Tessel-latest-linux-x86_64.tar.zst".
  return std::string("Tessel-latest-linux-") + u.machine + ".tar.zst";
}

std::string ownDownloadURL() { return "https://" + updateConfiguration().ownUpdateHost + "/" + releaseArchiveName(); }

}  // namespace kestrel::update
