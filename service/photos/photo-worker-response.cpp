/*
 * Carries a Photos worker's answer between its struct form and the JSON file the service reads.
 * The worker fills a PhotoWorkerResponse and hands it to publishWorkerResponse, which serialises
 * it through toJson and puts the finished text in place; fromJson is the matching reader. Both
 * directions must use the same key names, because a misspelt key would simply read as unset.
 */
#include "service/photos/photo-worker-response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "service/photos/library-files.h"

namespace kestrel::photos {

namespace js = tessel::json;
using js::Json;

PhotoWorkerResponse PhotoWorkerResponse::fromJson(const Json& value) {
  js::expectObject(value, "PhotoWorkerResponse");
  PhotoWorkerResponse r;
  r.authorized = js::optional<bool>(value, "authorized");
  r.identifier = js::optional<std::string>(value, "identifier");
  r.statusCode = js::optional<std::int64_t>(value, "statusCode");
  if (value.contains("error") && !value.at("error").is_null()) r.error = ServiceError::fromJson(value.at("error"));
  if (value.contains("imported") && !value.at("imported").is_null()) {
    r.imported = js::requiredArray(value, "imported", [](const Json& item, std::string_view) {
      return ImportedLivePhoto::fromJson(item);
    });
  }
  return r;
}

Json PhotoWorkerResponse::toJson() const {
  Json j = Json::object();
  if (authorized) j["authorized"] = *authorized;
  if (identifier) j["identifier"] = *identifier;
  if (statusCode) j["statusCode"] = *statusCode;
  if (error) j["error"] = error->toJson();
  // Tests the optional, not the list: an import that chose nothing is still written as an empty
  // array, distinct from an answer with no import result.
  if (imported) {
    Json list = Json::array();
    for (const ImportedLivePhoto& item : *imported) list.push_back(item.toJson());
    j["imported"] = std::move(list);
  }
  return j;
}

bool publishWorkerResponse(const std::filesystem::path& responsePath, const PhotoWorkerResponse& response) noexcept {
  try {
    const std::string text = js::write(response.toJson());
    const tessel::files::FileDescriptor dir(
        ::open(responsePath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    struct stat st {};
    // Checked on the open descriptor that the later calls also use, so the folder examined is the
    // one written to.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) return false;
    const std::string name = responsePath.filename().string();
    const std::string temporary = "." + name + "." + randomUuid() + ".tmp";
    tessel::files::FileDescriptor fd(
        ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = true;
    // A write may take only part of the text: if 4096 of 5000 bytes go out, the next round starts
    // at 4096 and asks for 904.
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
    // Closed before the rename, so an error reported only at close still prevents publication.
    if (!fd.close()) ok = false;
    if (ok) ok = ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) == 0;
    if (!ok) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrel::photos
