/*
 * Turns a captured exception into a ServiceError, a number or a text by rethrowing it inside a try
 * block and letting the first matching catch clause decide. A failure enters through
 * funnelError(), which logs its debugDescription() and then calls map(), and map() falls back on
 * numericCode() for types it has no clause for. Each step rethrows the same exception_ptr afresh,
 * so it must not be null.
 */
#include "service/runtime/error-mapper.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "platform/json/json.h"
#include "service/runtime/diagnostics-log.h"
#include "platform/av/media-error.h"
#include "service/runtime/update-service-error.h"

namespace kestrel {

namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; if it fails,
  // the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : type.name();
}

const char* kUpdateRecovery = "请确认网络和更新源后重试；当前应用不会被替换";

// What a person reads of a payload or result that does not fit its record; which key and why
// is the parser's detail, for the log line.
std::string decodeFailureText(const tessel::json::DecodeError& e) {
  switch (e.kind()) {
    case tessel::json::DecodeError::Kind::keyNotFound:
    case tessel::json::DecodeError::Kind::valueNotFound:
      return "请求数据缺少必要的内容";
    case tessel::json::DecodeError::Kind::typeMismatch:
    case tessel::json::DecodeError::Kind::dataCorrupted:
      return "请求数据的格式不正确";
    case tessel::json::DecodeError::Kind::notEncodable:
      return "结果数据无法编码";
  }
  // Reached only by a kind outside the cases above.
  return "请求数据的格式不正确";
}

}  // namespace

ServiceError ErrorMapper::map(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e;
  } catch (const UpdateServiceError& e) {
    return {e.code(), e.description(), kUpdateRecovery};
  } catch (const tessel::av::MediaError&) {
    // Every kind: a source that will not open, decode or encode fails the render.
    return ServiceError::renderFailed();
  } catch (...) {
    // A std::system_error holding ENOENT lands here, and numericCode() rethrows it to get 2.
    return ServiceError::unexpected(numericCode(error));
  }
}

long long ErrorMapper::numericCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const tessel::json::DecodeError& e) {
    return e.code();
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const tessel::av::MediaError& e) {
    return e.code();
  } catch (...) {
    return -1;
  }
}

std::string ErrorMapper::debugDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return "ServiceError(code: " + e.code + ", message: " + e.message + ", recovery: " + e.recovery + ")";
  } catch (const std::exception& e) {
    // For a polymorphic type, typeid of the reference gives the dynamic type, so a derived
    // exception is logged under its own name.
    return typeName(typeid(e)) + "(" + e.what() + ")";
  } catch (...) {
    return "unknown error";
  }
}

std::string ErrorMapper::userDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e.message;
  } catch (const UpdateServiceError& e) {
    return e.description();
  } catch (const tessel::json::DecodeError& e) {
    return decodeFailureText(e);
  } catch (const std::exception& e) {
    // Clauses are tried in order: placed earlier, this one would take any type derived from
    // std::exception.
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

ServiceError funnelError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e;
  } catch (...) {
  }
  // Logged before map() reduces the failure, since an unexpected one keeps only its number there.
  logDiagnostic("[Kestrel] ", ErrorMapper::debugDescription(error));
  return ErrorMapper::map(error);
}

}  // namespace kestrel
