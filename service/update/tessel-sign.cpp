// tessel-sign: makes release signing keys, signs a built Tessel.app and verifies one.
//
//   tessel-sign keygen PRIVATE_KEY_FILE          writes a new key (0600), prints its public key
//   tessel-sign public-key PRIVATE_KEY_FILE      prints the public key (64 hex digits)
//   tessel-sign sign BUNDLE PRIVATE_KEY_FILE KEY_ID
//   tessel-sign verify BUNDLE PUBLIC_KEY KEY_ID  exit 0 when signed by that key and key id
//
// Private keys stay outside the repository; the build takes only the public key and key id.
#include <cstdio>
#include <string>
#include <string_view>

#include "service/update/bundle-signature.h"

namespace {

int usage() {
  std::fputs(
      "usage: tessel-sign keygen PRIVATE_KEY_FILE\n"
      "       tessel-sign public-key PRIVATE_KEY_FILE\n"
      "       tessel-sign sign BUNDLE PRIVATE_KEY_FILE KEY_ID\n"
      "       tessel-sign verify BUNDLE PUBLIC_KEY KEY_ID\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel::update;
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  try {
    if (command == "keygen" && argc == 3) {
      std::printf("%s\n", generateSigningKey(argv[2]).c_str());
      return 0;
    }
    if (command == "public-key" && argc == 3) {
      std::printf("%s\n", publicKeyOf(argv[2]).c_str());
      return 0;
    }
    if (command == "sign" && argc == 5) {
      signBundle(argv[2], argv[3], argv[4]);
      return 0;
    }
    if (command == "verify" && argc == 5) {
      SignatureCheck check = verifyBundle(argv[2], argv[3]);
      if (!check.verified) {
        std::fprintf(stderr, "%s: %s\n", argv[2], check.error.c_str());
        return 1;
      }
      if (check.signerKeyId != argv[4]) {
        std::fprintf(stderr, "%s: signed with key id \"%s\", not \"%s\"\n", argv[2], check.signerKeyId.c_str(), argv[4]);
        return 1;
      }
      std::printf("%s: valid signature, key id %s\n", argv[2], argv[4]);
      return 0;
    }
  } catch (const SignatureError& e) {
    std::fprintf(stderr, "tessel-sign: %s\n", e.what());
    return 1;
  }
  return usage();
}
