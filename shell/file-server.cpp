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
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tessel::shell {

struct FileServer::Connection {
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread thread;
};

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxRanges = 64;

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

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One path name from the URL, percent-decoded. A name that decodes to something that
// could change which file is meant ("/", NUL, ".", "..", empty) is refused.
std::optional<std::string> decodeName(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += raw[i];
    }
  }
  if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // nullopt when absent; a header sent twice counts as absent-and-invalid via `repeated`.
  std::optional<std::string> header(std::string_view name, bool* repeated = nullptr) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers) {
      if (!equalsIgnoringCase(k, name)) continue;
      if (found && repeated) *repeated = true;
      found = v;
    }
    return found;
  }
};

std::optional<Request> parseRequest(std::string_view head) {
  Request r;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) continue;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Byte ranges of a Range header for a file of `size` bytes. nullopt: ignore the header
// and send the whole file (syntax errors, other units, too many ranges). An empty list:
// no range is satisfiable (416).
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (header.size() < 6 || !equalsIgnoringCase(header.substr(0, 6), "bytes=")) return std::nullopt;
  header.remove_prefix(6);
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::vector<ByteRange> ranges;
  std::size_t specs = 0;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) continue;
    if (++specs > kMaxRanges) return std::nullopt;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      auto suffix = number(b);
      if (!suffix) return std::nullopt;
      if (*suffix == 0 || size == 0) continue;
      ranges.push_back({size - std::min(*suffix, size), size - 1});
      continue;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
      last = number(b);
      if (!last || *last < *first) return std::nullopt;
    }
    if (*first >= size) continue;
    ranges.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
  }
  if (specs == 0) return std::nullopt;
  return ranges;
}

std::string contentType(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  static const std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".mov", "video/quicktime"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".heic", "image/heic"},     {".heif", "image/heif"}, {".gif", "image/gif"},
      {".webp", "image/webp"},     {".webm", "video/webm"}, {".m4a", "audio/mp4"},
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileServer::FileServer(AssetScope scope, std::string allowedOrigin)
    : scope_(std::move(scope)), allowedOrigin_(std::move(allowedOrigin)), token_(randomHex(16)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = errno;
    ::close(listenFd_);
    errno = saved;
    fail("binding the file server");
  }
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    fail("eventfd");
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FileServer::~FileServer() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : connections_) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string FileServer::base() const { return fmt::format("http://127.0.0.1:{}/{}", port_, token_); }

void FileServer::reapFinished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void FileServer::acceptLoop() {
  while (!stopping_) {
    std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapFinished();
    // An idle keep-alive connection is dropped after a while, so forgotten sockets do not
    // pin threads for the whole run.
    timeval idle{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // Headers and body go out in separate writes; without this the body of a small range
    // would wait for the peer's delayed acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection& c = *connection;
    connections_.push_back(std::move(connection));
    c.thread = std::thread([this, &c] {
      serve(c);
      // The descriptor is closed when the thread is reaped; the peer sees the end now.
      ::shutdown(c.fd, SHUT_RDWR);
      c.done = true;
    });
  }
}

void FileServer::serve(Connection& connection) {
  const int fd = connection.fd;
  std::string buffer;
  std::array<char, 4096> chunk{};
  while (!stopping_) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) {
        sendAll(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);

    std::string corsHeaders = fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", allowedOrigin_);
    auto simple = [&](int status, std::string_view reason, std::string_view extra = {}) {
      return sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\n{}{}Content-Length: 0\r\n\r\n", status, reason, corsHeaders, extra));
    };
    auto request = parseRequest(head);
    if (!request) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Request bodies are not part of GET/HEAD here; a request announcing one is refused
    // and the connection closed, so the body is never read as the next request.
    if (request->header("Content-Length").value_or("0") != "0" || request->header("Transfer-Encoding")) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool repeatedHost = false;
    auto host = request->header("Host", &repeatedHost);
    std::string portText = std::to_string(port_);
    if (!host || repeatedHost ||
        !(*host == "127.0.0.1:" + portText || equalsIgnoringCase(*host, "localhost:" + portText))) {
      sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    auto connectionHeader = request->header("Connection");
    bool keepAlive = request->version == "HTTP/1.1" ? !(connectionHeader && equalsIgnoringCase(*connectionHeader, "close"))
                                                   : (connectionHeader && equalsIgnoringCase(*connectionHeader, "keep-alive"));
    std::string connectionLine = keepAlive ? "" : "Connection: close\r\n";
    corsHeaders += connectionLine;

    const bool head_only = request->method == "HEAD";
    if (request->method != "GET" && !head_only) {
      if (!simple(405, "Method Not Allowed", "Allow: GET, HEAD\r\n") || !keepAlive) return;
      continue;
    }

    // Target: /<token>/<name>/<name>/... with the query, if any, left aside.
    std::string_view target = request->target;
    target = target.substr(0, target.find_first_of("?#"));
    std::optional<fs::path> path;
    if (target.size() > token_.size() + 2 && target[0] == '/' && target[token_.size() + 1] == '/' &&
        sameSecret(target.substr(1, token_.size()), token_)) {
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
      if (!simple(404, "Not Found") || !keepAlive) return;
      continue;
    }

    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string type = contentType(*path);
    std::string common = fmt::format("{}Accept-Ranges: bytes\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n", corsHeaders);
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
    if (!sent || !keepAlive) return;
  }
}

}  // namespace tessel::shell
