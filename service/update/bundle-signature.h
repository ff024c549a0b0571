// The signature of an application bundle: a manifest of every file and an Ed25519
// signature over it.
//
// A signed bundle carries Contents/CodeSignature/manifest (JSON: the signer's key id and,
// for every entry under the bundle, its relative path, kind, mode and SHA-256, links by
// their target) and Contents/CodeSignature/manifest.sig (the 64-byte signature over the
// manifest's bytes). Verifying checks the signature with the trusted public key, then that
// the bundle holds exactly what the manifest lists: a changed, added or removed file, a
// changed mode or a changed link fails. Used by `tessel-sign` and by the updater.
// Thread-safe; no shared state.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrel::update {

class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new Ed25519 key: writes the private key as PEM (mode 0600, the file must not exist)
// and returns the public key as 64 hex digits. Throws SignatureError.
std::string generateSigningKey(const std::filesystem::path& privateKeyFile);

// The public key (64 hex digits) of a PEM private key file. Throws SignatureError.
std::string publicKeyOf(const std::filesystem::path& privateKeyFile);

// Writes the manifest and its signature into `bundle`, replacing earlier ones.
// Throws SignatureError (a file that cannot be read, a special file, a name that is not
// UTF-8, a bad key).
void signBundle(const std::filesystem::path& bundle, const std::filesystem::path& privateKeyFile,
                const std::string& keyId);

struct SignatureCheck {
  bool verified = false;    // signature good and contents exactly as listed
  std::string signerKeyId;  // the key id the manifest names (when verified)
  std::string error;        // why not, when not verified
};

// Checks `bundle` against the public key (64 hex digits). Never throws.
SignatureCheck verifyBundle(const std::filesystem::path& bundle, const std::string& publicKeyHex);

}  // namespace kestrel::update
