// tessel-sign as a release maker uses it: make a key, sign a bundle, verify it; a changed
// file, a foreign key or another key id fail.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "service/update/update-test-support.h"

namespace kestrel::update {
namespace {

using namespace testing;

struct ToolRun {
  int status;
  std::string out, err;
};

// Runs the tool to its end and captures both streams. A child that did not exit by itself gives
// -1, which matches none of the codes the tool returns.
ToolRun tesselSign(std::vector<std::string> arguments) {
  tessel::process::LaunchOptions options;
  options.executable = TESSEL_SIGN_TOOL;
  options.arguments = std::move(arguments);
  options.standardOutput = options.standardError = tessel::process::Stream::Pipe;
  auto child = tessel::process::ChildProcess::start(options);
  auto status = child.wait();
  return {status.exited ? status.code : -1, child.standardOutput(), child.standardError()};
}

TEST(TesselSign, KeygenSignVerify) {
  Sandbox sandbox;
  const fs::path key = sandbox.root() / "release.pem", other = sandbox.root() / "other.pem";
  ToolRun made = tesselSign({"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The key is 64 hex digits; cutting there drops the newline printed after it.
  const std::string publicKey = made.out.substr(0, 64);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(tesselSign({"keygen", key.string()}).status, 0) << "an existing key is never overwritten";
  // Matching the first output also shows that the refused keygen left the key file as it was.
  EXPECT_EQ(tesselSign({"public-key", key.string()}).out, made.out);
  const std::string otherKey = tesselSign({"keygen", other.string()}).out.substr(0, 64);

  const fs::path bundle = makeBundle(sandbox.root());
  ASSERT_EQ(tesselSign({"sign", bundle.string(), key.string(), "K1"}).status, 0);
  EXPECT_EQ(tesselSign({"verify", bundle.string(), publicKey, "K1"}).status, 0);
  // Status 1 is a refusal by the check, whereas a malformed command line would give 2. Here the
  // key is right and only the id differs.
  EXPECT_EQ(tesselSign({"verify", bundle.string(), publicKey, "K2"}).status, 1);
  EXPECT_EQ(tesselSign({"verify", bundle.string(), otherKey, "K1"}).status, 1);
  // One added space is enough to change the file's content after signing, and the error has to
  // name the file by its path inside the bundle.
  std::ofstream(bundle / "Contents/Info.plist", std::ios::app) << " ";
  ToolRun tampered = tesselSign({"verify", bundle.string(), publicKey, "K1"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.err.find("file modified: Contents/Info.plist"), std::string::npos) << tampered.err;
  // Signing again takes the change in.
  ASSERT_EQ(tesselSign({"sign", bundle.string(), key.string(), "K1"}).status, 0);
  // The same public key still verifies, because signing again used the same private key.
  EXPECT_EQ(tesselSign({"verify", bundle.string(), publicKey, "K1"}).status, 0);
}

}  // namespace
}  // namespace kestrel::update
