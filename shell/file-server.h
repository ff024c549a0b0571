// The loopback file server through which the page loads local media and images.
//
// The web view cannot play <video> from a custom URI scheme, so local files are served
// over HTTP/1.1 on 127.0.0.1 instead. Every URL carries a random per-launch token:
//   http://127.0.0.1:<port>/<token>/<absolute path, each name percent-encoded>
// Only GET and HEAD; single and multipart byte ranges; the Host header must name this
// server (127.0.0.1:<port> or localhost:<port>), which keeps DNS-rebound pages out;
// responses allow the page's origin for CORS so videos drawn onto a canvas stay
// untainted. Every file's answer carries an ETag naming the file as it is now (device,
// inode, size and modification time), readable by the page, so what the page made from a
// file and kept (a card's thumbnail) is known to be of the file as it is. Only regular
// files inside the asset scope are served; everything else is 404.
//
// Anyone on the machine can connect, so nobody may be able to tie it up: one event thread
// accepts and reads request heads for every connection (a head must arrive within a few
// seconds, an idle connection is closed after a minute), and a request is served on a
// thread of its own, at most a fixed number at once (the rest wait their turn). The number
// of connections is bounded and leaves descriptors spare for the rest of the program; at
// the bound, or when descriptors run out, the connection idle the longest is closed to
// make room. Sends time out. The threads run from construction until destruction; the
// public members are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/files/files.h"
#include "shell/asset-scope.h"

namespace tessel::shell {

// Lets the server answer a request for some files with another file made for the page
// (a JPEG for a HEIC picture). Called on a serving thread with the opened, checked source;
// gives the path of the file to send instead, or nothing to send the source itself.
struct Rendition {
  std::function<bool(const std::filesystem::path&)> wants;
  std::function<std::optional<std::filesystem::path>(int fd, const struct stat&, const std::filesystem::path&)> make;
  std::string contentType;
};

class FileServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving. Throws std::system_error
  // when the socket cannot be set up.
  FileServer(AssetScope scope, std::string allowedOrigin, Rendition rendition = {});
  ~FileServer();  // stops accepting, closes every connection and joins the threads

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/<token>": the page appends the encoded absolute path.
  std::string base() const;

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;
  void eventLoop();
  void acceptWaiting(Clock::time_point now, Clock::time_point& pauseUntil);
  bool evictIdlest();
  void readHead(Connection& connection, Clock::time_point now);
  void dispatch(Connection& connection);
  void takeBack(Clock::time_point now);
  void close(Connection& connection);
  bool serveRequest(int fd, const std::string& head);

  AssetScope scope_;
  std::string allowedOrigin_;
  Rendition rendition_;
  std::string token_;
  files::FileDescriptor listenFd_;
  files::FileDescriptor wakeFd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Owned by the event thread.
  std::list<std::unique_ptr<Connection>> connections_;
  std::deque<Connection*> waitingForThread_;
  std::size_t serving_ = 0;
  // Connections whose request has been served, handed back by their threads.
  std::mutex mutex_;
  std::vector<Connection*> served_;
  std::thread eventThread_;
};

}  // namespace tessel::shell
