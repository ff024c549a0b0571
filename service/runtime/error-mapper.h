// ErrorMapper and the error funnel: how any failure of a request becomes the one
// ServiceError its error line carries.
//
//  - a ServiceError passes unchanged and is not logged;
//  - anything else is logged as one "[Kestrel] " line (type and contents) on standard
//    error, then ErrorMapper::map():
//      UpdateServiceError        -> its own "UPDATE_" code, message = its description
//      tessel::av::MediaError    -> RENDER_FAILED, whatever its kind and wherever it
//                                   was thrown
//      anything else             -> UNEXPECTED_ERROR, numeric code in the recovery:
//        tessel::json::DecodeError its code (4864, 4865, 4866)
//        std::system_error         its error value (errno for file-system failures)
//        other errors              -1
// Stateless and thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "service/runtime/service-error.h"

namespace kestrel {

struct ErrorMapper {
  static ServiceError map(const std::exception_ptr& error);

  // The numeric code an error carries into UNEXPECTED_ERROR.
  static long long numericCode(const std::exception_ptr& error);
  // Type and contents, for the log line.
  static std::string debugDescription(const std::exception_ptr& error);
  // The user-readable description that the update actions append to their message. A
  // payload that does not decode gets a Chinese text by its kind; the parser's detail (which
  // key, what was expected) is for the log line only.
  static std::string userDescription(const std::exception_ptr& error);
};

// The funnel at the end of every request: the ServiceError to answer its failure with.
// Logs non-ServiceError failures as described above. The update actions whose every
// failure has one code of their own bind their mapping with them (action-table.h).
ServiceError funnelError(const std::exception_ptr& error);

}  // namespace kestrel
