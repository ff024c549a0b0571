/*
 * Signs an app bundle and checks later that its content still matches. Both directions use
 * describeBundle, which turns the tree into one JSON entry per path. signBundle stores those
 * entries as a manifest and signs its bytes with Ed25519; verifyBundle checks the signature over
 * the stored bytes first and then compares the signed entries with a fresh description of the
 * disk. A change to the form of an entry therefore makes bundles signed earlier fail the
 * comparison. Signing and key functions throw SignatureError, while verifyBundle reports what it
 * finds in the error of its result.
 */
#include "service/update/bundle-signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/files/files.h"
#include "platform/json/json.h"

namespace kestrel::update {
namespace fs = std::filesystem;
using tessel::json::Json;

namespace {

constexpr const char* kManifest = "Contents/CodeSignature/manifest";
constexpr const char* kSignature = "Contents/CodeSignature/manifest.sig";
// 16 << 20 is 16777216 bytes, the limit given when the manifest is read.
constexpr std::uintmax_t kMaxManifestBytes = 16 << 20;

// Lets unique_ptr release the OpenSSL object on every way out, including the many throws below.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// High half of the byte first, in lowercase: 0xAF gives 10 and 15, hence "af". File hashes are
// compared as text, so the letter case must stay the same.
std::string toHex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Accepts both letter cases: "4F" gives 4 * 16 + 15 = 79. An odd length or another character
// returns false, possibly with some bytes already in `out`. The length is not judged here, so
// verifyBundle checks for 32 bytes itself.
bool fromHex(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

Key readPrivateKey(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw SignatureError("cannot open the private key " + file.string());
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  // A PEM file may hold another kind of key, such as RSA, which parses well but does not fit the
  // 64-byte signature and 32-byte public key used here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw SignatureError("not an Ed25519 private key: " + file.string());
  }
  return key;
}

std::string rawPublicKeyHex(EVP_PKEY* key) {
  unsigned char raw[32];
  // Passes the buffer's capacity in and receives the length written. An Ed25519 public key has 32
  // bytes, so the result is 64 hex digits, the form verifyBundle expects.
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32) {
    throw SignatureError("cannot read the public key");
  }
  return toHex(raw, size);
}

std::string sha256OfFile(const fs::path& path) {
  // With O_NOFOLLOW the open fails if the entry has turned into a link since describeBundle looked
  // at it, so the hash cannot come from the file the link points to.
  const tessel::files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw SignatureError("cannot read " + path.string());
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads in pieces of 65536 bytes, so a large file is never held in memory whole.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) throw SignatureError("cannot read " + path.string());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return toHex(digest, size);
}

// The JSON writer itself is the test: whatever it throws on could not be put into the manifest
// either.
bool isValidUtf8(const std::string& s) {
  try {
    tessel::json::write(Json(s));
    return true;
  } catch (...) {
    return false;
  }
}

// Every entry under the bundle except the signature files themselves, by relative path.
std::map<std::string, Json> describeBundle(const fs::path& bundle) {
  std::map<std::string, Json> entries;
  std::error_code ec;
  // Without the option to follow directory links, a link to a folder is listed as a link and its
  // target is not walked.
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
  if (ec) throw SignatureError("cannot list " + bundle.string());
  for (; it != end; it.increment(ec)) {
    if (ec) throw SignatureError("cannot list " + bundle.string());
    const fs::path& path = it->path();
    // Relative paths keep the manifest independent of where the bundle lies: "/x/A.app/Contents/b"
    // under "/x/A.app" becomes "Contents/b".
    std::string relative = path.lexically_relative(bundle).string();
    // The manifest cannot hold its own hash, and the signature is made after it. Their folder is
    // not skipped and gets an entry like any other.
    if (relative == kManifest || relative == kSignature) continue;
    if (!isValidUtf8(relative)) throw SignatureError("a file name is not UTF-8: " + relative);
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target and the link branch
    // below would never be taken.
    if (::lstat(path.c_str(), &st) != 0) throw SignatureError("cannot read " + relative);
    // The mask keeps the permission bits and drops the file type: 0100755 becomes 0755, stored as
    // the decimal number 493.
    Json entry{{"path", relative}, {"mode", static_cast<int>(st.st_mode & 07777)}};
    if (S_ISREG(st.st_mode)) {
      entry["type"] = "file";
      entry["sha256"] = sha256OfFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      entry["type"] = "directory";
    } else if (S_ISLNK(st.st_mode)) {
      entry["type"] = "link";
      entry["mode"] = 0;  // a link's own mode means nothing on Linux
      // Only the text of the link is recorded, so a changed target path shows up as a
      // modification, while the content behind the link is not looked at.
      std::string target = fs::read_symlink(path, ec).string();
      if (ec || !isValidUtf8(target)) throw SignatureError("cannot read the link " + relative);
      entry["target"] = target;
    } else {
      // Sockets, pipes and devices end here, before any attempt to open them; opening a pipe for
      // reading could block until a writer appears.
      throw SignatureError("not a file, folder or link: " + relative);
    }
    entries.emplace(relative, std::move(entry));
  }
  return entries;
}

