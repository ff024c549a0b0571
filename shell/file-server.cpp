#include "shell/file-server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/http-request.h"

namespace fs = std::filesystem;

namespace tessel::shell {

using files::FileDescriptor;

struct FileServer::Connection {
  enum class State { reading, waitingForThread, serving, closed };
  int fd = -1;
  State state = State::reading;
  std::string buffer;     // received and not yet handled
  std::string head;       // the request head being served
  bool keepAlive = false; // set by the serving thread
  Clock::time_point since;     // entered the reading state
  Clock::time_point deadline;  // closed when no whole head has arrived by then
  std::thread thread;
};

namespace {

using http::ByteRange;
using http::decodeName;
using http::equalsIgnoringCase;
using http::lower;
using http::parseRanges;
using http::parseRequest;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Connections at once, and requests served at once (each on its own thread).
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxServing = 32;
// Descriptors left to the rest of the program (files being served, the service's pipes).
constexpr rlim_t kSpareDescriptors = 32;
// An idle connection is closed after this; a request head must be whole this long after
// its first byte; a send that makes no progress for this long ends the connection.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr timeval kSendTimeout{120, 0};
// When no descriptor can be had and no idle connection can give one back, accepting
// rests this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Compares without an early exit, so response timing says nothing about the token.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string contentType(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  // The types the asset scope lets through.
  static const std::array<std::pair<std::string_view, std::string_view>, 10> types{{
      {".mov", "video/quicktime"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".heic", "image/heic"},     {".heif", "image/heif"}, {".webp", "image/webp"},
      {".usdz", "model/vnd.usdz+zip"},
  }};
  for (const auto& [e, t] : types) {
    if (ext == e) return std::string(t);
  }
  return "application/octet-stream";
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendFileRange(int sock, int file, std::uint64_t first, std::uint64_t length) {
  off_t offset = static_cast<off_t>(first);
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
    ssize_t n = ::sendfile(sock, file, &offset, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us; the client sees a short body
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// True when the process holds so many descriptors that too few are left for the rest of
// the program (counted: descriptor numbers have holes once connections come and go).
bool tooFewSpare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return true;
  rlim_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open + kSpareDescriptors >= limit.rlim_cur;
}

}  // namespace

FileServer::FileServer(AssetScope scope, std::string allowedOrigin, Rendition rendition)
    : scope_(std::move(scope)), allowedOrigin_(std::move(allowedOrigin)), rendition_(std::move(rendition)), token_(randomHex(16)) {
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 128) != 0 || ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("binding the file server");
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) fail("eventfd");
  eventThread_ = std::thread([this] { eventLoop(); });
}

FileServer::~FileServer() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
  eventThread_.join();
}

std::string FileServer::base() const { return fmt::format("http://127.0.0.1:{}/{}", port_, token_); }

void FileServer::eventLoop() {
  Clock::time_point pauseUntil{};
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    takeBack(now);

    // Heads that did not arrive in time.
    Clock::time_point next = now + kIdleTimeout;
    for (auto& c : connections_) {
      if (c->state != Connection::State::reading) continue;
      if (c->deadline <= now) {
        close(*c);
      } else {
        next = std::min(next, c->deadline);
      }
    }
    std::erase_if(connections_, [](const auto& c) { return c->state == Connection::State::closed; });

    // Accept while there is room, or an idle connection that can make room.
    const bool resting = now < pauseUntil;
    if (resting) next = std::min(next, pauseUntil);
    const bool roomForMore =
        connections_.size() < kMaxConnections ||
        std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->state == Connection::State::reading; });
    fds.clear();
    polled.clear();
    fds.push_back({wakeFd_.get(), POLLIN, 0});
    fds.push_back({listenFd_.get(), static_cast<short>(!resting && roomForMore ? POLLIN : 0), 0});
    for (auto& c : connections_) {
      if (c->state != Connection::State::reading) continue;
      fds.push_back({c->fd, POLLIN, 0});
      polled.push_back(c.get());
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0) {
      // Short of memory, say: rest a moment rather than spin or give up serving.
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (stopping_) break;
    now = Clock::now();
    if (fds[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t drained = ::read(wakeFd_.get(), &count, sizeof count);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 2].revents) readHead(*polled[i], now);
    }
    if (fds[1].revents & POLLIN) acceptWaiting(now, pauseUntil);
    std::erase_if(connections_, [](const auto& c) { return c->state == Connection::State::closed; });
  }

  // Stopping: end every transfer under way, then give back every thread and descriptor.
  for (auto& c : connections_) {
    if (c->state == Connection::State::serving) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : connections_) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  connections_.clear();
}

