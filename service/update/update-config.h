// The updater's fixed settings: where releases come from and which key signs them.
//
// Hosts and the repository owner are fixed here; the public key and its key id are build
// settings (TESSEL_UPDATE_PUBLIC_KEY, 64 hex digits of a raw Ed25519 key, and
// TESSEL_UPDATE_KEY_ID). With no key configured every signature check fails.
//
// The network overrides (send every connection to one local address, trust one extra
// certificate authority, a shorter stall limit) and a test key are set only by the test
// programs through setUpdateConfigurationForTesting(); the product never changes them.
#pragma once

#include <string>
#include <vector>

namespace kestrel::update {

struct UpdateConfiguration {
  std::string ownUpdateHost = "download.orvane.com";
  std::string releaseApiHost = "api.github.com";
  std::string releaseWebHost = "github.com";
  std::vector<std::string> releaseAssetHosts = {"objects.githubusercontent.com",
                                                "release-assets.githubusercontent.com"};
  std::string releaseRepositoryOwner = "orvane";
  std::string publicKeyHex;  // raw Ed25519 public key, 64 hex digits; empty: nothing verifies
  std::string keyId;         // what a genuine bundle's signature names as its signer

  // Test programs only.
  std::string connectTo;    // "127.0.0.1:PORT": every connection goes there
  std::string extraCaFile;  // PEM file of the only certificate authority trusted
  long metadataStallSeconds = 6;
  long downloadStallSeconds = 60;
};

// The settings in force (a copy; thread-safe).
UpdateConfiguration updateConfiguration();

// Test programs only: replaces the settings.
void setUpdateConfigurationForTesting(const UpdateConfiguration& configuration);

// The release archive's file name for this machine: "Tessel-latest-linux-<uname -m>.tar.zst".
std::string releaseArchiveName();

// "https://<ownUpdateHost>/<releaseArchiveName()>".
std::string ownDownloadURL();

// The bundle identifier every genuine bundle carries.
inline constexpr const char* kBundleIdentifier = "com.orvane.tessel";

}  // namespace kestrel::update