std::string manifestText(const std::string& keyId, const std::map<std::string, Json>& entries) {
  Json list = Json::array();
  // The map hands out its entries sorted by path, so the text does not depend on the order in
  // which the file system lists them.
  for (const auto& [path, entry] : entries) list.push_back(entry);
  return tessel::json::write(Json{{"format", 1}, {"keyId", keyId}, {"entries", list}}) + "\n";
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // A failed removal is not reported here, but O_EXCL then makes the open fail, so an existing
  // file is never written into.
  fs::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw SignatureError("cannot write " + path.string());
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close stands first so that it runs even after a failed write. A short write counts as a
  // failure as well.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw SignatureError("cannot write " + path.string());
}

}  // namespace

// Returns the public half in hex. O_EXCL refuses a path that already exists, so an earlier key is
// not overwritten, and mode 0600 gives access to the owner only.
std::string generateSigningKey(const fs::path& privateKeyFile) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                             EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw SignatureError("cannot make a key");
  }
  Key key(raw);
  int fd = ::open(privateKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SignatureError("cannot create " + privateKeyFile.string() + " (it must not exist)");
  std::FILE* f = ::fdopen(fd, "wb");
  bool ok = f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered bytes may reach the disk only in fclose, so its result counts too; it comes first in
  // the expression so the file is closed even when writing the key failed.
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) throw SignatureError("cannot write " + privateKeyFile.string());
  return rawPublicKeyHex(key.get());
}

std::string publicKeyOf(const fs::path& privateKeyFile) { return rawPublicKeyHex(readPrivateKey(privateKeyFile).get()); }

void signBundle(const fs::path& bundle, const fs::path& privateKeyFile, const std::string& keyId) {
  Key key = readPrivateKey(privateKeyFile);
  std::error_code ec;
  if (!fs::is_directory(bundle / "Contents", ec)) throw SignatureError("not a bundle: " + bundle.string());
  // Must come before describeBundle, because the folder is an entry itself. Made afterwards, it
  // would be missing from the manifest and verifyBundle would report it as added.
  fs::create_directories(bundle / "Contents/CodeSignature", ec);
  fs::remove(bundle / kManifest, ec);
  fs::remove(bundle / kSignature, ec);
  const std::string manifest = manifestText(keyId, describeBundle(bundle));
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named and the whole manifest is signed in one
  // call. `size` goes in as the capacity of 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1) {
    throw SignatureError("cannot sign");
  }
  writeFile(bundle / kManifest, manifest);
  writeFile(bundle / kSignature, std::string(reinterpret_cast<const char*>(signature), size));
}

SignatureCheck verifyBundle(const fs::path& bundle, const std::string& publicKeyHex) {
  SignatureCheck check;
  std::vector<unsigned char> rawKey;
  // 32 bytes means 64 hex digits. A key of any other length or with a wrong character gets the
  // same message as one that was not set.
  if (!fromHex(publicKeyHex, rawKey) || rawKey.size() != 32) {
    check.error = "no update signing key is configured";
    return check;
  }
  const auto manifestFile = tessel::files::readWholeFile(bundle / kManifest, kMaxManifestBytes);
  if (!manifestFile) {
    check.error = "code object is not signed at all: " + std::string(kManifest) + " missing";
    return check;
  }
  const auto signatureFile = tessel::files::readWholeFile(bundle / kSignature, 64);
  if (!signatureFile || signatureFile->size() != 64) {
    check.error = "code object is not signed at all: " + std::string(kSignature) + " missing";
    return check;
  }
  const std::string& manifest = *manifestFile;
  const std::string& signature = *signatureFile;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawKey.data(), rawKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The signature is checked over the bytes as stored, not over a manifest written anew, and
  // before they are parsed, so the parser below sees only content that the key has signed.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) != 1) {
    check.error = "invalid signature (manifest.sig does not match the manifest and the trusted key)";
    return check;
  }
  std::string keyId;
  std::map<std::string, Json> listed;
  try {
    Json parsed = tessel::json::parse(manifest);
    // Accepts only the format number that manifestText writes.
    if (tessel::json::required<int>(parsed, "format") != 1) throw SignatureError("format");
    keyId = tessel::json::required<std::string>(parsed, "keyId");
    for (const Json& entry : tessel::json::required<Json>(parsed, "entries")) {
      listed.emplace(tessel::json::required<std::string>(entry, "path"), entry);
    }
  } catch (const std::exception&) {
    check.error = "the signed manifest cannot be read";
    return check;
  }
  std::map<std::string, Json> actual;
  try {
    actual = describeBundle(bundle);
  } catch (const SignatureError& e) {
    check.error = e.what();
    return check;
  }
  for (const auto& [path, entry] : listed) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      check.error = "file missing: " + path;
      return check;
    }
    // Compares the whole entry, so a change of type, mode, hash or link target counts: a file
    // going from 0755 to 0644 has 420 where 493 was signed.
    if (found->second != entry) {
      check.error = "file modified: " + path;
      return check;
    }
  }
  // The first loop finds missing and changed entries but cannot see extra ones, so this pass looks
  // from the disk's side. The check stops at the first difference, in path order.
  for (const auto& [path, entry] : actual) {
    if (!listed.count(path)) {
      check.error = "file added: " + path;
      return check;
    }
  }
  check.verified = true;
  // Set only after every comparison has passed, so a failed check does not name a signer.
  check.signerKeyId = keyId;
  return check;
}

}  // namespace kestrel::update
