/*
 * Drives a real FileServer over loopback sockets with handwritten HTTP text, so malformed requests
 * arrive exactly as typed. For each test the fixture builds a fresh tree under /tmp: a home folder
 * that is the whole scope, a folder outside it, and links, a FIFO and hidden names to try the
 * borders. The helpers send one text, read until the connection closes and split the answer into
 * status, headers and body. The descriptor test talks to a probe program in a child process
 * instead, because the limit it needs applies to a whole process.
 */
#include "shell/file-server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tessel::shell::AssetScope;
using tessel::shell::FileServer;

namespace {

// The status stays 0 when no complete head arrived, so a cut-off answer matches none of the
// expected codes.
struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  // The name is matched with its exact case and only at the start of a line. An absent header
  // gives an empty string, which the tests also use to expect that a header is missing.
  std::string header(const std::string& name) const {
    std::string needle = "\r\n" + name + ": ";
    auto at = head.find(needle);
    if (at == std::string::npos) return {};
    auto start = at + needle.size();
    // The last header has no line end left in `head`; the search then gives npos, and substr takes
    // the rest of the text.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// The caller owns the descriptor and closes it. A failed connect is recorded as a test failure,
// but the descriptor is still returned.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends raw request text and reads until the server closes the connection.
std::string exchange(std::uint16_t port, const std::string& text) {
  // The text must lead the server to close, by a "Connection: close" or by a request it refuses
  // and ends; on a connection kept open, the read loop would go on waiting.
  int fd = connectTo(port);
  // MSG_NOSIGNAL turns a connection closed early into a failed send instead of a SIGPIPE that
  // would end the test program.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Only the first head is split off. Further answers on the same connection stay in `body`, so
// tests that count answers search the raw text instead.
Response parse(const std::string& raw) {
  Response r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the code start at index 9.
  if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// Byte i is 'a' + i % 26, so a slice shows where it came from: bytes 0-2 are "abc" and 3-5 are
// "def".
std::string pattern(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tessel-file-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root / "home";
    fs::create_directories(home / "Videos");
    fs::create_directories(home / "a b");
    fs::create_directories(home / ".secret");
    fs::create_directories(home / "folder");
    fs::create_directories(root / "outside");
    write(home / "Videos/clip.mov", content);
    // A name with a space, a non-ASCII letter and a '#', none of which can stand unencoded in a
    // request target.
    write(home / "a b/ü #1.jpg", "photo");
    write(home / ".secret/key", "hidden");
    write(root / "outside/secret.txt", "outside");
    write(home / "empty.mov", "");
    // Two links inside the scope: this one leads out of it and must be refused, the next one stays
    // inside and must be followed.
    fs::create_symlink(root / "outside/secret.txt", home / "escape.mov");
    fs::create_symlink(home / "Videos/clip.mov", home / "alias.mov");
    // A plain blocking open of a FIFO for reading waits for a writer, so this entry also shows
    // that a request for it gets an answer at all.
    ASSERT_EQ(mkfifo((home / "pipe.mov").c_str(), 0600), 0);
    server = std::make_unique<FileServer>(AssetScope({home}), "tessel://app");
  }
  void TearDown() override {
    // The server goes before the folder it serves.
    server.reset();
    fs::remove_all(root);
  }
  // Truncates and rewrites an existing file in place, so its inode stays the same; the ETag test
  // relies on that.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // The token is the first name of the target, and `encodedPath` brings its own leading slash:
  // "/<token>/tmp/...".
  std::string url(const std::string& encodedPath) const { return "/" + server->token() + encodedPath; }
  std::string encoded(const fs::path& p) const { return p.string(); }  // plain names only

  // Each header in `extra` must end with its own CRLF, since the CRLF added after it is the empty
  // line that ends the head.
  Response get(const std::string& target, const std::string& extra = {}, const std::string& method = "GET") {
    return parse(exchange(server->port(), method + " " + target + " HTTP/1.1\r\nHost: " + host() +
                                              "\r\nConnection: close\r\n" + extra + "\r\n"));
  }

  fs::path root, home;
  // The range tests count on exactly 1000 bytes, with 999 as the last valid position.
  const std::string content = pattern(1000);
  std::unique_ptr<FileServer> server;
};

TEST_F(FileServerTest, ServesFilesInScopeWithCorsAndType) {
  Response r = get(url(home.string() + "/Videos/clip.mov"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.header("Content-Type"), "video/quicktime");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "tessel://app");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(server->base(), "http://127.0.0.1:" + std::to_string(server->port()) + "/" + server->token());
  EXPECT_EQ(server->token().size(), 32u);
}

// What the page keeps from a file (a thumbnail) is keyed by this tag: it must change with the
// file, even rewritten to the same size, and stay while the file does.
TEST_F(FileServerTest, TagsEachAnswerWithTheFileAsItIs) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  const Response first = get(target);
  const std::string tag = first.header("ETag");
  ASSERT_GE(tag.size(), 2u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(first.header("Access-Control-Expose-Headers"), "ETag");
  // The tag describes the file, not the answer: HEAD and a partial GET must carry the same one as
  // the full GET.
  EXPECT_EQ(get(target, {}, "HEAD").header("ETag"), tag);
  EXPECT_EQ(get(target, "Range: bytes=0-9\r\n").header("ETag"), tag);

  // 999 pattern bytes and one other character make 1000 again, so the size cannot give the change
  // away.
  write(home / "Videos/clip.mov", pattern(999) + "!");
  // The time is moved on by a full second, so the result does not depend on how finely the file
  // system keeps times.
  fs::last_write_time(home / "Videos/clip.mov", fs::last_write_time(home / "Videos/clip.mov") + std::chrono::seconds(1));
  const std::string rewritten = get(target, {}, "HEAD").header("ETag");
  EXPECT_NE(rewritten, tag);

  // Replaced by another file of the same size and time: another inode.
  const auto time = fs::last_write_time(home / "Videos/clip.mov");
  // Again 1000 bytes, and the time is copied before the rename, which leaves a file's modification
  // time alone.
  write(home / "Videos/other.mov", pattern(999) + "?");
  fs::last_write_time(home / "Videos/other.mov", time);
  fs::rename(home / "Videos/other.mov", home / "Videos/clip.mov");
  EXPECT_NE(get(target, {}, "HEAD").header("ETag"), rewritten);
}

// %C3%BC is the UTF-8 form of ü, %20 the space and %23 the '#'.
TEST_F(FileServerTest, DecodesPercentEncodedNames) {
  // The page encodes every name with encodeURIComponent.
  Response r = get(url(home.string() + "/a%20b/%C3%BC%20%231.jpg"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "photo");
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
}

// Each refusal is the same 404 that a missing file gets, so the status does not tell a forbidden
// path from an absent one.
TEST_F(FileServerTest, RefusesEverythingOutsideTheScopeOrWithoutTheToken) {
  const std::string h = home.string();
  // As long as the real token but of one repeated character, chosen to differ from its first: a
  // token starting with 'f' is tried as all zeros. It can therefore never match by chance.
  const std::string wrongToken(server->token().size(), server->token()[0] == 'f' ? '0' : 'f');
  struct Case {
    std::string target;
    const char* why;
  } cases[] = {
      {h + "/Videos/clip.mov", "no token"},
      {"/" + wrongToken + h + "/Videos/clip.mov", "wrong token"},
      {"/" + server->token() + "x" + h + "/Videos/clip.mov", "token with a suffix"},
      {url((root / "outside/secret.txt").string()), "outside the scope"},
      {url(h + "/escape.mov"), "symbolic link leading out of the scope"},
      {url(h + "/.secret/key"), "hidden folder"},
      {url(h + "/folder"), "directory"},
      {url(h + "/pipe.mov"), "FIFO"},
      {url(h + "/missing.mov"), "missing file"},
      {url(h + "/Videos/../../outside/secret.txt"), "dot-dot names"},
      {url(h + "/Videos/%2e%2e/%2E%2E/outside/secret.txt"), "encoded dot-dot names"},
      {url(h + "/Videos/.%2e/clip.mov"), "half-encoded dot-dot"},
      {url(h + "%2FVideos%2Fclip.mov"), "encoded slashes"},
      {url(h + "/Videos/clip.mov%00.jpg"), "encoded NUL"},
      {url(h + "//Videos/clip.mov"), "empty name"},
      {url(h + "/Videos/./clip.mov"), "dot name"},
      {url(h + "/Videos/clip%zz.mov"), "malformed escape"},
      {url(h + "/Videos/clip.mov%"), "truncated escape"},
      {url(""), "token only"},
      {url("/"), "root"},
  };
  for (const auto& c : cases) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, 404) << c.why;
    // The outside file contains the word "outside", so finding it in a body would mean that its
    // content got through.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.why;
  }
  // A link that stays inside the scope is followed.
  EXPECT_EQ(get(url(h + "/alias.mov")).status, 200);
}

// The name may be either loopback form in any case, but the port must be there and be the server's
// own. A missing header or a second one is refused even when the first is right.
TEST_F(FileServerTest, ChecksTheHostHeader) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  const std::string port = std::to_string(server->port());
  // `get` puts in a correct Host line by itself, so these requests are written out here.
  auto withHost = [&](const std::string& hostLines) {
    return parse(exchange(server->port(), "GET " + target + " HTTP/1.1\r\n" + hostLines + "Connection: close\r\n\r\n"));
  };
  EXPECT_EQ(withHost("Host: localhost:" + port + "\r\n").status, 200);
  EXPECT_EQ(withHost("Host: LocalHost:" + port + "\r\n").status, 200);
  EXPECT_EQ(withHost("Host: evil.example:" + port + "\r\n").status, 403);
  EXPECT_EQ(withHost("Host: 127.0.0.1\r\n").status, 403);
  EXPECT_EQ(withHost("Host: 127.0.0.1:1\r\n").status, 403);
  EXPECT_EQ(withHost("").status, 403);
  EXPECT_EQ(withHost("Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n").status, 403);
}

TEST_F(FileServerTest, OnlyGetAndHead) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  Response head = get(target, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length of the body a GET would send, and sends none.
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_TRUE(head.body.empty());
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(get(target, {}, method).status, 405) << method;
  }
  // This request does not ask for a close, so `exchange` returns only because the server ends the
  // connection after refusing the body.
  Response withBody = parse(exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                                         "\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(withBody.status, 400);
  // There is no Host header here either, yet the answer is 400 and not the 403 of a missing host:
  // the form of the request is judged first.
  EXPECT_EQ(parse(exchange(server->port(), "garbage\r\n\r\n")).status, 400);
}

// A range reaching past the end is cut to the file, one starting at or after the end gets 416, and
// one that cannot be understood is ignored, giving 200 and the whole file. "-5" means the last
// five bytes, from 1000 - 5 = 995; "-5000" asks for more than there is and gives all 1000, still
// as 206.
TEST_F(FileServerTest, AnswersSingleByteRanges) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    // The slice of `content` expected as the body; 0, 0 stands for an empty one.
    std::size_t first, length;
  } cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=20-10", 200, "", 0, 1000},    // invalid: the header is ignored
      {"bytes=a-b", 200, "", 0, 1000},
      {"items=0-1", 200, "", 0, 1000},
  };
  // An empty `contentRange` in the table expects the header to be absent.
  for (const auto& c : cases) {
    Response r = get(target, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, content.substr(c.first, c.length)) << c.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.range;
  }
  // An empty file has no first byte, so even "0-" cannot be met.
  Response empty = get(url(home.string() + "/empty.mov"), "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
}

