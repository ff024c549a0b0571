/*
 * Checks the arguments, the intermediate size, the lookup of the converter, and what a conversion
 * leaves behind when it succeeds, fails or is cancelled. No real ffmpeg runs: `fakeConverter`
 * writes a shell script, `ScopedEnv` points TESSEL_FFMPEG_PATH at it, and `transcode` launches it
 * like the real program. The script records its arguments in args.txt, which shows both what was
 * passed and whether it ran at all. Failures go through `expectError`, and a `Job` supplies the
 * stop token.
 */
#include "service/generation/compatibility-transcoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/av/test-media.h"
#include "service/generation/generation-test-support.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::readText;
using tessel::av::testing::TempDir;
namespace CT = CompatibilityTranscoder;

// A stand-in for ffmpeg: records its arguments one per line, then runs `body`.
fs::path fakeConverter(const fs::path& dir, const std::string& body) {
  const fs::path script = dir / "ffmpeg";
  // The loop leaves the last argument in `last`; converterArguments puts the output path there, so
  // a body that writes to "$last" acts as a converter that produces a file.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args.txt").string() << "'\n"
                        << "for a; do last=$a; done\n"
                        << body << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, since the pointer from getenv may not survive the
    // change.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Job = testing::RunningJob;

// Passes only when `f` throws a ServiceError equal to `want`; an exception of another type is not
// caught here.
void expectError(const std::function<void()>& f, const ServiceError& want) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << want.code;
  } catch (const ServiceError& e) {
    EXPECT_EQ(e, want);
  }
}

TEST(CompatibilityTranscoder, ArgumentsForAConversion) {
  const auto withSound = CT::converterArguments("/in/a b.mov", "/w/out.mov", 2000, 3000, true, 1920);
  const std::vector<std::string> expected = {
      "-nostdin", "-y", "-v", "error", "-ss", "2.000", "-i", "/in/a b.mov", "-t", "3.000", "-map", "0:v:0",
      "-map", "0:a:0?", "-vf",
      "scale='min(1920,iw)':'min(1920,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,format=yuv422p10le",
      "-c:v", "prores_ks", "-profile:v", "0", "-c:a", "aac", "-b:a", "128000", "-movflags", "+faststart",
      "/w/out.mov"};
  EXPECT_EQ(withSound, expected);

  const auto silent = CT::converterArguments("/in.mov", "/out.mov", 1250, 1000, false, 3840);
  // Checked by position: the seek time is at 5, the length at 9, and "-an" at 12 puts the filter
  // text at 14.
  EXPECT_EQ(silent[5], "1.250");
  EXPECT_EQ(silent[9], "1.000");
  EXPECT_EQ(silent[12], "-an");
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-c:a"), 0);
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-map"), 1);
  EXPECT_NE(silent[14].find("min(3840,iw)"), std::string::npos);
}

TEST(CompatibilityTranscoder, IntermediateEdgeFollowsCanvasAndZoom) {
  struct Case {
    int64_t w, h;
    double zoom;
    int edge;
  } cases[] = {
      {1080, 1920, 1.0, 1920}, {1080, 1920, 1.01, 3840}, {720, 1280, 1.5, 1920}, {720, 1280, 1.51, 3840},
      {720, 1280, 0.5, 1920},  {720, 1280, NAN, 1920},   {720, 1280, INFINITY, 1920}, {640, 640, 9, 1920},
      {2160, 3840, 1, 3840},
  };
  // The rows sit on both sides of the limit: 1280 × 1.5 is exactly 1920 and stays there, while
  // 1280 × 1.51 = 1932.8 moves up to 3840.
  for (const Case& c : cases) {
    EXPECT_EQ(CT::maximumIntermediateEdge(c.w, c.h, c.zoom), c.edge) << c.w << "x" << c.h << " zoom " << c.zoom;
  }
}

TEST(CompatibilityTranscoder, FindsTheConverterFromTheEnvironmentOrBesideTheService) {
  TempDir dir;
  const fs::path fake = fakeConverter(dir.path(), "exit 0");
  {
    ScopedEnv env("TESSEL_FFMPEG_PATH", fake.string());
    EXPECT_EQ(CT::converterExecutablePath(), fake);
  }
  // A set but unusable variable falls back to the program beside the executable (none here).
  ScopedEnv env("TESSEL_FFMPEG_PATH", (dir / "missing").string());
  expectError([] { CT::converterExecutablePath(); },
              ServiceError("VIDEO_TRANSCODER_UNAVAILABLE", "兼容格式转换器缺失", "请重新安装 Tessel 后再试"));
}

TEST(CompatibilityTranscoder, RunsTheConverterWithItsArgumentsAndKeepsTheOutput) {
  TempDir dir;
  ScopedEnv env("TESSEL_FFMPEG_PATH", fakeConverter(dir.path(), "echo made > \"$last\"").string());
  Job job;
  CT::transcode(dir / "in.mov", dir / "out.mov", 2000, 3000, true, 1080, 1920, 1.0, job.token());
  EXPECT_TRUE(fs::exists(dir / "out.mov"));
  const std::string args = readText(dir / "args.txt");
  EXPECT_EQ(args.substr(0, args.find("\n-i\n")), "-nostdin\n-y\n-v\nerror\n-ss\n2.000");
  EXPECT_NE(args.find("\n-t\n3.000\n"), std::string::npos);
}