void FileServer::acceptWaiting(Clock::time_point now, Clock::time_point& pauseUntil) {
  // A bounded batch per turn, so the connections already here get their turn too.
  for (int batch = 0; batch < 64; ++batch) {
    if (connections_.size() >= kMaxConnections && !evictIdlest()) return;
    int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // nobody else is waiting
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors (or anything else): an idle connection gives one back; with
      // none, accepting rests a while rather than trying again at once.
      if (!evictIdlest()) {
        pauseUntil = now + kAcceptPause;
        return;
      }
      continue;
    }
    if (tooFewSpare() && !evictIdlest()) {
      ::close(fd);
      pauseUntil = now + kAcceptPause;
      return;
    }
    // Headers and body go out in separate writes; without this the body of a small range
    // would wait for the peer's delayed acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->since = now;
    connection->deadline = now + kIdleTimeout;
    connections_.push_back(std::move(connection));
  }
}

bool FileServer::evictIdlest() {
  Connection* idlest = nullptr;
  for (auto& c : connections_) {
    if (c->state == Connection::State::reading && (!idlest || c->since < idlest->since)) idlest = c.get();
  }
  if (!idlest) return false;
  close(*idlest);
  std::erase_if(connections_, [](const auto& c) { return c->state == Connection::State::closed; });
  return true;
}

void FileServer::close(Connection& c) {
  ::close(c.fd);
  c.fd = -1;
  c.state = Connection::State::closed;
}

void FileServer::readHead(Connection& c, Clock::time_point now) {
  std::array<char, 4096> chunk{};
  for (;;) {
    ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      close(c);
      return;
    }
    if (c.buffer.empty()) c.deadline = std::min(c.deadline, now + kHeadTimeout);
    c.buffer.append(chunk.data(), static_cast<std::size_t>(n));
    if (c.buffer.find("\r\n\r\n") != std::string::npos) break;
    if (c.buffer.size() > kMaxHeaderBytes) {
      sendAll(c.fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close(c);
      return;
    }
  }
  dispatch(c);
}

