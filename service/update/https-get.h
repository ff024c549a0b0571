// One HTTPS GET for the updater, on libcurl, with the updater's rules built in:
// redirects are followed only when `allowRedirect` approves the new address (else the
// redirect response itself is the answer), the transfer ends when no byte arrives for the
// stall limit, a body cap is enforced while bytes arrive, and a cancel flag stops it at once.
//
// Only https is spoken. Certificates are checked against the system's authorities (or, in
// test programs, the one extra authority of the update settings). Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrel::update {

// A transfer that failed (network, time-out, cancelled); what() is the user's text.
class NetworkError : public std::runtime_error {
 public:
  enum class Kind { failed, timedOut, cancelled, bodyTooLarge, notWritable };
  NetworkError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct UrlParts {
  std::string scheme, host, path;  // path percent-decoded, dot segments resolved
  bool hasPort = false;
};
// nullopt when `url` is not an absolute URL.
std::optional<UrlParts> parseUrl(const std::string& url);

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long stallSeconds = 6;
  std::uint64_t bodyLimit = 0;  // 0: no limit
  int bodyFd = -1;              // write the body here (truncated on every hop), else into `body`
  std::function<bool(const UrlParts&)> allowRedirect;
  std::function<void(double)> onProgress;  // fraction of the announced length (0 when none)
  std::stop_token stop;  // a stop aborts the transfer
};

struct HttpResponse {
  long status = -1;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
};

// Throws NetworkError.
HttpResponse httpsGet(const HttpGet& request);

}  // namespace kestrel::update
