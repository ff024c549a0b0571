// Start modes and the relaunch into the helper bundle, through the real executable:
// from the built Tessel.app and from bundle layouts made in a temporary folder.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "service/runtime/kestrel-driver.h"
#include "service/runtime/kestrel-main.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Compared for equality with the process's error output, line end included, so one further
// diagnostic fails the test.
const char* kMissing = "Tessel helper bundle is missing.\n";
const char* kUsage = "Kestrel must be started with 'serve'.\n";

// The executable a serving process runs now, once it has answered a ping (the
// relaunch happens before anything is served).
fs::path servingExecutable(KestrelProcess& service) {
  // The ping must be answered before the link is read: until then the process may still be the
  // copy that was started, not the one it relaunches into. The relaunch replaces the program but
  // keeps the process id, so service.pid() stays valid across it.
  std::string id = service.send("ping");
  EXPECT_EQ(service.finalLine(id)["payload"], "pong");
  return fs::read_symlink("/proc/" + std::to_string(service.pid()) + "/exe");
}

// Each argument in /proc/<pid>/cmdline ends with a NUL, so splitting at NUL keeps empty arguments
// and the final NUL adds no extra entry: "serve\0extra\0" gives two strings.
std::vector<std::string> commandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// A file that can't be opened gives an empty string, not an error, so callers first check that the
// text holds something they expect.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes of the named section of a 64-bit little-endian ELF file, or nothing.
std::optional<std::string> elfSection(const fs::path& path, const std::string& name) {
  const std::string file = fileText(path);
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  // A section header that would run past the end of the file stays all zero. The copy through
  // memcpy avoids reading a struct from an offset that may not be aligned for it.
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    const std::size_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
    if (at + sizeof s <= file.size()) std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  // e_shstrndx is the index of the section that holds the section names; each sh_name is an offset
  // into that section's bytes, not into the file.
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    // A section whose name or contents lie outside the file is passed over and the search goes on.
    // The name is read as a C string, and the NUL that std::string keeps after its last character
    // ends even a name that runs to the end of the file.
    if (names.sh_offset + s.sh_name >= file.size() || s.sh_offset + s.sh_size > file.size()) continue;
    if (name == file.c_str() + names.sh_offset + s.sh_name) return file.substr(s.sh_offset, s.sh_size);
  }
  return std::nullopt;
}

