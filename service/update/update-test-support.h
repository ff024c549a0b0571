// Fixtures of the updater's tests, all made at test time: a certificate authority and a
// server certificate (openssl), a small HTTPS server on 127.0.0.1, signing keys, signed
// Tessel.app bundles and release archives (libarchive), and a sandboxed HOME/XDG_*.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/update/update-config.h"

namespace kestrel::update::testing {

namespace fs = std::filesystem;

// A fresh folder that is HOME and every XDG_* folder of this process; removed at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct TestCertificates {
  fs::path caFile, certFile, keyFile;
};
// A CA and a server certificate for every update host and 127.0.0.1, made with openssl.
TestCertificates makeCertificates(const fs::path& folder);

// An HTTPS server on 127.0.0.1 answering from fixed routes (404 elsewhere), one request
// per connection.
class TestHttpsServer {
 public:
  struct Response {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    // When set, the body stops after this many bytes and the connection stays silent
    // until the server is destroyed.
    std::optional<std::size_t> stallAfter;
    // When non-zero, the body is sent in pieces spread over at least this long, so that a
    // client's in-between states last long enough to be seen.
    std::chrono::milliseconds spreadOver{0};
  };
  static Response ok(std::string body, std::vector<std::string> headers = {});
  static Response status(int code, std::vector<std::string> headers = {}, std::string body = {});
  static Response redirect(int code, const std::string& location);

  explicit TestHttpsServer(const TestCertificates& certificates);
  ~TestHttpsServer();
  void route(const std::string& path, Response response);
  int port() const { return port_; }
  std::vector<std::string> requests();  // "PATH" of every request, in order
  std::string lastRequestHead();        // the head of the last request

 private:
  void serve();
  void answer(int fd);
  void* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  std::string lastHead_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The updater settings that send everything to `server` and trust `certificates`.
UpdateConfiguration testConfiguration(const TestHttpsServer& server, const TestCertificates& certificates,
                                      const std::string& publicKeyHex, const std::string& keyId);

struct BundleOptions {
  std::string version = "1.4.2";
  std::string identifier = kBundleIdentifier;
  bool withExecutableName = true;
  fs::path pantile;  // the ELF to copy as Contents/MacOS/pantile; default: the fake main program
};
// Makes `<folder>/Tessel.app`; returns its path.
fs::path makeBundle(const fs::path& folder, const BundleOptions& options = {});

struct ArchiveEntry {
  enum Kind { file, directory, symlink, hardlink, fifo } kind = file;
  std::string path;
  std::string content;  // file content, or link target
  int mode = 0644;
};
// Writes a zstd-compressed tar of `entries`.
void writeArchive(const fs::path& archive, const std::vector<ArchiveEntry>& entries);
// Writes a zstd-compressed tar of everything under `folder` (paths relative to it).
void archiveFolder(const fs::path& archive, const fs::path& folder);

std::string sha256Hex(const fs::path& file);
std::string readFile(const fs::path& file);

// The fake main program the bundles carry (an ELF of this machine that waits).
fs::path fakeMainProgram();

}  // namespace kestrel::update::testing