TEST_F(FileServerTest, AnswersMultipartByteRanges) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  // The blank after the first comma is deliberate and must be accepted; "-3" becomes 997-999.
  Response r = get(target, "Range: bytes=0-1, 10-12,-3\r\n");
  ASSERT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  // Each part, the first included, starts with a CRLF and the boundary, and the end mark has two
  // more dashes. The boundary is taken from the header, as its text is not fixed. Content-Length
  // must cover these separators and part headers as well as the 2 + 3 + 3 file bytes.
  const std::string expected = "\r\n--" + boundary + "\r\nContent-Type: video/quicktime\r\nContent-Range: bytes 0-1/1000\r\n\r\n" +
                               content.substr(0, 2) + "\r\n--" + boundary +
                               "\r\nContent-Type: video/quicktime\r\nContent-Range: bytes 10-12/1000\r\n\r\n" + content.substr(10, 3) +
                               "\r\n--" + boundary + "\r\nContent-Type: video/quicktime\r\nContent-Range: bytes 997-999/1000\r\n\r\n" +
                               content.substr(997, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));

  Response head = get(target, "Range: bytes=0-1,10-12\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.body.empty());
}

// All three requests go out in one send and only the last asks for a close, so the server must
// keep what it has read beyond one head for the next request.
TEST_F(FileServerTest, KeepsConnectionsAliveForSeveralRequests) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  std::string raw = exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=0-2\r\n\r\n" +
                                                 "HEAD " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" +
                                                 "GET " + target + " HTTP/1.1\r\nHost: " + host() +
                                                 "\r\nRange: bytes=3-5\r\nConnection: close\r\n\r\n");
  std::size_t count = 0;
  // File content is only lower-case letters, so each match is a status line.
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(raw.find("abc"), std::string::npos);
  // Bytes 3-5 at the very end show that the answers came in the order of the requests.
  EXPECT_TRUE(raw.ends_with("def"));
}

