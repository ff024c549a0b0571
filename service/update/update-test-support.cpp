/*
 * Supplies the material an updater test runs on, in the order a test needs it. Certificates come
 * first: the server loads the host pair, and the client configuration names the CA file and the
 * server's port, so both take the same set. One thread accepts connections and starts another for
 * each, and these meet the test's own thread in the routes and the request log, both under one
 * mutex. Bundles written to disk go through a folder walk into the archive writer, which also
 * takes hand-made entries. Failed setup steps throw, which fails the test early.
 */
#include "service/update/update-test-support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "platform/process/process.h"

namespace kestrel::update::testing {

Sandbox::Sandbox() {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and root_ is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "tessel-update-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  ::chmod(root_.c_str(), 0700);
  // The folders must exist before the variables point to them. setenv changes the whole process,
  // so a Sandbox has to be built before the code under test looks up its paths and before other
  // threads read the environment.
  for (const char* sub : {"home", "data", "cache", "state", "config", "run"}) fs::create_directories(root_ / sub);
  ::chmod((root_ / "run").c_str(), 0700);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
}

Sandbox::~Sandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

namespace {

void run(const std::vector<std::string>& arguments) {
  tessel::process::LaunchOptions options;
  options.executable = "/usr/bin/openssl";
  options.arguments = arguments;
  // Standard error is piped so that the exception below can carry openssl's own message.
  options.standardError = tessel::process::Stream::Pipe;
  auto child = tessel::process::ChildProcess::start(options);
  auto status = child.wait();
  if (!status.succeeded()) throw std::runtime_error("openssl failed: " + child.standardError());
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

}  // namespace

TestCertificates makeCertificates(const fs::path& folder) {
  fs::create_directories(folder);
  TestCertificates c{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const std::string caKey = (folder / "ca.key").string(), csr = (folder / "server.csr").string();
  // The -nodes option leaves the key without a passphrase, so the signing step below runs without
  // a prompt. CA:TRUE and keyCertSign are what let a verifier accept this certificate as an
  // issuer.
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", caKey, "-out",
       c.caFile.string(), "-days", "2", "-subj", "/CN=Tessel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // Without -x509 this writes only a signing request. The host names are not in it: they are added
  // by the signing step, through ext.cnf.
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.keyFile.string(), "-out",
       csr, "-subj", "/CN=tessel-test-server"});
  UpdateConfiguration config;
  std::string names = "subjectAltName=IP:127.0.0.1,DNS:" + config.ownUpdateHost + ",DNS:" + config.releaseApiHost +
                      ",DNS:" + config.releaseWebHost + ",DNS:evil.example.com";
  for (const auto& host : config.releaseAssetHosts) names += ",DNS:" + host;
  writeText(folder / "ext.cnf", names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The -extfile option is needed because signing takes the alternative names from there.
  // -CAcreateserial makes the CA's serial file, which a fresh folder does not have.
  run({"x509", "-req", "-in", csr, "-CA", c.caFile.string(), "-CAkey", caKey, "-CAcreateserial", "-out",
       c.certFile.string(), "-days", "2", "-extfile", (folder / "ext.cnf").string()});
  return c;
}

TestHttpsServer::Response TestHttpsServer::ok(std::string body, std::vector<std::string> headers) {
  return status(200, std::move(headers), std::move(body));
}

// Builds the head without a final line break, because answer() still appends its own headers and
// the blank line. status(302, {"Location: /b"}) gives "HTTP/1.1 302 Status\r\nLocation: /b".
TestHttpsServer::Response TestHttpsServer::status(int code, std::vector<std::string> headers, std::string body) {
  Response r;
  r.head = "HTTP/1.1 " + std::to_string(code) + " Status";
  for (const auto& h : headers) r.head += "\r\n" + h;
  r.body = std::move(body);
  return r;
}

TestHttpsServer::Response TestHttpsServer::redirect(int code, const std::string& location) {
  return status(code, {"Location: " + location}, "moved");
}

TestHttpsServer::TestHttpsServer(const TestCertificates& certificates) {
  // A client that hangs up mid-answer (a body over its limit, a cancel) makes the next write
  // fail; without this, that write's SIGPIPE would end the whole test program.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, certificates.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificates.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot set up TLS");
  }
  context_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back. Servers of
  // parallel test runs therefore do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses listener_ and the connection threads use context_ at once.
  thread_ = std::thread([this] { serve(); });
}

TestHttpsServer::~TestHttpsServer() {
  // The order matters. Joining the accept thread first means connections_ can no longer grow while
  // it is walked, and the TLS context is freed only when no connection uses it. Stalled and held
  // answers also watch stopping_, so their threads end.
  stopping_ = true;
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// Replaces an earlier answer for the same path. A connection copies its Response under the lock,
// so replacing a route does not disturb an answer already being sent.
void TestHttpsServer::route(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

std::vector<std::string> TestHttpsServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TestHttpsServer::lastRequestHead() {
  std::lock_guard lock(mutex_);
  return lastHead_;
}

void TestHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void TestHttpsServer::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    ::close(fd);
  };
  // A client that rejects the certificate ends here, before anything is logged, so requests()
  // lists only requests that came through a completed handshake.
  if (SSL_accept(ssl) != 1) return finish();
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the headers. The size limit is tested before each read,
  // so the text can pass 65536 by less than one buffer. A request body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return finish();
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // The path is the second word of the request line, query included: "GET /a?x=1 HTTP/1.1" looks
  // up the route "/a?x=1".
  std::istringstream line(head);
  std::string method, path;
  line >> method >> path;
  Response response = status(404, {}, "not found");
  {
    // Logged before the answer goes out, so a client that has its reply can already find its
    // request in the log. Unknown paths are logged too and get the 404.
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    lastHead_ = head.substr(0, head.find("\r\n\r\n"));
    auto it = routes_.find(path);
    if (it != routes_.end()) response = it->second;
  }
  std::string bytes = response.head;
  // A stalled answer names no length, so the client cannot tell the body is complete and keeps
  // waiting for more bytes or a close.
  if (!response.stallAfter) bytes += "\r\nContent-Length: " + std::to_string(response.body.size());
  bytes += "\r\nConnection: close\r\n\r\n";
  bytes += response.stallAfter ? response.body.substr(0, *response.stallAfter) : response.body;
  // The offset in bytes at which sending pauses: the header block plus holdAfter, capped at the
  // body's end. With 120 header bytes, a 1000-byte body and holdAfter 300 it is 420. The
  // subtraction expects the whole body in bytes, so holdAfter goes with an unset stallAfter.
  const std::size_t held = response.holdAfter && response.release
                              ? bytes.size() - response.body.size() + std::min(*response.holdAfter, response.body.size())
                              : bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (done == held) {
      while (!*response.release && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Before the pause, writes are cut at held so that done lands on it exactly; a write crossing
    // it would skip the wait. Pieces of at most 65536 bytes also keep the length within int.
    const std::size_t until = done < held ? held : bytes.size();
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(std::min<std::size_t>(until - done, 1 << 16)));
    if (n <= 0) return finish();
    done += static_cast<std::size_t>(n);
  }
  if (response.stallAfter) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sends the TLS close notice, so the client sees a proper end rather than a cut connection.
  SSL_shutdown(ssl);
  finish();
}

UpdateConfiguration testConfiguration(const TestHttpsServer& server, const TestCertificates& certificates,
                                      const std::string& publicKeyHex, const std::string& keyId) {
  UpdateConfiguration config;
  config.connectTo = "127.0.0.1:" + std::to_string(server.port());
  config.extraCaFile = certificates.caFile.string();
  config.publicKeyHex = publicKeyHex;
  config.keyId = keyId;
  // One second keeps tests of stalled answers short.
  config.metadataStallSeconds = 1;
  config.downloadStallSeconds = 1;
  return config;
}

fs::path fakeMainProgram() { return TESSEL_FAKE_PANTILE; }

fs::path makeBundle(const fs::path& folder, const BundleOptions& options) {
  const fs::path bundle = folder / "Tessel.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" + options.identifier + "</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n\t<string>" + options.version + "</string>\n";
  // Left out on request, which gives a bundle whose property list does not name its program
  // although the program is there.
  if (options.withExecutableName) plist += "\t<key>CFBundleExecutable</key>\n\t<string>pantile</string>\n";
  plist += "</dict>\n</plist>\n";
  writeText(bundle / "Contents/Info.plist", plist);
  fs::copy_file(options.pantile.empty() ? fakeMainProgram() : options.pantile, bundle / "Contents/MacOS/pantile",
                fs::copy_options::overwrite_existing);
  // Sets the mode outright, so the program is executable whatever mode the source file had.
  fs::permissions(bundle / "Contents/MacOS/pantile", fs::perms(0755));
  writeText(bundle / "Contents/Resources/notes.txt", "release notes\n");
  // The target is relative, so the link still resolves after the bundle is moved or unpacked
  // elsewhere. Creating it throws when it exists, so each call needs a folder without an earlier
  // bundle.
  fs::create_symlink("notes.txt", bundle / "Contents/Resources/readme");
  return bundle;
}

// Paths, modes and link targets are written as given, with no check. A test can thus put in
// entries an unpacker should meet only in bad archives, such as "../x" or a fifo.
void writeArchive(const fs::path& archivePath, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, archivePath.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be set before the header is written, and it must match the data written
        // after it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::hardlink:
        // A hard link is a regular entry that names an earlier path and carries no data of its
        // own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void archiveFolder(const fs::path& archivePath, const fs::path& folder) {
  std::vector<ArchiveEntry> entries;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  // Sorting puts a folder ahead of its contents ("a" before "a/b") and makes the entry order
  // independent of the file system's.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    ArchiveEntry e;
    e.path = path.lexically_relative(folder).string();
    // lstat describes a link itself; stat would report its target, and the link would be archived
    // as a copy.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = ArchiveEntry::symlink;
      e.content = fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = ArchiveEntry::directory;
    } else {
      e.content = readFile(path);
    }
    entries.push_back(e);
  }
  writeArchive(archivePath, entries);
}

// A file that cannot be opened gives an empty string and no error, so sha256Hex of a missing file
// is the digest of zero bytes.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const fs::path& file) {
  const std::string bytes = readFile(file);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  char hex[65];
  // Each call writes two digits and a terminator that the next call overwrites. The last one
  // starts at 62 and ends the text at index 64, the array's final byte.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

}  // namespace kestrel::update::testing
