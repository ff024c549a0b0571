/*
 * Runs one blocking GET as a chain of single requests, because redirects are judged here and not
 * by libcurl. For every hop httpsGet builds a fresh handle and a Transfer; the callbacks fill the
 * response or the caller's descriptor, report progress, and abort on a cap, a stop or a stall. A
 * callback can only tell libcurl to quit, so the reason is left in Transfer where needed, and
 * httpsGet reads those flags before the result code. parseUrl gives the redirect check a decoded,
 * resolved path to judge.
 */
#include "service/update/https-get.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "service/runtime/diagnostics-log.h"
#include "service/update/update-config.h"
#include "service/update/update-texts.h"

namespace kestrel::update {
namespace {

// Hops count from 0, so up to 10 redirects are followed with 11 requests; a further redirect is
// returned as the answer.
constexpr int kMaxRedirects = 10;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Decodes once and no further: %252e becomes %2e, not a dot. An incomplete or non-hex escape such
// as %4 or %zz is copied as it stands.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Resolves "." and ".." segments, so a prefix check sees where the path really leads.
std::string normalizePath(const std::string& path) {
  // The parts act as a stack: in /a/./b/../c, b is pushed and popped again, which leaves /a/c.
  // Doubled slashes collapse, a trailing slash survives as an empty last part, and .. at the root
  // does nothing.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != "." && !(part.empty() && slash != std::string::npos)) {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// State of one hop, shared by the callbacks and httpsGet. lastCount starts at -1 so that the first
// progress call, even with 0 bytes, counts as a change and starts the stall clock.
struct Transfer {
  const HttpGet* request = nullptr;
  HttpResponse* response = nullptr;
  std::uint64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  bool stalled = false;
  curl_off_t lastCount = -1;
  curl_off_t lastReported = 0;
  std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
};

// Returning fewer than n bytes makes libcurl fail the transfer. The cap is tested before the block
// is stored, so a block that crosses it is dropped whole; exactly bodyLimit bytes still pass.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  if (t->request->bodyLimit && t->received > t->request->bodyLimit) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  if (t->request->bodyFd >= 0) {
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t->request->bodyFd, data + done, n - done);
      if (w <= 0) {
        t->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) t->response->headers.clear();  // a new response begins
  // Splits at the first colon, so a value may hold more of them: "ETag: a:b" is stored as etag
  // with a:b. Lines without a colon, such as the blank last one, are skipped.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
    value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
    t->response->headers[name] = value;
  }
  return size * count;
}

// libcurl calls this about once a second even when no bytes move, which lets a stop or a stall be
// noticed on a silent connection.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // One report per arrival of bytes, as a download delegate gets; idle calls report nothing.
  if (t->request->onProgress && now > 0 && now != t->lastReported) {
    t->lastReported = now;
    double fraction = total < 1 ? 0.0 : std::clamp(static_cast<double>(now) / static_cast<double>(total), 0.0, 1.0);
    t->request->onProgress(fraction);
  }
  if (t->request->stop.stop_requested()) return 1;  // aborts the transfer
  // The stall limit: no byte for that long ends the transfer (connecting included).
  const auto clock = std::chrono::steady_clock::now();
  // With a limit of 6 seconds, a count that last changed at second 10 ends the transfer at the
  // first call from second 16 on.
  if (now != t->lastCount) {
    t->lastCount = now;
    t->lastByte = clock;
  } else if (clock - t->lastByte >= std::chrono::seconds(t->request->stallSeconds)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The person's text for a failed transfer, by its kind.
const char* failureText(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return texts::kHostNotFound;
    case CURLE_COULDNT_CONNECT:
      return texts::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return texts::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return texts::kCertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return texts::kSecureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return texts::kConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return texts::kBadReply;
    default:
      return texts::kNetworkFailed;
  }
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // Schemes libcurl cannot fetch still parse, so whoever judges the parts has to look at the
  // scheme too.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text) {
      out = text;
      curl_free(text);
      return true;
    }
    return false;
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  std::string port, rawPath;
  parts.hasPort = get(CURLUPART_PORT, port);
  get(CURLUPART_PATH, rawPath);
  // Decoding comes first so that %2e%2e is seen as .. and resolved: /a/%2e%2e/b gives /b.
  parts.path = normalizePath(percentDecode(rawPath));
  return parts;
}

HttpResponse httpsGet(const HttpGet& request) {
  initCurlOnce();
  const UpdateConfiguration config = updateConfiguration();
  HttpResponse response;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw NetworkError(NetworkError::Kind::failed, texts::kCannotConnect);
    response = {};
    // A redirect's own body may already be in the file. Truncating alone would keep the old offset
    // and open the next body with a gap of zeros, so both calls are needed and bodyFd must be
    // seekable. The caller keeps ownership of it.
    if (request.bodyFd >= 0 && (::ftruncate(request.bodyFd, 0) != 0 || ::lseek(request.bodyFd, 0, SEEK_SET) != 0)) {
      throw NetworkError(NetworkError::Kind::notWritable, texts::kCannotWriteDownload);
    }
    Transfer transfer{&request, &response};
    curl_slist* headers = nullptr;
    // The same headers go out on every hop, redirected ones included. libcurl keeps the list by
    // pointer, so it is freed only after the transfer.
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_slist* connectTo = nullptr;
    // Empty host and port fields match every request, so localhost:8443 becomes ::localhost:8443.
    // Only the connection moves; the certificate is still checked against the URL's host.
    if (!config.connectTo.empty()) connectTo = curl_slist_append(connectTo, ("::" + config.connectTo).c_str());
    CURL* c = curl.get();
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.stallSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Progress calls are off by default, and both the stop and the stall check in onProgress
    // depend on them.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
    if (!config.extraCaFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, config.extraCaFile.c_str());
      // Without this the default certificate folder would still be accepted beside the one file.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    const CURLcode result = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);

    // The flags come first because libcurl reports a crossed cap and a failed write alike as a
    // write error, and a stall and a stop alike as an abort. An abort without the stalled flag is
    // therefore a stop.
    if (transfer.tooLarge) throw NetworkError(NetworkError::Kind::bodyTooLarge, texts::kResponseTooLarge);
    if (transfer.writeFailed) throw NetworkError(NetworkError::Kind::notWritable, texts::kCannotWriteDownload);
    if (transfer.stalled) throw NetworkError(NetworkError::Kind::timedOut, texts::kTimedOut);
    if (result == CURLE_ABORTED_BY_CALLBACK) throw NetworkError(NetworkError::Kind::cancelled, texts::kCancelled);
    if (result != CURLE_OK) {
      // The library's own words help whoever reads the log; the person gets the kind. A
      // redirected address can carry a signed query, so only its host and path are logged.
      const auto where = parseUrl(url);
      logDiagnostic("[UpdateService] ", (where ? where->host + where->path : std::string("?")) + ": " + curl_easy_strerror(result) +
                                            (*detail ? std::string(" (") + detail + ")" : ""));
      const auto kind = result == CURLE_OPERATION_TIMEDOUT ? NetworkError::Kind::timedOut : NetworkError::Kind::failed;
      throw NetworkError(kind, failureText(result));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* location = nullptr;
    // libcurl gives the target as an absolute URL, also for a relative Location header. The string
    // belongs to the handle, so it is copied into url before this hop ends.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (response.status < 300 || response.status > 399 || !location || hop >= kMaxRedirects) return response;
    auto next = parseUrl(location);
    if (!next || !request.allowRedirect || !request.allowRedirect(*next)) return response;
    url = location;
  }
}

}  // namespace kestrel::update