// Hands the connection to a thread when a whole head has arrived, or queues it when as
// many requests as allowed are being served.
void FileServer::dispatch(Connection& c) {
  const std::size_t end = c.buffer.find("\r\n\r\n");
  if (end == std::string::npos) return;
  if (end > kMaxHeaderBytes) {
    sendAll(c.fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(c);
    return;
  }
  if (serving_ >= kMaxServing) {
    c.state = Connection::State::waitingForThread;
    waitingForThread_.push_back(&c);
    return;
  }
  c.head = c.buffer.substr(0, end);
  c.buffer.erase(0, end + 4);
  c.state = Connection::State::serving;
  setBlocking(c.fd, true);
  try {
    c.thread = std::thread([this, &c] {
      c.keepAlive = serveRequest(c.fd, c.head);
      std::lock_guard lock(mutex_);
      served_.push_back(&c);
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
    });
    ++serving_;
  } catch (const std::system_error&) {
    // No thread to be had: this request is refused, the server carries on (without waiting
    // on a peer that reads nothing).
    setBlocking(c.fd, false);
    sendAll(c.fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(c);
  }
}

// Takes back the connections whose request has been served: kept-alive ones read their
// next request, the others close; queued requests get the freed threads.
void FileServer::takeBack(Clock::time_point now) {
  std::vector<Connection*> served;
  {
    std::lock_guard lock(mutex_);
    served.swap(served_);
  }
  for (Connection* c : served) {
    c->thread.join();
    --serving_;
    if (!c->keepAlive) {
      close(*c);
      continue;
    }
    setBlocking(c->fd, false);
    c->state = Connection::State::reading;
    c->since = now;
    c->deadline = now + (c->buffer.empty() ? kIdleTimeout : kHeadTimeout);
    c->head.clear();
  }
  while (serving_ < kMaxServing && !waitingForThread_.empty()) {
    Connection* c = waitingForThread_.front();
    waitingForThread_.pop_front();
    c->state = Connection::State::reading;
    dispatch(*c);
  }
  // A pipelined request already in the buffer is served without waiting for more bytes.
  for (Connection* c : served) {
    if (c->state == Connection::State::reading) dispatch(*c);
  }
}

// Answers one request; true when the connection stays open for the next.
bool FileServer::serveRequest(int fd, const std::string& head) {
  std::string corsHeaders = fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", allowedOrigin_);
  auto simple = [&](int status, std::string_view reason, std::string_view extra = {}) {
    return sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\n{}{}Content-Length: 0\r\n\r\n", status, reason, corsHeaders, extra));
  };
  auto request = parseRequest(head);
  if (!request) {
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  // Request bodies are not part of GET/HEAD here; a request announcing one (or announcing
  // a length twice) is refused and the connection closed, so a body is never read as the
  // next request.
  bool repeatedLength = false;
  if (request->header("Content-Length", &repeatedLength).value_or("0") != "0" || repeatedLength ||
      request->header("Transfer-Encoding")) {
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  bool repeatedHost = false;
  auto host = request->header("Host", &repeatedHost);
  std::string portText = std::to_string(port_);
  if (!host || repeatedHost ||
      !(*host == "127.0.0.1:" + portText || equalsIgnoringCase(*host, "localhost:" + portText))) {
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  // Target: /<token>/<name>/<name>/... with the query, if any, left aside.
  std::string_view target = request->target;
  target = target.substr(0, target.find_first_of("?#"));
  const bool withToken = target.size() > token_.size() + 2 && target[0] == '/' && target[token_.size() + 1] == '/' &&
                         sameSecret(target.substr(1, token_.size()), token_);
  auto connectionHeader = request->header("Connection");
  bool keepAlive = request->version == "HTTP/1.1" ? !(connectionHeader && equalsIgnoringCase(*connectionHeader, "close"))
                                                 : (connectionHeader && equalsIgnoringCase(*connectionHeader, "keep-alive"));
  // Only the page knows the token; anyone else gets one answer per connection, so a
  // stream of requests that are never read cannot keep a serving thread waiting.
  keepAlive = keepAlive && withToken && (request->method == "GET" || request->method == "HEAD");
  std::string connectionLine = keepAlive ? "" : "Connection: close\r\n";
  corsHeaders += connectionLine;

  const bool head_only = request->method == "HEAD";
  if (request->method != "GET" && !head_only) {
    if (!simple(405, "Method Not Allowed", "Allow: GET, HEAD\r\n") || !keepAlive) return false;
    return true;
  }

  std::optional<fs::path> path;
  if (withToken) {
    std::string_view rest = target.substr(token_.size() + 2);
    fs::path decoded = "/";
    bool ok = true;
    while (ok) {
      std::size_t slash = rest.find('/');
      auto name = decodeName(rest.substr(0, slash));
      if (!name) {
        ok = false;
        break;
      }
      decoded /= *name;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (ok) path = scope_.resolve(decoded);
  }

  // Open first, then check what was opened: a link swapped in after the scope check
  // cannot redirect the read. O_NONBLOCK keeps a FIFO from hanging the open.
  std::optional<FileDescriptor> file;
  struct stat st {};
  if (path) {
    int ffd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (ffd >= 0) {
      file.emplace(ffd);
      std::array<char, 4096> link{};
      ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", ffd).c_str(), link.data(), link.size() - 1);
      if (::fstat(ffd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
          !scope_.contains(fs::path(std::string(link.data(), static_cast<std::size_t>(n))))) {
        file.reset();
      }
    }
  }
  if (!file) {
    if (!simple(404, "Not Found") || !keepAlive) return false;
    return true;
  }

  std::string type = contentType(*path);
  if (rendition_.wants && rendition_.make && rendition_.wants(*path)) {
    if (auto made = rendition_.make(file->get(), st, *path)) {
      FileDescriptor rfd(::open(made->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
      struct stat rst {};
      if (rfd && ::fstat(rfd.get(), &rst) == 0 && S_ISREG(rst.st_mode)) {
        file = std::move(rfd);
        st = rst;
        type = rendition_.contentType;
      }
    }
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The page reads the ETag across origins only when it is exposed.
  const std::string tag = fmt::format("\"{:x}-{:x}-{:x}-{:x}.{:x}\"", st.st_dev, st.st_ino, size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::string common = fmt::format("{}Access-Control-Expose-Headers: ETag\r\nETag: {}\r\nAccept-Ranges: bytes\r\n"
                                   "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n",
                                   corsHeaders, tag);
  std::optional<std::vector<ByteRange>> ranges;
  if (auto rangeHeader = request->header("Range")) ranges = parseRanges(*rangeHeader, size);

  bool sent = true;
  if (!ranges) {
    sent = sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\n{}Content-Type: {}\r\nContent-Length: {}\r\n\r\n", common, type, size)) &&
           (head_only || sendFileRange(fd, file->get(), 0, size));
  } else if (ranges->empty()) {
    sent = simple(416, "Range Not Satisfiable", fmt::format("Content-Range: bytes */{}\r\n", size));
  } else if (ranges->size() == 1) {
    const ByteRange r = ranges->front();
    sent = sendAll(fd, fmt::format("HTTP/1.1 206 Partial Content\r\n{}Content-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   common, type, r.first, r.last, size, r.last - r.first + 1)) &&
           (head_only || sendFileRange(fd, file->get(), r.first, r.last - r.first + 1));
  } else {
    const std::string boundary = randomHex(12);
    std::vector<std::string> partHeads;
    std::uint64_t length = 0;
    for (const ByteRange& r : *ranges) {
      partHeads.push_back(fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, type,
                                      r.first, r.last, size));
      length += partHeads.back().size() + (r.last - r.first + 1);
    }
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    length += tail.size();
    sent = sendAll(fd, fmt::format("HTTP/1.1 206 Partial Content\r\n{}Content-Type: multipart/byteranges; boundary={}\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   common, boundary, length));
    for (std::size_t i = 0; sent && !head_only && i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      sent = sendAll(fd, partHeads[i]) && sendFileRange(fd, file->get(), r.first, r.last - r.first + 1);
    }
    if (sent && !head_only) sent = sendAll(fd, tail);
  }
  return sent && keepAlive;
}

}  // namespace tessel::shell