TEST(CompatibilityTranscoder, AFailedConversionIsLoggedOnOneLineAndLeavesNoOutput) {
  struct Case {
    const char* what;
    std::string standardError;  // printf's format, written by the converter to standard error
    std::string logged;
  } cases[] = {
      // A long error text: only its first 500 characters (after trimming) are logged.
      {"a long text", "  %0600d  \\n", "[CompatibilityTranscoder] " + std::string(500, 'x') + "\n"},
      // ffmpeg reports a failure over several lines: they stay under the one prefix.
      {"several lines",
       "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found\\nin.mov: Invalid data found when processing "
       "input\\nError opening input file in.mov.\\n",
       "[CompatibilityTranscoder] [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found in.mov: Invalid data found "
       "when processing input Error opening input file in.mov.\n"},
      // Nor do other breaks and escapes: a vertical tab, a form feed, a colour escape, the
      // Unicode line and paragraph separators and next-line character (in a file's name, say).
      {"other breaks", "a\\vb\\fc\\033[31md\\342\\200\\250e\\342\\200\\251f\\302\\205g",
       "[CompatibilityTranscoder] a b c [31md e f g\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The first printf goes to standard output and must not reach the log. The second gets the
    // argument 0, which %0600d pads to 600 zeros; tr turns them into x and sends the text to
    // standard error. The partial output gives the failure a file to remove.
    ScopedEnv env("TESSEL_FFMPEG_PATH",
                  fakeConverter(dir.path(), "echo partial > \"$last\"; printf '  \\n'; printf '" + c.standardError +
                                                "' 0 | tr 0 x >&2; exit 1")
                      .string());
    Job job;
    ::testing::internal::CaptureStderr();
    expectError([&] { CT::transcode(dir / "in.mov", dir / "out.mov", 0, 1000, false, 720, 1280, 1, job.token()); },
                ServiceError("VIDEO_TRANSCODE_FAILED", "这段视频无法转换为兼容格式",
                             "请确认文件可正常播放，或先转换为 H.264 / HEVC 后重试"));
    // This is the test process's own standard error; the converter's goes through a pipe, so an
    // exact match shows that only the one log line was written.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_FALSE(fs::exists(dir / "out.mov"));
  }
}

TEST(CompatibilityTranscoder, AConverterThatLeavesNoFileFails) {
  TempDir dir;
  // Exits 0 without writing its output: a good status alone does not count as a conversion.
  ScopedEnv env("TESSEL_FFMPEG_PATH", fakeConverter(dir.path(), "exit 0").string());
  Job job;
  ::testing::internal::CaptureStderr();
  expectError([&] { CT::transcode(dir / "in.mov", dir / "out.mov", 0, 1000, false, 720, 1280, 1, job.token()); },
              ServiceError("VIDEO_TRANSCODE_FAILED", "这段视频无法转换为兼容格式",
                           "请确认文件可正常播放，或先转换为 H.264 / HEVC 后重试"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing to say: no line
}

TEST(CompatibilityTranscoder, ASegmentUnderOneSecondNeverStartsTheConverter) {
  TempDir dir;
  ScopedEnv env("TESSEL_FFMPEG_PATH", fakeConverter(dir.path(), "exit 0").string());
  Job job;
  expectError([&] { CT::transcode(dir / "in.mov", dir / "out.mov", 4200, 999, false, 720, 1280, 1, job.token()); },
              ServiceError("VIDEO_TOO_SHORT", "所选片段不足 1 秒", "请替换对应素材"));
  // The script writes args.txt before anything else, so its absence shows that it was not started.
  EXPECT_FALSE(fs::exists(dir / "args.txt"));
}

TEST(CompatibilityTranscoder, AConverterThatCannotStartIsReported) {
  TempDir dir;
  // Executable by its mode, but not a program the kernel can run.
  const fs::path bogus = dir / "ffmpeg";
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would join \x7f.
  std::ofstream(bogus) << "\x7f" "ELF garbage";
  ::chmod(bogus.c_str(), 0755);
  ScopedEnv env("TESSEL_FFMPEG_PATH", bogus.string());
  Job job;
  // The lookup accepts this file by its mode, so the error comes from the launch: the code of a
  // missing converter, but another text.
  expectError([&] { CT::transcode(dir / "in.mov", dir / "out.mov", 0, 2000, false, 720, 1280, 1, job.token()); },
              ServiceError("VIDEO_TRANSCODER_UNAVAILABLE", "兼容格式转换器无法启动", "请重新安装 Tessel 后再试"));
}

TEST(CompatibilityTranscoder, ACancelStopsTheConverterAndRemovesItsOutput) {
  TempDir dir;
  // Writes its pid and a partial output, then works "forever".
  ScopedEnv env("TESSEL_FFMPEG_PATH",
                fakeConverter(dir.path(), "echo $$ > '" + (dir / "pid").string() +
                                              "'; echo partial > \"$last\"; exec sleep 60")
                    .string());
  Job job;
  // Waits for both files, so that the pid is known and there is a partial output to remove. `exec`
  // replaces the shell, so the recorded pid is that of the sleeping process itself.
  std::thread canceller([&] {
    while (!fs::exists(dir / "pid") || !fs::exists(dir / "out.mov")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job.registry.cancel("job");
  });
  expectError([&] { CT::transcode(dir / "in.mov", dir / "out.mov", 0, 2000, true, 720, 1280, 1, job.token()); },
              ServiceError::taskCancelled());
  canceller.join();
  EXPECT_FALSE(fs::exists(dir / "out.mov"));
  const pid_t pid = std::stoi(readText(dir / "pid"));
  // Signal 0 sends nothing and only asks whether the pid exists. A child that has ended but was
  // not waited for would still be found, so ESRCH shows it was both stopped and reaped.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the converter still runs";
}

}  // namespace
}  // namespace kestrel
