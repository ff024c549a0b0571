// The loopback file server through which the page loads local media and images.
//
// The web view cannot play <video> from a custom URI scheme, so local files are served
// over HTTP/1.1 on 127.0.0.1 instead. Every URL carries a random per-launch token:
//   http://127.0.0.1:<port>/<token>/<absolute path, each name percent-encoded>
// Only GET and HEAD; single and multipart byte ranges; the Host header must name this
// server (127.0.0.1:<port> or localhost:<port>), which keeps DNS-rebound pages out;
// responses allow the page's origin for CORS so videos drawn onto a canvas stay
// untainted. Only regular files inside the asset scope are served; everything else is
// 404. The server runs its own threads (one accepting, one per connection) from
// construction until destruction; the public members are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/asset-scope.h"

namespace tessel::shell {

class FileServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving. Throws std::system_error
  // when the socket cannot be set up.
  FileServer(AssetScope scope, std::string allowedOrigin);
  ~FileServer();  // stops accepting, closes every connection and joins the threads

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/<token>": the page appends the encoded absolute path.
  std::string base() const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection& connection);
  void reapFinished();

  AssetScope scope_;
  std::string allowedOrigin_;
  std::string token_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
};

}  // namespace tessel::shell
