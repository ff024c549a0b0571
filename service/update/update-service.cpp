/*
 * Fetches release metadata, downloads and stages an update of the application, looks up a staged
 * one and starts its installation. A download runs as a chain: the address is checked, the archive
 * goes into a private file, its size and hash are verified, it is unpacked, copied and checked,
 * then swapped into the "staged" folder and recorded in a manifest. That folder and manifest are
 * the state the later calls share: lookup reads them and discards what no longer holds, and
 * installation refuses a bundle that does not match them. Cancellation travels as a stop token,
 * and failures travel as exceptions.
 */
#include "service/update/update-service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <stop_token>
#include <system_error>

#include <openssl/evp.h>

#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "service/generation/render-stages.h"
#include "service/generation/uuid.h"
#include "service/runtime/service-error.h"
#include "service/runtime/update-service-error.h"
#include "service/update/bundle-validation.h"
#include "service/update/https-get.h"
#include "service/update/release-archive.h"
#include "service/update/update-config.h"
#include "service/update/update-texts.h"
#include "service/update/update-version.h"
#include "service/update/updates-folder.h"

namespace kestrel::update {
namespace fs = std::filesystem;

namespace {

// 2,097,152 bytes. The error text in fetchMetadata names 2 MiB, so the two have to change
// together.
constexpr std::uint64_t kMetadataLimit = 2 * 1024 * 1024;

ServiceError cancelledError() { return {"UPDATE_CANCELLED", "更新下载已取消", "可随时重新检查更新"}; }

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string toValidUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // Each pass consumes one whole character or one invalid piece, and i moves on by at least one
    // byte, so the loop ends on any input.
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int length = 0;
    // lo and hi bound the second byte alone; later bytes of a sequence may be anything from 0x80
    // to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they keep length 0, like stray
    // continuation bytes and 0xF5 and above.
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // The same for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4 at
      // most 0x8F to stay within U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      // On a mismatch j stays on the offending byte, which is then looked at afresh as a possible
      // start. For E2 82 41 the first two bytes give one U+FFFD and 41 still comes out as "A".
      // Input that ends in mid-sequence takes the same way.
      if (j >= n || s[j] < min || s[j] > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in, i, static_cast<std::size_t>(length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// A header's value read as a whole decimal integer with an optional sign.
std::optional<std::int64_t> headerInteger(const HttpResponse& response, const char* name) {
  auto it = response.headers.find(name);
  if (it == response.headers.end()) return std::nullopt;
  std::string_view v = it->second;
  // from_chars accepts a minus sign but no plus, so one leading plus is taken off by hand; a
  // second one makes the value invalid.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
  // The number must reach the end of the text: "120" gives 120, while "120s", a date or a value
  // beyond 64 bits gives nullopt.
  if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---- metadata ----

UpdateMetadataResponse fetchMetadata(const std::string& source, const std::optional<std::string>& version,
                                     RequestContext& context) {
  // The HTTP status is handed back rather than judged here: an error answer returns normally, with
  // its body and the two rate-limit values for the caller to act on. Exceptions mean an unusable
  // source or version, or a failed transfer.
  const UpdateConfiguration config = updateConfiguration();
  const std::string releasesPrefix = "/repos/" + config.releaseRepositoryOwner + "/tessel/releases";
  std::string url;
  if (source == "quillon") {
    if (version) throw UpdateServiceError::invalidURL("自有源不接受版本参数");
    url = "https://" + config.ownUpdateHost + "/tessel-download-stats.json";
  } else if (source == "github") {
    if (!version) {
      url = "https://" + config.releaseApiHost + releasesPrefix + "/latest";
    } else {
      // The version is brought to one form before it enters the path: "v1.2.3" and "1.2.3" both
      // end as ".../tags/v1.2.3". A single leading "v" is removed, and the rest must pass
      // isPlainVersion.
      std::string cleaned(trimVersionText(*version));
      if (!cleaned.empty() && cleaned.front() == 'v') cleaned.erase(0, 1);
      if (!isPlainVersion(cleaned)) throw UpdateServiceError::invalidURL("无效的 GitHub 版本");
      url = "https://" + config.releaseApiHost + releasesPrefix + "/tags/v" + cleaned;
    }
  } else {
    throw UpdateServiceError::invalidURL("不支持的更新源");
  }

  // Ties the transfer to the request's id, so that its token can stop httpsGet. The job lives
  // until the function returns.
  const auto job = context.beginJob(context.requestId());
  HttpGet request;
  request.url = url;
  request.headers = {source == "github" ? "Accept: application/vnd.github+json" : "Accept: application/json",
                     "User-Agent: Tessel-Updater/1"};
  request.stallSeconds = config.metadataStallSeconds;
  request.bodyLimit = kMetadataLimit;
  request.stop = job.token();
  // Redirects may lead to the own metadata file or to paths under the repository's releases, over
  // https without an explicit port. The captured references are to locals that outlive the
  // httpsGet call.
  request.allowRedirect = [&config, &releasesPrefix](const UrlParts& to) {
    if (to.scheme != "https" || to.hasPort) return false;
    if (to.host == config.ownUpdateHost && to.path == "/tessel-download-stats.json") return true;
    return to.host == config.releaseApiHost && to.path.rfind(releasesPrefix, 0) == 0;
  };
  HttpResponse response;
  try {
    response = httpsGet(request);
  } catch (const NetworkError& e) {
    if (e.kind() == NetworkError::Kind::bodyTooLarge) {
      throw UpdateServiceError::downloadFailed("更新元数据超过 2 MiB，已停止处理");
    }
    throw;
  }
  UpdateMetadataResponse result;
  result.status = response.status;
  // The body is cleaned after the transfer, so the size limit counts the bytes received; the
  // result can be longer, since one bad byte becomes three.
  result.body = toValidUtf8(response.body);
  result.retryAfter = headerInteger(response, "retry-after");
  result.rateLimitReset = headerInteger(response, "x-ratelimit-reset");
  return result;
}

// ---- download, verification and staging ----

namespace {

// The stages of a download as the page sees them (core/model/render-stage.h). Each stage
// name runs its own 0–1: "downloading" and "verifying" report their own way through,
// "preparing" is reported once at the start of each of its steps and once when recorded.
namespace downloadStages {
using Stage = tessel::core::RenderStage;
constexpr Stage downloading{"downloading", 0, 1};
constexpr Stage verifying{"verifying", 0, 1};
// The five "preparing" stages share one 0–1 scale, so their values must rise in the order the
// steps run: unpack 0.1, find 0.4, copy 0.6, check 0.9, recorded 1.0.
constexpr Stage unpacking{"preparing", 0.1};
constexpr Stage findingApp{"preparing", 0.4};
constexpr Stage copying{"preparing", 0.6};
constexpr Stage checking{"preparing", 0.9};
constexpr Stage recorded{"preparing", 1.0};
}  // namespace downloadStages

using RenderStages::report;

// What one download made; the destructor removes whatever did not become the staged update.
struct DownloadScratch {
  // An empty path means there is nothing to remove. The archive and the unpacked folder go after a
  // success too.
  fs::path archive;
  fs::path mount;
  // Cleared by record() once the folder has become the staged update; until then it is deleted on
  // any exit.
  fs::path freshStaging;
  tessel::files::FileDescriptor fd;
  ~DownloadScratch() {
    std::error_code ec;
    // The file is closed before it is removed. The error_code overloads keep a failed removal from
    // throwing out of the destructor.
    fd.reset();
    if (!mount.empty()) fs::remove_all(mount, ec);
    if (!archive.empty()) fs::remove(archive, ec);
    if (!freshStaging.empty()) fs::remove_all(freshStaging, ec);
  }
};

std::string lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path makePrivateFolder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X's in the string's own buffer, so pattern holds the real name
  // afterwards. The folder is created with mode 0700.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot create a folder in " + parent.string());
  }
  return pattern;
}

// A download cancelled after its transfer ends as "UPDATE_CANCELLED".
void stopIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw cancelledError();
}

// The release's address: the own download or an asset of the release repository. Returns
// the release's source.
std::string checkedSource(const DownloadUpdateEnvelope& e, const UpdateConfiguration& config) {
  const auto url = parseUrl(e.dmgUrl);
  if (!url) throw UpdateServiceError::invalidURL(e.dmgUrl);
  // The own download is matched as a whole string; any other address has to pass the scheme, port,
  // host and path checks below.
  const bool own = e.dmgUrl == ownDownloadURL();
  const std::string assetPrefix = "/" + config.releaseRepositoryOwner + "/tessel/releases/download/";
  if (!own && !(url->scheme == "https" && !url->hasPort && url->host == config.releaseWebHost &&
                url->path.rfind(assetPrefix, 0) == 0)) {
    throw UpdateServiceError::invalidURL(e.dmgUrl);
  }
  // A source given in the envelope takes precedence over the one derived from the address, but
  // does not loosen the address check above.
  const std::string source = e.expectedSource.value_or(own ? "quillon" : "github");
  if (source != "quillon" && source != "github") throw UpdateServiceError::invalidURL("不支持的更新来源");
  return source;
}

void checkIntegrityData(const DownloadUpdateEnvelope& e) {
  static const std::regex hex64("^[a-fA-F0-9]{64}$");
  // Each value is tested for presence before it is read. The later steps dereference size, hash
  // and version without asking again, so this has to run before download().
  if (!e.expectedSha256 || !std::regex_match(*e.expectedSha256, hex64) || !e.expectedSize || *e.expectedSize < 1 ||
      !e.expectedVersion || !isPlainVersion(*e.expectedVersion)) {
    throw UpdateServiceError::missingIntegrity();
  }
}

// Transfer, straight into a new private file of the updates folder.
void download(const DownloadUpdateEnvelope& e, const UpdateConfiguration& config, const fs::path& updates,
              const std::stop_token& stop, const RequestContext& context, DownloadScratch& scratch) {
  // The path is stored before the file exists, so the scratch destructor covers it from the moment
  // it is created.
  scratch.archive = updates / ("update-" + makeUuidString() + ".tar.zst");
  // O_EXCL makes an existing name an error instead of reusing that file. It is opened for reading
  // as well because verify() reads back through the same descriptor.
  scratch.fd.reset(::open(scratch.archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!scratch.fd) {
    // The open failed, so whatever has this name was not made here and must not be deleted by the
    // destructor.
    scratch.archive.clear();
    throw UpdateServiceError::downloadFailed("无法保存下载文件：" + std::string(std::strerror(errno)));
  }
  report(context, downloadStages::downloading, 0);
  HttpGet request;
  request.url = e.dmgUrl;
  request.stallSeconds = config.downloadStallSeconds;
  // The descriptor is lent; scratch keeps ownership and closes it.
  request.bodyFd = scratch.fd.get();
  // A server that sends more than the release's announced size is wrong either way: stop
  // there rather than fill the disk before the size check.
  request.bodyLimit = static_cast<std::uint64_t>(*e.expectedSize);
  request.stop = stop;
  request.onProgress = [&context](double fraction) { report(context, downloadStages::downloading, fraction); };
  // The first address was checked by checkedSource; this judges the hops after it. On the own host
  // just the archive's path is accepted, while the release web host and the listed asset hosts may
  // redirect to any path.
  request.allowRedirect = [&config](const UrlParts& to) {
    if (to.scheme != "https" || to.hasPort) return false;
    if (to.host == config.ownUpdateHost && to.path == "/" + releaseArchiveName()) return true;
    if (to.host == config.releaseWebHost) return true;
    for (const auto& host : config.releaseAssetHosts) {
      if (to.host == host) return true;
    }
    return false;
  };
  HttpResponse response;
  try {
    response = httpsGet(request);
  } catch (const NetworkError& error) {
    // Write failures and oversized bodies become download errors with a readable cause; other
    // network errors pass through unchanged.
    if (error.kind() == NetworkError::Kind::notWritable) {
      throw UpdateServiceError::downloadFailed("无法保存下载文件：" + std::string(error.what()));
    }
    if (error.kind() == NetworkError::Kind::bodyTooLarge) throw UpdateServiceError::downloadFailed(error.what());
    throw;
  }
  // httpsGet returns normally for error statuses too. Without this a 404 would go on to verify()
  // and be reported as a wrong size.
  if (response.status < 200 || response.status > 299) {
    throw UpdateServiceError::downloadFailed("HTTP 状态码 " + std::to_string(response.status));
  }
  // A cancel that arrives as the transfer finishes is caught here, before the stage is reported as
  // complete.
  stopIfCancelled(stop);
  report(context, downloadStages::downloading, 1);
}

// Verification: size and SHA-256 of the downloaded file, read back in 1 MiB chunks.
void verify(int fd, std::int64_t expectedSize, const std::string& expectedSha256, const std::stop_token& stop,
            const RequestContext& context) {
  // The transfer left the file offset at the end of the written data, so reading has to start over
  // from the beginning.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw UpdateServiceError::downloadFailed("无法读取本地更新缓存文件");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 20);
  std::int64_t count = 0;
  for (;;) {
    // Short reads are fine: n bytes are hashed and counted, whatever the chunk size. Zero is the
    // end of the file.
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;  // a failed read ends the reading; the size check reports it
    stopIfCancelled(stop);
    EVP_DigestUpdate(sha.get(), chunk.data(), static_cast<std::size_t>(n));
    count += n;
  }
  // Size is compared before the hash, so a truncated file is reported with both sizes rather than
  // as a hash mismatch.
  if (count != expectedSize) throw UpdateServiceError::sizeMismatch(expectedSize, count);
  report(context, downloadStages::verifying, 0);
  unsigned char digest[32];
  unsigned int digestSize = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digestSize);
  char hexDigest[65];
  // 32 bytes give 64 digits plus the terminator, hence 65. Each call writes two digits and a NUL
  // that the next one overwrites; byte 0x0a becomes "0a", keeping its leading zero.
  for (int i = 0; i < 32; ++i) std::snprintf(hexDigest + 2 * i, 3, "%02x", digest[i]);
  // The digest is printed in lower case, while checkIntegrityData accepts either case, so the
  // expected text is lowered first.
  if (lowercase(expectedSha256) != hexDigest) throw UpdateServiceError::sha256Mismatch(expectedSha256, hexDigest);
  report(context, downloadStages::verifying, 1);
  stopIfCancelled(stop);
}

// Unpack ("mount") into a fresh private folder; returns the application at its top level,
// the first "*.app" folder by name.
fs::path unpack(DownloadScratch& scratch, const std::stop_token& stop, const RequestContext& context) {
  report(context, downloadStages::unpacking);
  // Stored in scratch at once, so a half-unpacked folder is removed if extraction throws.
  scratch.mount = makePrivateFolder(tessel::paths::temporaryDirectory(), "TesselMount-");
  try {
    extractReleaseArchive(scratch.archive, scratch.mount, stop);
  } catch (const ArchiveError& error) {
    // A cancelled extraction can surface as an ArchiveError; asking the token first keeps it from
    // being shown as a damaged archive.
    stopIfCancelled(stop);
    throw UpdateServiceError::dmgMountFailed(error.what());
  }
  report(context, downloadStages::findingApp);
  std::error_code ec;
  std::vector<fs::path> top;
  // If the folder cannot be opened, the iterator is empty and the search ends in appNotFoundInDMG.
  for (const auto& entry : fs::directory_iterator(scratch.mount, ec)) top.push_back(entry.path());
  // Directory order is unspecified; sorting makes the choice repeatable when there are several,
  // "A.app" before "B.app".
  std::sort(top.begin(), top.end());
  for (const auto& path : top) {
    // symlink_status does not follow links, so a link named "*.app" is passed over even if it
    // points to a folder.
    if (path.extension() == ".app" && fs::is_directory(fs::symlink_status(path, ec))) return path;
  }
  throw UpdateServiceError::appNotFoundInDMG();
}

// Stage into a fresh folder and check the copy there; the staged update in place stays
// until this one has passed. Returns the installed application the update is to replace.
fs::path stage(const fs::path& app, const std::string& expectedVersion, const fs::path& updates,
               DownloadScratch& scratch, const std::stop_token& stop, const RequestContext& context) {
  report(context, downloadStages::copying);
  // Created inside the updates folder so that record() can move it into place with a plain rename,
  // without a second copy.
  scratch.freshStaging = makePrivateFolder(updates, "staging-");
  const fs::path freshBundle = scratch.freshStaging / app.filename();
  stopIfCancelled(stop);
  std::error_code ec;
  // Links inside the bundle are copied as links; following them would duplicate their targets and
  // change the bundle's layout.
  fs::copy(app, freshBundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw UpdateServiceError::stagingFailed(ec.message());
  report(context, downloadStages::checking);
  // The version is read from the copy, not from the unpacked original, so the check covers what
  // will be installed.
  const auto plist = readInfoPlist(freshBundle / "Contents/Info.plist");
  std::optional<std::string> stagedVersion;
  if (plist && plist->count("CFBundleShortVersionString")) stagedVersion = plist->at("CFBundleShortVersionString");
  const fs::path target = locateTargetAppPath();
  // The comparison is of exact text: an expected "1.2.0" does not match a bundle that says "1.2".
  // A missing version fails as well.
  if (!stagedVersion || *stagedVersion != expectedVersion) {
    throw UpdateServiceError::invalidStagedApp("版本不匹配：预期 v" + expectedVersion + "，实际 " +
                                               stagedVersion.value_or("未知"));
  }
  validateStagedBundle(freshBundle, expectedVersion);
  return target;
}

// Swap the fresh staging in, then record it.
PreparedUpdateResult record(const DownloadUpdateEnvelope& e, const std::string& source, const fs::path& app,
                            const fs::path& target, const fs::path& updates, DownloadScratch& scratch,
                            const RequestContext& context) {
  // There is one staged slot, so a new update takes the place of the earlier one.
  const fs::path staged = updates / "staged";
  std::error_code ec;
  fs::path previous;
  // symlink_status also sees a dangling link, which exists() on the path itself would report as
  // absent.
  if (fs::exists(fs::symlink_status(staged, ec))) {
    previous = updates / ("staged.old-" + makeUuidString());
    // A folder cannot be renamed onto one that has content, so the old staging is moved aside
    // first and deleted after the new one is in place.
    fs::rename(staged, previous);
  }
  fs::rename(scratch.freshStaging, staged);
  // The folder now belongs to the staged slot and no longer to the scratch.
  scratch.freshStaging.clear();
  if (!previous.empty()) fs::remove_all(previous, ec);

  StagedUpdateManifest manifest;
  manifest.version = *e.expectedVersion;  // the staged copy's own version, checked equal
  // Built from the final folder, since the fresh one has lost its name. installAndRelaunch
  // compares its argument with this exact string.
  manifest.stagedAppPath = (staged / app.filename()).string();
  manifest.targetAppPath = target.string();
  manifest.dmgUrl = e.dmgUrl;
  manifest.sha256 = lowercase(*e.expectedSha256);
  manifest.size = *e.expectedSize;
  manifest.source = source;
  manifest.releaseNotes = e.releaseNotes;
  manifest.htmlUrl = e.htmlUrl;
  manifest.publishedAt = e.publishedAt;
  manifest.isCritical = e.isCritical;
  manifest.downloadedAt = iso8601Now();
  try {
    writeStagedManifest(manifest);
  } catch (...) {
    fs::remove_all(staged, ec);  // a bundle without its record is no staged update
    throw;
  }
  // Reported after the manifest is written, so 1.0 means that a later lookup can find the update.
  report(context, downloadStages::recorded);
  return manifest.preparedResult();
}

}  // namespace

PreparedUpdateResult downloadAndPrepare(const DownloadUpdateEnvelope& e, RequestContext& context) {
  const UpdateConfiguration config = updateConfiguration();
  const std::string source = checkedSource(e, config);
  // Declared before the job, so the job ends first and the clean-up follows. An exception in any
  // later step unwinds through both.
  DownloadScratch scratch;
  const auto job = context.beginJob(context.requestId());
  // Runs before anything is created on disk, and makes the dereferences of the optional fields
  // below valid.
  checkIntegrityData(e);

  const fs::path updates = updatesDirectory();
  download(e, config, updates, job.token(), context, scratch);
  // Nothing is unpacked until size and hash have matched. The descriptor stays open until scratch
  // is destroyed.
  verify(scratch.fd.get(), *e.expectedSize, *e.expectedSha256, job.token(), context);
  const fs::path app = unpack(scratch, job.token(), context);
  const fs::path target = stage(app, *e.expectedVersion, updates, scratch, job.token(), context);
  return record(e, source, app, target, updates, scratch, context);
}

// ---- lookup ----

std::optional<PreparedUpdateResult> stagedUpdate() {
  // The lookup has a side effect: an update that fails any of the checks below is cleaned up as
  // well as reported as absent.
  auto manifest = readStagedManifest();
  auto fail = [] {
    cleanupStaleStaging();
    return std::nullopt;
  };
  if (!manifest || !manifest->hasIntegrity()) return fail();
  std::error_code ec;
  if (!fs::exists(manifest->stagedAppPath, ec) || !fs::exists(fs::path(manifest->stagedAppPath) / "Contents/MacOS", ec)) {
    return fail();
  }
  // When the running version is unknown this check is skipped and the staged update is kept.
  if (auto running = currentRunningAppVersion()) {
    if (isVersionNewer(manifest->version, *running) == false) return fail();
  }
  try {
    // Any exception from the validation means that the update is unusable, so the caller gets
    // nullopt instead of an error.
    validateStagedBundle(manifest->stagedAppPath, manifest->version);
  } catch (...) {
    return fail();
  }
  return manifest->preparedResult();
}

// ---- install ----

void installAndRelaunch(const std::string& stagedAppPath, const std::optional<std::string>& targetAppPath,
                        const InstallOptions& options) {
  const fs::path staged(stagedAppPath);
  std::error_code ec;
  // With an error_code, a path that cannot be examined counts as missing and is refused.
  if (stagedAppPath.empty() || !fs::exists(staged, ec) || !fs::exists(staged / "Contents/MacOS", ec)) {
    throw UpdateServiceError::invalidStagedApp(stagedAppPath);
  }
  const auto plist = readInfoPlist(staged / "Contents/Info.plist");
  if (!plist || !plist->count("CFBundleShortVersionString")) throw UpdateServiceError::invalidStagedApp(stagedAppPath);
  const std::string version = plist->at("CFBundleShortVersionString");
  // A missing name is passed on to the script as an empty argument, which keeps the argument's
  // position.
  const std::string executableName = plist->count("CFBundleExecutable") ? plist->at("CFBundleExecutable") : "";
  const auto manifest = readStagedManifest();
  // Path and version must equal the manifest's, so a bundle that was swapped or edited to another
  // version since staging is refused.
  if (!manifest || manifest->stagedAppPath != stagedAppPath || manifest->version != version || !manifest->hasIntegrity()) {
    throw UpdateServiceError::invalidStagedApp("暂存清单与更新应用不匹配");
  }
  // Only the staged update itself is ever installed, never a bundle elsewhere.
  const fs::path updates = updatesDirectory();
  // The bundle must lie directly in the slot: "staged/X.app" passes, "staged/sub/X.app" does not.
  if (staged.parent_path() != updates / "staged") throw UpdateServiceError::invalidStagedApp("暂存清单与更新应用不匹配");
  validateStagedBundle(staged, version);

  // The install target is this application, never a place the page names.
  const fs::path target = locateTargetAppPath(options.runningExecutable);
  // The page's path can only confirm the target. lexically_normal compares text without touching
  // the disk, so "/opt/./X.app" equals "/opt/X.app", but a link to the same place does not.
  if (targetAppPath && fs::path(*targetAppPath).lexically_normal() != target.lexically_normal()) {
    throw UpdateServiceError::invalidStagedApp(texts::kTargetDiffers);
  }

  // One install at a time: the lock passes to the script and is held until it ends.
  static std::mutex installMutex;
  // Threads of this process wait here for their turn, whereas an install that already holds the
  // file lock makes the next step fail at once.
  std::lock_guard inProcess(installMutex);
  const fs::path lockFile = updates / "install.lock";
  const tessel::files::FileDescriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile.string());
  // An flock belongs to the open file, not to one descriptor. The script's inherited copy
  // therefore keeps it held after this function closes its own.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) throw UpdateServiceError::stagingFailed(texts::kInstallRunning);

  const fs::path log = updates / "relaunch.log";
  struct stat st {};
  // Past 256 KiB (262,144 bytes) the log is deleted and starts anew. lstat looks at the entry
  // itself, not at the target of a link.
  if (::lstat(log.c_str(), &st) == 0 && st.st_size > 262144) ::unlink(log.c_str());
  // Creates the log ahead of the script so that it has mode 0600. A failure is ignored, as it does
  // not stop the install.
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (logFd >= 0) ::close(logFd);

  const fs::path script = updates / ("relaunch-" + makeUuidString() + ".sh");
  // A new name for each install, so a script still being read by a shell is not overwritten. Mode
  // 0700 limits it to the owner.
  tessel::files::replaceFile(script, relaunchScript(), 0700);

  int parent = options.parentPid >= 0 ? options.parentPid : static_cast<int>(::getppid());
  // A parent of 0 or 1 is not an application to hand over: with parentPid -1 and a parent that has
  // already exited, getppid can give 1, and this process's own id is used instead.
  if (parent < 2) parent = static_cast<int>(::getpid());
  // The link names the program behind the id; if it cannot be read, the script gets an empty
  // string in that position.
  std::string parentExe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec).string();
  if (ec) parentExe.clear();

  tessel::process::LaunchOptions launch;
  launch.executable = "/bin/sh";
  // The order is a contract with relaunchScript. After the script's path, the shell sees the log
  // as $1, the process id as $2, its program as $3, the staged bundle as $4, the target as $5, the
  // updates folder as $6 and the executable's name as $7.
  launch.arguments = {script.string(), log.string(), std::to_string(parent), parentExe, stagedAppPath,
                      target.string(), updates.string(), executableName};
  tessel::process::startDetached(launch, lock.get());
}

}  // namespace kestrel::update
