#include "service/runtime/error-mapper.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "platform/json/json.h"
#include "service/runtime/diagnostics-log.h"
#include "service/runtime/media-framework-error.h"
#include "service/runtime/update-service-error.h"

namespace kestrel {

namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : type.name();
}

const char* kUpdateRecovery = "请确认网络和更新源后重试；当前应用不会被替换";

}  // namespace

ServiceError ErrorMapper::map(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e;
  } catch (const UpdateServiceError& e) {
    return {e.code(), e.description(), kUpdateRecovery};
  } catch (const MediaFrameworkError&) {
    return ServiceError::renderFailed();
  } catch (...) {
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
  } catch (const MediaFrameworkError& e) {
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
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

ServiceError funnelError(std::string_view action, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e;
  } catch (...) {
  }
  logDiagnostic("[Kestrel] ", ErrorMapper::debugDescription(error));
  if (action == "fetchUpdateMetadata") {
    return {"UPDATE_METADATA_FAILED", "更新源请求失败：" + ErrorMapper::userDescription(error),
            "请检查网络后重试；应用会在源恢复后再次检查"};
  }
  if (action == "downloadAndPrepareUpdate") {
    return {"UPDATE_DOWNLOAD_FAILED", "下载更新失败：" + ErrorMapper::userDescription(error),
            "请检查网络后重试；当前应用不会被替换"};
  }
  return ErrorMapper::map(error);
}

}  // namespace kestrel