TEST_F(FileServerTest, SendsOverlappingRangesOnce) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  // 64 copies of the whole file are one range of the whole file.
  std::string many = "bytes=0-999";
  // Sent as asked, this would be 64,000 bytes of content; merged, it is one range and so a plain
  // 206 without multipart.
  for (int i = 1; i < 64; ++i) many += ",0-999";
  Response all = get(target, "Range: " + many + "\r\n");
  EXPECT_EQ(all.status, 206);
  EXPECT_EQ(all.header("Content-Range"), "bytes 0-999/1000");
  EXPECT_EQ(all.body, content);

  // Overlapping and touching ranges merge; the one apart stays a part of its own.
  Response parts = get(target, "Range: bytes=100-109,0-9,5-14,15-19\r\n");
  ASSERT_EQ(parts.status, 206);
  EXPECT_NE(parts.body.find("Content-Range: bytes 0-19/1000\r\n\r\n" + content.substr(0, 20) + "\r\n"), std::string::npos);
  EXPECT_NE(parts.body.find("Content-Range: bytes 100-109/1000\r\n\r\n" + content.substr(100, 10) + "\r\n"), std::string::npos);
  // The two parts hold 30 file bytes; the bound leaves room for their headers but not for much
  // repetition.
  EXPECT_LT(parts.body.size(), 400u);
}

