/*
 * Builds the service's error records and carries them through JSON: toJson writes the same three
 * keys that fromJson reads, so a record survives the round trip unchanged.
 */
#include "service/runtime/service-error.h"

#include <utility>

namespace kestrel {

namespace json = tessel::json;

// All three arguments are strings, so a swapped pair still compiles; the factories below rely on
// this order.
ServiceError::ServiceError(std::string code, std::string message, std::string recovery)
    : code(std::move(code)), message(std::move(message)), recovery(std::move(recovery)) {}

ServiceError ServiceError::fromJson(const json::Json& value) {
  // Checked first, so the key look-ups below only ever see an object.
  json::expectObject(value, "error");
  return ServiceError(json::required<std::string>(value, "code"),
                      json::required<std::string>(value, "message"),
                      json::required<std::string>(value, "recovery"));
}

json::Json ServiceError::toJson() const {
  return json::Json{{"code", code}, {"message", message}, {"recovery", recovery}};
}

ServiceError ServiceError::unknownCommand() {
  return {"UNKNOWN_COMMAND", "无法识别这个操作", "请重新启动 App"};
}

ServiceError ServiceError::taskCancelled() {
  return {"TASK_CANCELLED", "已取消生成", "编辑状态已保留"};
}

ServiceError ServiceError::unexpected(long long numericCode) {
  // The sign is kept: -1 ends the text with "错误编号：-1".
  return {"UNEXPECTED_ERROR", "未能完成 Live Photo",
          "项目仍然保留，请重试。错误编号：" + std::to_string(numericCode)};
}

ServiceError ServiceError::renderFailed() {
  return {"RENDER_FAILED", "视频生成失败", "请确认素材可正常播放后重试"};
}

// The 1–15 range is fixed text, not computed from a limit.
ServiceError ServiceError::invalidProjectParameters() {
  return {"INVALID_PROJECT", "项目参数无效，Live 时长须为 1–15 秒", "请返回编辑器并重新生成"};
}

}  // namespace kestrel
