// ServiceError: the one error the media service reports to its client.
//
// It is both the value the service's own code throws and the JSON record
// {code, message, recovery} that travels in error lines (and in the Photos
// worker's response file). `code` is UPPER_SNAKE_CASE and machine-readable; the
// two texts are shown to the user as they stand. A ServiceError thrown by any
// handler reaches the client unchanged.
//
// The factory functions below hold the protocol-level errors whose texts the
// runtime itself owns; handlers keep their own errors' texts in their area (generation's
// all in service/generation/generation-texts.h).
#pragma once

#include <exception>
#include <string>

#include "platform/json/json.h"

namespace kestrel {

class ServiceError : public std::exception {
 public:
  ServiceError() = default;
  ServiceError(std::string code, std::string message, std::string recovery);

  std::string code;
  std::string message;
  std::string recovery;

  const char* what() const noexcept override { return code.c_str(); }

  // Strict: all three keys required, non-null strings; unknown keys ignored.
  static ServiceError fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;

  friend bool operator==(const ServiceError& a, const ServiceError& b) {
    return a.code == b.code && a.message == b.message && a.recovery == b.recovery;
  }

  // An action name that is none of the service's actions.
  static ServiceError unknownCommand();
  // A job stopped by its client's cancel (the generation roads and the permission reset).
  static ServiceError taskCancelled();
  // Any failure that is neither a ServiceError nor of a known kind; `numericCode` is
  // printed in the recovery text ("错误编号").
  static ServiceError unexpected(long long numericCode);
  // A failure of the media framework (decoding, composing, encoding movies).
  static ServiceError renderFailed();
  // A render project whose parameters are out of bounds (its id included).
  static ServiceError invalidProjectParameters();
};

}  // namespace kestrel
