// PhotoDiagnosticsLog: a short, shared record of recent Photos permission requests and saves
// ("photo-diagnostics.json" in the logs folder), which the feedback views show as a summary.
//
// An event holds no file name, path or media content: the operation, its outcome, the
// writing process's id, both authorization statuses, whether the two files handed to a save
// exist, are readable and how large they are, and at most four error domain/code pairs.
// The file holds one JSON array (oldest first, at most 64 events and 65536 bytes, 0600) and
// is only changed under an exclusive lock on "photo-diagnostics.json.lock", so worker
// processes and the service may use it at once; it is replaced atomically. Failures of
// append() are for the caller to ignore; logging never changes a Photos operation's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::photos {

struct PhotoDiagnosticEvent {
  enum class Operation { authorization, save };
  enum class Outcome { started, succeeded, failed, configurationError, missingIdentifier };
  struct ErrorCode {
    std::string domain;
    std::int64_t code = 0;
    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
  };
  struct Resource {
    bool exists = false;
    bool readable = false;
    std::optional<std::int64_t> bytes;
    // Probes one local file; never fails.
    static Resource probe(const std::filesystem::path& path);
  };

  std::chrono::system_clock::time_point date;  // whole seconds
  std::int32_t processID = 0;
  Operation operation = Operation::authorization;
  Outcome outcome = Outcome::started;
  std::int64_t addOnlyStatus = 0;
  std::int64_t readWriteStatus = 0;
  std::optional<Resource> photo;
  std::optional<Resource> video;
  std::vector<ErrorCode> errors;

  // An error and the errors nested in it (std::nested_exception), breadth first, at most 4;
  // a system error is "NSPOSIXErrorDomain" with its errno, anything else "other".
  static std::vector<ErrorCode> errorCodes(const std::exception_ptr& error);
};

class PhotoDiagnosticsLog {
 public:
  explicit PhotoDiagnosticsLog(std::filesystem::path file) : file_(std::move(file)) {}
  // The log of this user: <logs>/photo-diagnostics.json.
  static PhotoDiagnosticsLog shared();

  // Adds the event under the lock, keeping the last 64 events of the last 7 days within
  // 65536 bytes. Throws std::system_error (the caller ignores it).
  void append(const PhotoDiagnosticEvent& event) const;
  // Appends, ignoring every failure.
  void appendQuietly(const PhotoDiagnosticEvent& event) const noexcept;
  // At most six lines (1500 bytes) about the retained events, the newest problem first
  // among the candidates; read under the lock. Throws std::system_error when the lock
  // cannot be taken.
  std::string feedbackSummary(std::chrono::system_clock::time_point now) const;

  // The retained events (7 days before `now`, at most 64); never fails, never writes.
  std::vector<PhotoDiagnosticEvent> read(std::chrono::system_clock::time_point now) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The summary the system diagnostics carry: PhotoDiagnosticsLog::shared().feedbackSummary(now),
// or "Photos diagnostics unavailable." when it cannot be made. Never fails.
std::string photoDiagnosticsSummary(std::chrono::system_clock::time_point now);

// An event of this process at this moment, with both statuses read now.
PhotoDiagnosticEvent makePhotoEvent(PhotoDiagnosticEvent::Operation operation, PhotoDiagnosticEvent::Outcome outcome);

}  // namespace kestrel::photos