// A temporary folder per test, removed with the object. Tests declare it before the processes they
// start from it, so it is destroyed after them.
class Layout {
 public:
  Layout() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends with
    // them.
    std::string pattern = (fs::temp_directory_path() / "kestrel-layout-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Layout() {
    // With an error code, a failed removal is ignored; the throwing form could end the test run
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Copies kestrel to `relative` under the root, with the given permissions.
  fs::path place(const std::string& relative, fs::perms perms = fs::perms::owner_all) {
    // A real copy is needed: /proc/<pid>/exe resolves symbolic links, so a linked layout would
    // show the original path in place of this one. copy_file refuses an existing target, so a
    // layout can place each path only once.
    fs::path to = root_ / relative;
    fs::create_directories(to.parent_path());
    fs::copy_file(kestrelExecutable(), to);
    fs::permissions(to, perms, fs::perm_options::replace);
    return to;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(LaunchTest, AnyFirstArgumentButServeOrAWorkerWordPrintsUsageAndExitsWithZero) {
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's element type from. "Serve" and "serve2" show that the word must
  // match in case and in full.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Serve"}, {"serve2"}, {"--help"}}) {
    KestrelProcess process(KestrelOptions().withArguments(args));
    EXPECT_EQ(process.waitExit(), 0);
    EXPECT_EQ(process.errorOutput(), kUsage);
    EXPECT_EQ(process.readRawLine(), std::nullopt);
  }
}

// The last case puts "serve" second, where it must not turn the worker into a service.
TEST(LaunchTest, AWorkerWordFirstStartsAWorkerWhateverFollows) {
  // No worker mode is complete here (or its answer has nowhere private to go), so each
  // worker ends at once without a word.
  for (std::vector<std::string> args : {std::vector<std::string>{"photo-import"}, {"photo-status", "/r.json"},
                                        {"photo-authorize"}, {"photo-save"}, {"photo-import", "serve"}}) {
    KestrelProcess process(KestrelOptions().withArguments(args));
    EXPECT_EQ(process.waitExit(), 0) << args[0];
    EXPECT_EQ(process.errorOutput(), "");
    EXPECT_EQ(process.readRawLine(), std::nullopt);
  }
}

TEST(LaunchTest, OutsideAnyBundleTheServiceSaysTheHelperIsMissingAndServes) {
  // The reverse of the worker case: a worker word after "serve" is just another argument.
  KestrelProcess service(KestrelOptions().withArguments({"serve", "photo-import"}));
  // The exe link is already resolved, so the expected path has to be made canonical before the two
  // can be equal.
  EXPECT_EQ(servingExecutable(service), fs::canonical(kestrelExecutable()));
  EXPECT_EQ(service.errorOutput(), kMissing);
}

TEST(LaunchTest, TheBuiltBundleRelaunchesIntoItsHelperWithTheSameArguments) {
  fs::path main = bundleDirectory() / "Contents/MacOS/kestrel";
  fs::path helper = bundleDirectory() / "Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel";
  ASSERT_TRUE(fs::exists(main));
  ASSERT_TRUE(fs::exists(bundleDirectory() / "Contents/Info.plist"));
  ASSERT_TRUE(fs::exists(bundleDirectory() / "Contents/Resources/PantilePhotosHelper.app/Contents/Info.plist"));
  KestrelProcess service(KestrelOptions().withExecutable(main).withArguments({"serve", "extra"}));
  EXPECT_EQ(servingExecutable(service), fs::canonical(helper));
  // Only the first argument changes in the relaunch: it becomes the helper's path as derived from
  // the bundle path, not its canonical form. "serve" and "extra" pass through in order.
  EXPECT_EQ(commandLine(service.pid()), (std::vector<std::string>{helper.string(), "serve", "extra"}));
  EXPECT_EQ(service.errorOutput(), "");

  // The helper copy itself neither searches nor says anything.
  KestrelProcess direct(KestrelOptions().withExecutable(helper));
  EXPECT_EQ(servingExecutable(direct), fs::canonical(helper));
  EXPECT_EQ(direct.errorOutput(), "");
}

TEST(LaunchTest, EveryBuiltKestrelCarriesTheHelperBundleDescription) {
  // The embedded description is the helper bundle's Info.plist, byte for byte, in the
  // product executable and in both of its copies in the bundle.
  const fs::path helperApp = bundleDirectory() / "Contents/Resources/PantilePhotosHelper.app";
  const std::string plist = fileText(helperApp / "Contents/Info.plist");
  // These checks also stop the test when the plist could not be read, before its empty text is
  // used as the expected value.
  ASSERT_NE(plist.find("<string>com.orvane.tessel.photos-helper</string>"), std::string::npos);
  ASSERT_NE(plist.find("<key>NSPhotoLibraryAddUsageDescription</key>"), std::string::npos);
  for (const fs::path& executable : {kestrelExecutable(), bundleDirectory() / "Contents/MacOS/kestrel",
                                     helperApp / "Contents/MacOS/kestrel"}) {
    const std::optional<std::string> embedded = elfSection(executable, ".kestrel_info_plist");
    ASSERT_TRUE(embedded) << executable;
    // The section ends with one NUL that the file does not have, so a plist of 900 bytes must give
    // a section of 901. The NUL is built with a count because a plain "\0" literal would add
    // nothing.
    EXPECT_EQ(*embedded, plist + std::string(1, '\0')) << executable;
  }
}

// A bundle's description names no icon the bundle does not hold (the desktop entry carries
// Tessel's icon).
TEST(LaunchTest, NoBundleDescriptionNamesAnIconItsBundleLacks) {
  const std::regex icon("<key>CFBundleIconFile</key>\\s*<string>([^<]*)</string>");
  for (const fs::path& bundle : {bundleDirectory(), bundleDirectory() / "Contents/Resources/PantilePhotosHelper.app"}) {
    const std::string plist = fileText(bundle / "Contents/Info.plist");
    // Without this check an unreadable plist would pass, since empty text has no icon entry to
    // look at.
    ASSERT_NE(plist.find("<key>CFBundleIdentifier</key>"), std::string::npos) << bundle;
    // A plist with no icon entry passes with no iteration. The iterator refers to plist and icon
    // without copying them, so both must outlive the loop.
    for (std::sregex_iterator it(plist.begin(), plist.end(), icon), end; it != end; ++it) {
      EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/Resources" / (*it)[1].str())) << (*it)[1];
    }
  }
}

TEST(LaunchTest, TheFirstExecutableCandidateIsStarted) {
  Layout layout;
  fs::path main = layout.place("Tessel.app/Contents/MacOS/kestrel");
  // The first candidate exists but lacks execute permission, so it has to be skipped for the
  // second. The two paths differ only in the case of one letter, so this layout needs a
  // case-sensitive file system.
  layout.place("Tessel.app/Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel",
               fs::perms::owner_read | fs::perms::owner_write);
  fs::path lower = layout.place("Tessel.app/Contents/resources/PantilePhotosHelper.app/Contents/MacOS/kestrel");
  KestrelProcess service(KestrelOptions().withExecutable(main));
  EXPECT_EQ(servingExecutable(service), lower);
  EXPECT_EQ(service.errorOutput(), "");
}

// A helper copy that exists and may be run but is no program: the first candidate is the one
// tried, its failure is said, and the service serves from where it is.
TEST(LaunchTest, AHelperCopyThatCannotBeStartedIsReportedAndTheServiceServesInPlace) {
  Layout layout;
  fs::path main = layout.place("Tessel.app/Contents/MacOS/kestrel");
  const fs::path broken = layout.root() / "Tessel.app/Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel";
  fs::create_directories(broken.parent_path());
  // The temporary stream is closed at the end of this statement. Were it still open for writing,
  // starting the file could fail for that reason and not because of its contents.
  std::ofstream(broken) << "not a program\n";
  fs::permissions(broken, fs::perms::owner_all, fs::perm_options::replace);
  // A working second candidate is in place, so a service that moved on to it after the failure
  // would show the wrong executable below.
  layout.place("Tessel.app/Contents/resources/PantilePhotosHelper.app/Contents/MacOS/kestrel");
  KestrelProcess service(KestrelOptions().withExecutable(main));
  EXPECT_EQ(servingExecutable(service), main);
  EXPECT_EQ(service.errorOutput(), "Tessel helper bundle could not be started.\n");
}

TEST(LaunchTest, TheDevelopmentHelperIsHonouredOnlyOutsideABundle) {
  Layout layout;
  fs::path loose = layout.place("build/kestrel");
  fs::path helper = layout.place("dev/PantilePhotosHelper.app/Contents/MacOS/kestrel");
  // This bundle holds no helper of its own, so the variable would be the only way to one; the
  // service must ignore it and report the helper as missing.
  fs::path bundled = layout.place("Other.app/Contents/MacOS/kestrel");
  std::string helperApp = (layout.root() / "dev/PantilePhotosHelper.app").string();

  KestrelProcess outside(KestrelOptions().withExecutable(loose).withEnvironment("TESSEL_DEV_PHOTOS_HELPER_APP", helperApp));
  EXPECT_EQ(servingExecutable(outside), helper);
  EXPECT_EQ(outside.errorOutput(), "");

  KestrelProcess inside(KestrelOptions().withExecutable(bundled).withEnvironment("TESSEL_DEV_PHOTOS_HELPER_APP", helperApp));
  EXPECT_EQ(servingExecutable(inside), bundled);
  EXPECT_EQ(inside.errorOutput(), kMissing);
}

TEST(LaunchTest, ADevelopmentHelperThatIsTheProgramItselfIsNotStartedAgain) {
  Layout layout;
  fs::path loose = layout.place("dev/Contents/MacOS/kestrel");
  // The variable names root/dev, and Contents/MacOS/kestrel below it is the running program. Since
  // a relaunch keeps the environment, starting it would lead straight back here, without end.
  KestrelProcess service(KestrelOptions().withExecutable(loose).withEnvironment(
      "TESSEL_DEV_PHOTOS_HELPER_APP", (layout.root() / "dev").string()));
  EXPECT_EQ(servingExecutable(service), loose);
  EXPECT_EQ(service.errorOutput(), kMissing);
}

TEST(LaunchTest, ARelativeProgramPathIsTakenFromTheWorkingDirectory) {
  // The path is normalised as text: "." goes and "b/.." cancels out, although none of these
  // folders has to exist.
  EXPECT_EQ(programPathFromArgv0("/a/./b/../kestrel"), fs::path("/a/kestrel"));
  EXPECT_EQ(programPathFromArgv0("x/../y/kestrel"), (fs::current_path() / "y/kestrel").lexically_normal());
  // Inside the helper the list is empty even with a development helper set, which is what ends the
  // relaunch after one step.
  EXPECT_EQ(helperBundleCandidates("/A.app/Contents/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel", "/d"),
            std::vector<fs::path>{});
  // The folder above the program's own is the base: /opt/t/bin/kestrel looks in /opt/t, under
  // "Resources" before "resources", and the development helper comes last.
  EXPECT_EQ(helperBundleCandidates("/opt/t/bin/kestrel", "/dev/H.app"),
            (std::vector<fs::path>{"/opt/t/Resources/PantilePhotosHelper.app/Contents/MacOS/kestrel",
                                   "/opt/t/resources/PantilePhotosHelper.app/Contents/MacOS/kestrel",
                                   "/dev/H.app/Contents/MacOS/kestrel"}));
}

}  // namespace
}  // namespace kestrel::testing
