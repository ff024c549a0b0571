#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace tessel::files;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root;
};

int errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace

TEST_F(FilesTest, ReplaceLeavesTheOldFileWholeWhenTheWriteFails) {
  const fs::path file = root / "record.json";
  write(file, "old record");
  // A file size limit makes the write of the new text fail half way (EFBIG, not a signal).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int error = errorOf([&] { replaceFile(file, std::string(4096, 'x')); });
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read(file), "old record");
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});  // no half-written copy left

  replaceFile(file, "new record");
  EXPECT_EQ(read(file), "new record");
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

TEST_F(FilesTest, ReplaceGivesExactlyTheModeAndNeverWritesThroughALink) {
  const mode_t oldMask = ::umask(027);
  for (mode_t mode : {0600, 0700, 0644}) {
    const fs::path file = root / ("f" + std::to_string(mode));
    replaceFile(file, "x", mode);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
  ::umask(oldMask);

  // A link planted under the record's name is replaced, its target left alone.
  const fs::path target = root / "elsewhere";
  write(target, "theirs");
  fs::create_symlink(target, root / "linked");
  replaceFile(root / "linked", "ours");
  EXPECT_FALSE(fs::is_symlink(root / "linked"));
  EXPECT_EQ(read(root / "linked"), "ours");
  EXPECT_EQ(read(target), "theirs");
  EXPECT_EQ(readWholeFile(root / "elsewhere"), "theirs");
  fs::create_symlink(target, root / "link2");
  EXPECT_EQ(readWholeFile(root / "link2"), std::nullopt);  // reads never follow a link either
}

TEST_F(FilesTest, CopyNeverReplacesAnExistingName) {
  const fs::path source = root / "source.mov";
  write(source, std::string(3 << 20, 'm'));  // more than one chunk
  const fs::path existing = root / "taken.mov";
  write(existing, "someone else's");
  fs::create_symlink(root / "target-of-link", root / "dangling.mov");

  EXPECT_EQ(errorOf([&] { copyToNewFile(source, existing); }), EEXIST);
  EXPECT_EQ(read(existing), "someone else's");
  EXPECT_EQ(errorOf([&] { copyToNewFile(source, root / "dangling.mov"); }), EEXIST);
  EXPECT_FALSE(fs::exists(root / "target-of-link"));

  ASSERT_TRUE(copyToNewFile(source, root / "copy.mov"));
  EXPECT_EQ(read(root / "copy.mov"), read(source));
}

TEST_F(FilesTest, AStoppedOrFailedCopyLeavesNothingBehind) {
  const fs::path source = root / "source.mov";
  write(source, std::string(3 << 20, 'm'));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(copyToNewFile(source, root / "stopped.mov", stopped.get_token()));
  EXPECT_FALSE(fs::exists(root / "stopped.mov"));

  // Stopped from another thread in the middle of a copy: the part copied so far goes. The
  // source is a pipe fed in two pieces, the stop made once the first piece was written.
  const fs::path pipe = root / "feed";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::stop_source midway;
  std::thread feeder([&] {
    // Open for reading as well: the pipe never loses its last reader under the second write.
    const FileDescriptor feed(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));
    const std::string piece(1000, 'p');
    ASSERT_EQ(::write(feed.get(), piece.data(), piece.size()), ssize_t(piece.size()));
    while (!fs::exists(root / "midway.mov") || fs::file_size(root / "midway.mov") < piece.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    midway.request_stop();
    ASSERT_EQ(::write(feed.get(), piece.data(), piece.size()), ssize_t(piece.size()));
  });
  EXPECT_FALSE(copyToNewFile(pipe, root / "midway.mov", midway.get_token()));
  feeder.join();
  EXPECT_FALSE(fs::exists(root / "midway.mov"));
  fs::remove(pipe);

  EXPECT_EQ(errorOf([&] { copyToNewFile(root / "missing.mov", root / "out.mov"); }), ENOENT);
  EXPECT_EQ(names(), std::vector<std::string>{"source.mov"});
}

TEST_F(FilesTest, NumberedNamesPassOverEveryTakenName) {
  // "Tessel-…" is taken by its movie alone, "-2" by a dangling link of its photo; "-3" is
  // taken by someone else between the look and the claim.
  write(root / "base.mov", "");
  fs::create_symlink(root / "nowhere", root / "base-2.jpg");
  std::vector<std::string> asked;
  const std::string name = claimNumberedName(root, "base", {".jpg", ".mov"}, [&](const std::string& n) {
    asked.push_back(n);
    return n != "base-3";
  });
  EXPECT_EQ(name, "base-4");
  EXPECT_EQ(asked, (std::vector<std::string>{"base-3", "base-4"}));
}

TEST(FileNamesTest, TimestampedNamesUseLocalTime) {
  setenv("TZ", "CST-8", 1);  // eight hours ahead of UTC, as in Shanghai
  tzset();
  // 2026-04-24 00:30:05 UTC is 08:30:05 in Shanghai.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1776990605));
  EXPECT_EQ(timestampedName("Tessel", at), "Tessel-20260424-083005");
}
