// UpdateServiceError: the updater's error type, one case per way an update can fail.
//
// The updater throws it; the request boundary maps each case to its own
// "UPDATE_" code (ErrorMapper), except for the metadata fetch and the download,
// whose every failure is reported under the action's own code. `description()`
// is the user's text for the case; ErrorMapper uses it as the message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrel {

class UpdateServiceError : public std::exception {
 public:
  enum class Case {
    invalidURL,
    downloadFailed,
    sizeMismatch,
    sha256Mismatch,
    dmgMountFailed,
    stagingFailed,
    invalidStagedApp,
    signatureValidationFailed,
    missingIntegrity,
    appNotFoundInDMG,
  };

  static UpdateServiceError invalidURL(std::string text);
  static UpdateServiceError downloadFailed(std::string text);
  static UpdateServiceError sizeMismatch(std::int64_t expected, std::int64_t actual);
  static UpdateServiceError sha256Mismatch(std::string expected, std::string actual);
  static UpdateServiceError dmgMountFailed(std::string text);
  static UpdateServiceError stagingFailed(std::string text);
  static UpdateServiceError invalidStagedApp(std::string text);
  static UpdateServiceError signatureValidationFailed(std::string text);
  static UpdateServiceError missingIntegrity();
  static UpdateServiceError appNotFoundInDMG();

  Case kind() const { return case_; }
  // The user-readable description of this failure (Simplified Chinese).
  const std::string& description() const { return description_; }
  // The protocol code of this case ("UPDATE_SIZE_MISMATCH", ...).
  const char* code() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  UpdateServiceError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
  Case case_;
  std::string description_;
};

}  // namespace kestrel