TEST_F(FileServerTest, RefusesRequestsThatCouldCarryABody) {
  const std::string target = url(home.string() + "/Videos/clip.mov");
  // Were the second request read from the body, it would be answered too.
  const std::string hidden = "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  // The exact size of the second request, so a server that honours the length takes all of it as a
  // body, and one that overlooks the length finds a complete request there.
  const std::string length = std::to_string(hidden.size());
  struct Case {
    std::string headers;
    const char* why;
  } cases[] = {
      {"Content-Length: 0\r\nContent-Length: " + length + "\r\n", "repeated length, the last one non-zero"},
      {"Content-Length: " + length + "\r\nContent-Length: 0\r\n", "repeated length, the last one zero"},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", "repeated zero length"},
      {"Content-Length: " + length + "\r\n", "a body"},
      {"Content-Length : " + length + "\r\n", "space before the colon"},
      {"X-Note: a\r\n Content-Length: " + length + "\r\n", "folded line"},
      {"Transfer-Encoding: chunked\r\n", "chunked body"},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n" + hidden);
    EXPECT_EQ(parse(raw).status, 400) << c.why;
    // The first status line is at index 0, so searching from 1 finds only a second answer.
    EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << c.why << ": " << raw;
  }
  // A single zero length is what some clients send with a GET.
  EXPECT_EQ(get(target, "Content-Length: 0\r\n").status, 200);
}

