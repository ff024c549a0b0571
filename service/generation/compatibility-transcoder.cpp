/*
 * Swaps clips whose video does not decode here for ProRes copies made by an ffmpeg child process.
 * `prepare` tests each clip with `requiresTranscoding`, hands those that fail to `transcode`,
 * opens the result and enters it in both the returned project and the caller's `clips`; the
 * original project is only read. `transcode` finds the program, builds its arguments and waits
 * until it exits or the job stops. It returns only when the output file exists, and otherwise
 * throws.
 */
#include "service/generation/compatibility-transcoder.h"

#include <fmt/format.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

#include "platform/av/asset.h"
#include "platform/av/composition.h"
#include "platform/av/media-error.h"
#include "platform/process/process.h"
#include "service/generation/generation-texts.h"
#include "service/generation/media-probe.h"
#include "service/generation/uuid.h"
#include "service/runtime/diagnostics-log.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;
namespace texts = kestrel::generation::texts;

namespace kestrel::CompatibilityTranscoder {
namespace {

constexpr std::string_view kLogPrefix = "[CompatibilityTranscoder] ";
constexpr std::size_t kLoggedCharacters = 500;
// How much shorter than asked a conversion may come out (its last frame's rounding).
constexpr int64_t kCutTolerance = 100;

ServiceError converterMissing() {
  return {"VIDEO_TRANSCODER_UNAVAILABLE", texts::kConverterMissing, texts::kReinstallRecovery};
}

// Shares its code with converterMissing; only the text tells a program that was not found from one
// that would not run.
ServiceError converterDidNotStart() {
  return {"VIDEO_TRANSCODER_UNAVAILABLE", texts::kConverterDidNotStart, texts::kReinstallRecovery};
}

ServiceError conversionFailed() {
  return {"VIDEO_TRANSCODE_FAILED", texts::kConversionFailed,
          texts::kConversionFailedRecovery};
}

// The regular-file test keeps out folders, which can carry execute permission too. stat follows
// links, so a link to a program counts.
bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The running program's own path as it was started, made absolute; /proc/self/exe when it
// was found through PATH and so names no folder.
fs::path runningExecutable() {
  // The arguments here are separated by zero bytes, so reading up to the first one gives the
  // program's name as started.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  if (first.find('/') != std::string::npos) {
    std::error_code ec;
    // Links are left unresolved, so ffmpeg is looked for beside the path the service was started
    // by, not beside a link's target.
    fs::path absolute = fs::absolute(first, ec);
    if (!ec) return absolute.lexically_normal();
  }
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// Whether the bytes are well-formed UTF-8 (overlong forms and surrogates refused).
bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The remaining length includes the lead byte, so `extra` followers need extra + 1 bytes;
    // without this test s[i + k] could read past the end.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // The smallest code point that needs 1, 2 or 3 following bytes; a lower one is an overlong
    // form. E2 80 A8 gives 0x2028 and passes, C0 80 gives 0 and fails against 0x80, and ED A0 80
    // gives 0xD800, a surrogate.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view firstCharacters(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    // Steps over a lead byte and then its 10xxxxxx followers, so the cut never falls inside a
    // character: C3 A9 21 with a count of 1 gives the first two bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void logConverterError(const std::string& standardError) {
  // Validity comes first because firstCharacters counts on well-formed text; a message that is not
  // UTF-8 is dropped whole. Trimming before the cut keeps leading blanks from using up the 500
  // characters.
  if (!isUtf8(standardError)) return;
  std::string_view text = firstCharacters(trimmed(standardError), kLoggedCharacters);
  if (text.empty()) return;
  // ffmpeg reports over several lines; the log takes one line per diagnostic.
  logDiagnostic(kLogPrefix, text);
}

// Called just before another error is thrown, so a file that is missing or cannot be removed must
// not replace that error.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string seconds(int64_t milliseconds) {
  // fmt formats independently of the user's locale: always a full stop.
  return fmt::format("{:.3f}", static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace

int maximumIntermediateEdge(int64_t canvasWidth, int64_t canvasHeight, double cropScale) {
  const double longSide = static_cast<double>(std::max(canvasWidth, canvasHeight));
  double needed = longSide;
  // A zoom below 1, NaN or infinity leaves the long side as it is. A side of 640 at zoom 9 counts
  // as 640 × 3 = 1920 and still gets the smaller edge.
  if (std::isfinite(cropScale) && cropScale >= 1) needed = longSide * std::min(cropScale, 3.0);
  return needed > 1920 ? 3840 : 1920;
}

std::vector<std::string> converterArguments(const fs::path& source, const fs::path& output,
                                            int64_t startTimeMilliseconds,
                                            int64_t durationMilliseconds, bool includeAudio,
                                            int maximumEdge) {
  const std::string edge = std::to_string(maximumEdge);
  // -nostdin first: ffmpeg must never read keyboard commands from any input of ours.
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error",
                                   "-ss", seconds(startTimeMilliseconds),
                                   "-i", source.string(),
                                   "-t", seconds(durationMilliseconds),
                                   "-map", "0:v:0"};
  if (includeAudio) {
    // The trailing ? makes the sound track optional, so a clip with audio switched on but no sound
    // can still convert.
    args.insert(args.end(), {"-map", "0:a:0?"});
  } else {
    args.push_back("-an");
  }
  // min() keeps a small picture from being enlarged, and the aspect option fits a large one inside
  // the box: 3840 × 2160 with an edge of 1920 becomes 1920 × 1080. The single quotes are for
  // ffmpeg's filter parser, which would otherwise take the commas inside min() as separators.
  args.insert(args.end(),
              {"-vf",
               "scale='min(" + edge + ",iw)':'min(" + edge +
                   ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,format=yuv422p10le",
               "-c:v", "prores_ks", "-profile:v", "0"});
  if (includeAudio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128000"});
  args.insert(args.end(), {"-movflags", "+faststart", output.string()});
  return args;
}

fs::path converterExecutablePath() {
  if (const char* configured = std::getenv("TESSEL_FFMPEG_PATH"); configured && *configured) {
    if (isExecutableFile(configured)) return fs::path(configured);
  }
  fs::path beside = runningExecutable().parent_path() / "ffmpeg";
  if (isExecutableFile(beside)) return beside;
  throw converterMissing();
}

void transcode(const fs::path& source, const fs::path& output, int64_t startTimeMilliseconds,
               int64_t durationMilliseconds, bool includeAudio, int64_t canvasWidth,
               int64_t canvasHeight, double cropScale, std::stop_token stop) {
  // Checked before the converter is looked up, so a short clip gets this error even where no
  // converter is installed. 999 fails, 1000 passes.
  if (durationMilliseconds < 1000) {
    throw ServiceError("VIDEO_TOO_SHORT", texts::kClipUnderOneSecond, texts::kReplaceClipRecovery);
  }
  tessel::process::LaunchOptions launch;
  launch.executable = converterExecutablePath();
  launch.arguments = converterArguments(source, output, startTimeMilliseconds, durationMilliseconds,
                                        includeAudio,
                                        maximumIntermediateEdge(canvasWidth, canvasHeight, cropScale));
  launch.standardOutput = tessel::process::Stream::Null;
  launch.standardError = tessel::process::Stream::Pipe;
  launch.captureLimit = 64 * 1024;  // only the first 500 characters are ever logged

  std::optional<tessel::process::ChildProcess> child;
  try {
    child.emplace(tessel::process::ChildProcess::start(launch));
  } catch (const tessel::process::LaunchError&) {
    throw converterDidNotStart();
  }

  const tessel::process::ExitStatus status = child->wait(stop);
  if (status.cancelled) {
    removeQuietly(output);
    throw ServiceError::taskCancelled();
  }
  std::error_code ec;
  // A zero exit status is not enough; the file must be there too. With `ec`, a failing check
  // counts as no file instead of throwing.
  if (status.succeeded() && fs::exists(output, ec)) return;
  logConverterError(child->standardError());
  removeQuietly(output);
  throw conversionFailed();
}

bool requiresTranscoding(const tessel::av::Asset& asset) {
  // A file without video is an error rather than a `false`: a conversion maps the first video
  // track and would have nothing to work on.
  if (asset.tracks(tessel::av::MediaType::video).empty()) {
    throw ServiceError("VIDEO_READ_FAILED", texts::kNoPicture, texts::kCheckVideoRecovery);
  }
  try {
    return !tessel::av::firstVideoTrackDecodes(asset);
  } catch (const tessel::av::MediaError& e) {
    // Cut off before its first picture: named, as a render names a clip cut off later on.
    if (e.kind() != tessel::av::MediaError::Kind::truncated) throw;
    throw ServiceError("RENDER_FAILED", texts::unreadableVideo(e.context()), texts::kCheckFileRecovery);
  }
}

RenderProject prepare(const RenderProject& project, const fs::path& workingDirectory,
                      const std::stop_token& stop, const FractionCallback& progress,
                      std::vector<InspectedClip>& clips) {
  RenderProject prepared = project;
  const std::size_t n = project.clips.size();
  for (std::size_t i = 0; i < n; ++i) {
    checkCancelled(stop);
    const RenderProject::Clip& clip = project.clips[i];
    if (!requiresTranscoding(clips.at(i).asset)) continue;

    const fs::path folder = workingDirectory / "compatibility";
    fs::create_directories(folder);
    progress(static_cast<double>(i) / static_cast<double>(n));
    const fs::path intermediate = folder / ("clip-" + std::to_string(i) + "-" + makeUuidString() + ".mov");

    const int64_t start = clip.startTimeMs;
    const int64_t available = std::max<int64_t>(clip.sourceDurationMs - std::max<int64_t>(start, 0), 0);
    // At most the canvas length, and no more than the source holds after the start: start 2000 of
    // 10000 on a canvas of 3000 gives 3000. Start 9500 leaves 500, which `transcode` refuses as
    // too short.
    const int64_t duration = std::min(available, project.canvas.durationMs);
    // A copy cut short converts only as far as the cut, into a whole but shorter movie that
    // would render with its last picture held: like a clip read up to its cut, it fails naming
    // the person's file (never the intermediate), as does a conversion that does not read.
    const bool cutShort = MediaInspector::cutShort(clips.at(i).asset);
    const auto unreadable = [&] {
      return ServiceError("RENDER_FAILED", texts::unreadableVideo(fs::path(clip.sourcePath).filename().string()),
                          texts::kCheckFileRecovery);
    };
    transcode(clip.sourcePath, intermediate, start, duration, clip.audioEnabled, project.canvas.width,
              project.canvas.height, clip.crop.scale, stop);
    try {
      // Overwrites the caller's entry, so `cutShort` has to be worked out before this. The entry
      // stays replaced even if a later step throws.
      clips[i] = MediaInspector::open(intermediate.string(), 1000);
    } catch (const ServiceError&) {
      throw unreadable();
    }
    // With 3000 asked, 2899 fails and 2900 passes. A source that is not cut short may come out
    // shorter without an error here.
    if (cutShort && clips[i].info.durationMs < duration - kCutTolerance) throw unreadable();
    // The intermediate holds just the chosen segment, so the start becomes 0 and the length the
    // measured one; keeping the old start would skip into the copy a second time.
    RenderProject::Clip& converted = prepared.clips[i];
    converted.sourcePath = intermediate.string();
    converted.sourceDurationMs = clips[i].info.durationMs;
    converted.startTimeMs = 0;
    progress(static_cast<double>(i + 1) / static_cast<double>(n));
  }
  return prepared;
}

}  // namespace kestrel::CompatibilityTranscoder