// Neither request asks for a close; the server must decide on it by itself and say so in the
// header.
TEST_F(FileServerTest, ClosesConnectionsOfRequestsWithoutTheToken) {
  // One answer, then the end: a stream of unread requests cannot hold a serving thread.
  std::string raw = exchange(server->port(), "GET /nothing HTTP/1.1\r\nHost: " + host() + "\r\n\r\nGET /nothing HTTP/1.1\r\nHost: " +
                                                 host() + "\r\n\r\n");
  EXPECT_EQ(parse(raw).status, 404);
  EXPECT_EQ(parse(raw).header("Connection"), "close");
  EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << raw;
}

TEST_F(FileServerTest, ServesWhileManyConnectionsSitIdleOrHalfSent) {
  // More connections than the server keeps: some say nothing, some send half a head. The
  // ones idle the longest make room, so the page's request is still answered.
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(server->port());
    // Odd connections stop in the middle of the Host line, even ones stay silent. The last index,
    // 399, is odd, so the newest connection holds a half-sent head that can be completed further
    // down.
    if (i % 2) {
      const std::string half = "GET /" + server->token() + " HTTP/1.1\r\nHost: ";
      ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    idle.push_back(fd);
  }
  Response r = get(url(home.string() + "/Videos/clip.mov"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  // A connection made just before still gets its answer.
  int last = idle.back();
  // Continues exactly where the half head stopped, after "Host: ".
  const std::string rest = "127.0.0.1:" + std::to_string(server->port()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(last, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(last, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(parse(out).status, 404);  // the token alone names no file
  for (int fd : idle) ::close(fd);
}

#ifdef TESSEL_FILE_SERVER_PROBE
// The server in a process of its own with only 64 descriptors: connections beyond what it
// can hold neither stop it nor end it, and a normal request is still served.
TEST_F(FileServerTest, KeepsServingWhenDescriptorsRunOut) {
  // The first pipe becomes the probe's standard input, the second its standard output.
  int toServer[2], fromServer[2];
  // Close-on-exec matters here: if the probe inherited the writing end of its own input, that
  // input would never end and the final wait would hang. dup2 clears the flag on descriptors 0 and
  // 1, so those two survive the exec.
  ASSERT_EQ(::pipe2(toServer, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromServer, O_CLOEXEC), 0);
  // The fixture's server also runs in this process, so the child does nothing but system calls
  // until exec replaces it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(toServer[0], 0);
    ::dup2(fromServer[1], 1);
    ::execl("/usr/bin/prlimit", "prlimit", "--nofile=64:64", "--", TESSEL_FILE_SERVER_PROBE, home.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(toServer[0]);
  ::close(fromServer[1]);
  // Reads up to the line end of "<port> <token>". If the probe could not start, the pipe ends
  // instead, because the parent has closed its own writing end, and the missing space is reported
  // below.
  std::string announced;
  char c;
  while (::read(fromServer[0], &c, 1) == 1 && c != '\n') announced += c;
  ::close(fromServer[0]);
  const auto space = announced.find(' ');
  ASSERT_NE(space, std::string::npos) << announced;
  const auto port = static_cast<std::uint16_t>(std::stoi(announced.substr(0, space)));
  const std::string token = announced.substr(space + 1);
  // Written out because `get` and `url` use the port and token of the fixture's server, not the
  // probe's.
  const std::string request = "GET /" + token + home.string() + "/Videos/clip.mov HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";

  std::vector<int> idle;
  // These stay open during the rounds below, far more than 64 descriptors can hold.
  for (int i = 0; i < 300; ++i) idle.push_back(connectTo(port));
  for (int round = 0; round < 3; ++round) {
    Response r = parse(exchange(port, request));
    EXPECT_EQ(r.status, 200) << round;
    EXPECT_EQ(r.body, content) << round;
  }
  for (int fd : idle) ::close(fd);

  int status = 0;
  // With WNOHANG, 0 means the child is still running; its pid would mean that it has already
  // ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the server ended";
  ::close(toServer[1]);  // end of input: the probe leaves
  // prlimit replaces itself with the probe, so `pid` is the probe and the status is the one its
  // main returns.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
