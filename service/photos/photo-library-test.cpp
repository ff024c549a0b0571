// The library on the Pictures folder: consent records, saving a pair, listing the Live
// Photos found under Pictures, limited reading and the scan cache. Runs in a sandboxed HOME.
#include "service/photos/photo-library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "service/photos/library-files.h"
#include "service/photos/photo-test-support.h"

namespace kestrel::photos {
namespace {

namespace fs = std::filesystem;
using tessel::files::replaceFile;
using tessel::av::testing::TempDir;

// Content identifiers, one for each Live Photo in a test; a photo and a movie belong together when
// they carry the same one. All three have 36 characters, which the scan cache test needs to swap
// one for another without changing the file size.
const std::string kA = "AAAA0000-0000-4000-8000-00000000000A";
const std::string kB = "BBBB0000-0000-4000-8000-00000000000B";
const std::string kC = "CCCC0000-0000-4000-8000-00000000000C";

// Bound during static initialisation, so sandboxHome() has run before the first test starts.
const fs::path& kHome = testing::sandboxHome();

// Gives each test an empty Pictures folder and a home without .local and .cache, so no consent,
// record or cached scan carries over from the test before. The work folder lies outside Pictures,
// so source files kept there are not listed. It is not cleared, so files of earlier tests may
// still be in it.
class PhotoLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(kHome / "Pictures", ec);
    fs::remove_all(kHome / ".local", ec);
    fs::remove_all(kHome / ".cache", ec);
    fs::create_directories(kHome / "Pictures");
    work_ = kHome / "work";
    fs::create_directories(work_);
    movie_ = testing::plainMovie(work_);
  }
  static fs::path pictures() { return kHome / "Pictures"; }
  // Lists regular files at any depth, hidden ones included and folders left out, so an empty
  // "Tessel" folder still counts as no files. Linked folders are not entered. A folder that cannot
  // be opened gives an empty list. Sorting lets tests address the files by index.
  static std::vector<fs::path> filesUnder(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path work_;
  fs::path movie_;
};

TEST_F(PhotoLibraryTest, ConsentIsKeptPerServiceAndClientInAPrivateFile) {
  EXPECT_EQ(PhotoLibrary::picturesDirectory(), pictures());
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceAdd), kNotDetermined);
  PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, kDenied);
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kMainAppId, kAuthorized);
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceAdd), kDenied);
  // The read decision was stored for kMainAppId. Without a client argument the status is that of
  // kHelperAppId, which has no read decision yet.
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceRead), kNotDetermined);
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceRead, kMainAppId), kAuthorized);

  struct stat st {};
  ASSERT_EQ(::stat((PhotoLibrary::recordDirectory() / "consent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A decision already made is not overridden by a late answer.
  EXPECT_EQ(PhotoLibrary::decideIfUndetermined(kServiceAdd, kHelperAppId, kAuthorized), kDenied);
  // The first reset removes the stored denial and returns true; the second finds nothing to remove
  // and returns false. With the denial gone, the late answer refused above is accepted below.
  EXPECT_TRUE(PhotoLibrary::resetAuthorization(kServiceAdd, kHelperAppId));
  EXPECT_FALSE(PhotoLibrary::resetAuthorization(kServiceAdd, kHelperAppId));
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceAdd), kNotDetermined);
  EXPECT_EQ(PhotoLibrary::decideIfUndetermined(kServiceAdd, kHelperAppId, kAuthorized), kAuthorized);

  // A damaged consent file means nothing was decided: the user is asked again.
  replaceFile(PhotoLibrary::recordDirectory() / "consent.json", "{not json");
  EXPECT_EQ(PhotoLibrary::authorizationStatus(kServiceAdd), kNotDetermined);
}

TEST_F(PhotoLibraryTest, SavingCopiesThePairUnderOneNameAndRecordsIt) {
  testing::writePhoto(work_ / "cover.jpg", kA);
  testing::writePairedMovie(movie_, work_ / "paired.mov", kA);
  const auto now = std::chrono::system_clock::now();

  // Nobody has decided about adding yet, and that blocks a save just as a denial would. The check
  // after it shows that the refusal comes without leaving a file behind.
  EXPECT_THROW(PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now), PhotoLibrary::NotAuthorized);
  EXPECT_TRUE(filesUnder(pictures()).empty());

  PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, kAuthorized);
  const std::string first = PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now);
  // Saving the same pair again is not merged with the first save: it makes a second asset with its
  // own identifier and its own two files.
  const std::string second = PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now);
  EXPECT_NE(first, second);
  // An identifier is 36 characters followed by the 7 of "/L0/001", 43 in all.
  EXPECT_EQ(first.size(), 36u + 7u);
  EXPECT_EQ(first.substr(36), "/L0/001");

  const auto files = filesUnder(pictures());
  ASSERT_EQ(files.size(), 4u);
  // Sorted, "name-2.*" comes before "name.*".
  EXPECT_EQ(files[0].parent_path(), PhotoLibrary::savedDirectory());
  EXPECT_EQ(files[0].stem(), files[1].stem());
  EXPECT_EQ(files[2].stem(), files[3].stem());
  // The second save takes the suffix "-2" because the name is in use. It sorts first because '-'
  // comes before '.' in ASCII, so files 0 and 1 are the second save and files 2 and 3 the first.
  EXPECT_EQ(files[0].stem().string(), files[2].stem().string() + "-2");
  EXPECT_TRUE(fs::exists(work_ / "cover.jpg"));  // copied, not moved

  const auto assets = PhotoLibrary::recordedAssets();
  ASSERT_EQ(assets.size(), 2u);
  // Records keep the order of saving, so index 0 is the first save although its files sort last.
  EXPECT_EQ(assets[0].localIdentifier, first);
  EXPECT_TRUE(assets[0].savedByTessel);
  EXPECT_EQ(assets[0].contentIdentifier, kA);
  ASSERT_EQ(assets[0].resources.size(), 2u);
  // The photo comes first and the movie second; the later tests read resources[0] and resources[1]
  // on that basis.
  EXPECT_EQ(assets[0].resources[0].type, kResourcePhoto);
  EXPECT_EQ(assets[0].resources[1].type, kResourcePairedVideo);
  EXPECT_EQ(fs::path(assets[0].resources[0].path).extension(), ".jpg");
  EXPECT_EQ(fs::path(assets[0].resources[1].path).extension(), ".mov");
}

TEST_F(PhotoLibraryTest, AFailedOrStoppedSaveLeavesNoFileAndNoRecord) {
  testing::writePhoto(work_ / "cover.jpg", kA);
  testing::writePairedMovie(movie_, work_ / "paired.mov", kA);
  PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, kAuthorized);
  const auto now = std::chrono::system_clock::now();

  // The photo exists and only the movie is missing, so a photo copied before the failure must be
  // taken away again.
  EXPECT_THROW(PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "missing.mov", now), std::system_error);
  std::stop_source stopped;
  // The stop is requested before the call, so the save meets it at its first check.
  stopped.request_stop();
  EXPECT_THROW(PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now, stopped.get_token()),
               PhotoLibrary::Stopped);
  EXPECT_TRUE(filesUnder(pictures()).empty());  // hidden half-copies included
  EXPECT_TRUE(PhotoLibrary::recordedAssets().empty());

  // "Tessel" planted as a link elsewhere is refused rather than written through.
  fs::create_directories(work_ / "elsewhere");
  // fs::remove throws on a folder that still has entries, so this line also confirms that nothing
  // was left in it. The name has to be free for the link made next.
  fs::remove(PhotoLibrary::savedDirectory());  // empty after the failures above
  fs::create_directory_symlink(work_ / "elsewhere", PhotoLibrary::savedDirectory());
  EXPECT_THROW(PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now), std::system_error);
  EXPECT_TRUE(filesUnder(work_ / "elsewhere").empty());
}

TEST_F(PhotoLibraryTest, ListsSavedAndFoundLivePhotosNewestFirstWithStableIdentifiers) {
  // Listing throws both when nothing was decided and when reading was denied, so a caller can tell
  // "not allowed" from an empty library.
  EXPECT_THROW(PhotoLibrary::livePhotos(), PhotoLibrary::NotAuthorized);
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kDenied);
  EXPECT_THROW(PhotoLibrary::livePhotos(), PhotoLibrary::NotAuthorized);
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kAuthorized);

  // Two pairs at different depths are the only ones that should be listed. Everything below that
  // carries kC must stay out, so a wrongly accepted one would raise the count above 2.
  testing::writePair(movie_, pictures() / "Phone" / "2025", "IMG_0001", kA);
  testing::writePair(movie_, pictures() / "Phone", "IMG_0002", kB);
  testing::writePhoto(pictures() / "still.jpg", "");                       // a plain photo
  testing::writePhoto(pictures() / "lonely.jpg", kC);                      // no movie
  testing::writePair(movie_, pictures() / ".hidden", "IMG_0003", kC);      // hidden folder
  fs::create_directories(work_ / "linked");
  testing::writePair(movie_, work_ / "linked", "IMG_0004", kC);
  fs::create_directory_symlink(work_ / "linked", pictures() / "linked");  // not followed
  // The literal is split because a hex escape takes every hex digit after it: "\xfe0005" would be
  // read as one oversized character.
  testing::writePair(movie_, pictures() / "Odd\xff", "IMG_\xfe" "0005", kC);    // names not UTF-8
  fs::create_directory_symlink(".", pictures() / "loop");                  // a link loop
  // Older first pair, newer second.
  for (const char* name : {"Phone/2025/IMG_0001.JPG"}) {
    // Only the photo is given the old time. Its movie keeps a recent one, so the date expected
    // below can come only from the photo: 1600000000 seconds is 2020-09-13T12:26:40Z.
    struct utimbuf old {1600000000, 1600000000};
    ::utime((pictures() / name).c_str(), &old);
  }

  const auto listed = PhotoLibrary::livePhotos();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].contentIdentifier, kB);
  EXPECT_EQ(listed[1].contentIdentifier, kA);
  EXPECT_EQ(listed[1].creationDate, "2020-09-13T12:26:40Z");
  EXPECT_EQ(listed[1].resources[0].path, (pictures() / "Phone/2025/IMG_0001.JPG").string());
  EXPECT_EQ(listed[1].resources[1].path, (pictures() / "Phone/2025/IMG_0001.MOV").string());

  const auto again = PhotoLibrary::livePhotos();
  ASSERT_EQ(again.size(), 2u);
  // Identifiers must survive a new scan, because a choice made from one listing is fetched later
  // by identifier.
  EXPECT_EQ(again[0].localIdentifier, listed[0].localIdentifier);
  EXPECT_EQ(again[1].localIdentifier, listed[1].localIdentifier);

  // A pair whose files went away leaves the record.
  fs::remove(pictures() / "Phone/IMG_0002.MOV");
  const auto after = PhotoLibrary::livePhotos();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].localIdentifier, listed[1].localIdentifier);
  // An identifier that is gone or unknown is left out of the result without an error. Callers have
  // to compare counts, as exportAssets does: here two are asked for and one comes back.
  EXPECT_TRUE(PhotoLibrary::fetchAssets({listed[0].localIdentifier}).empty());
  EXPECT_EQ(PhotoLibrary::fetchAssets({listed[1].localIdentifier, "nonsense"}).size(), 1u);
}

// Each Live Photo is offered once, where its files are. A saved one deleted is not offered (and
// is again when its files come back); a saved or found one moved elsewhere under Pictures is
// offered at its new place with the identifier it had, and importing it reads the new place,
// also when it moved after it was offered.
TEST_F(PhotoLibraryTest, DeletedLivePhotosAreNotOfferedAndMovedOnesOnceWithTheirIdentifiers) {
  PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, kAuthorized);
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kAuthorized);
  const auto now = std::chrono::system_clock::now();
  // Saves a new pair with the given content identifier and returns its library identifier with the
  // recorded files. The two source files are overwritten on each call, which is fine because a
  // save copies them.
  const auto save = [&](const std::string& identifier) {
    testing::writePhoto(work_ / "cover.jpg", identifier);
    testing::writePairedMovie(movie_, work_ / "paired.mov", identifier);
    const std::string id = PhotoLibrary::saveLivePhoto(work_ / "cover.jpg", work_ / "paired.mov", now);
    for (const LibraryAsset& a : PhotoLibrary::recordedAssets()) {
      if (a.localIdentifier == id) return std::pair{id, a.resources};
    }
    ADD_FAILURE() << "the save was not recorded";
    return std::pair{id, std::vector<LibraryResource>{}};
  };
  const auto [deleted, deletedFiles] = save(kA);
  const auto [moved, movedFiles] = save(kB);
  testing::writePair(movie_, pictures() / "Phone", "IMG_0001", kC);
  // Maps each offered identifier to its photo and movie paths. emplace refuses a key already
  // present, so a Live Photo listed twice fails the test here instead of being lost in the map.
  const auto offered = [] {
    std::map<std::string, std::pair<std::string, std::string>> byIdentifier;
    for (const LibraryAsset& a : PhotoLibrary::livePhotos()) {
      EXPECT_TRUE(byIdentifier.emplace(a.localIdentifier, std::pair{a.resources[0].path, a.resources[1].path}).second)
          << "offered twice: " << a.localIdentifier;
    }
    return byIdentifier;
  };
  const auto before = offered();
  ASSERT_EQ(before.size(), 3u);
  std::string found;
  // The pair put straight into Pictures got its identifier from the library, so it is found by
  // elimination: of the three offered, it is the one that neither save returned.
  for (const auto& [id, paths] : before) {
    if (id != deleted && id != moved) found = id;
  }

  // Deleting is imitated by moving the files out of Pictures into the work folder, so that they
  // can be put back later in the test.
  for (const LibraryResource& r : deletedFiles) fs::rename(r.path, work_ / fs::path(r.path).filename());
  fs::create_directories(pictures() / "Albums");
  // Two kinds of move are covered: single files taken to another folder, and below it a whole
  // folder renamed around its files.
  for (const LibraryResource& r : movedFiles) fs::rename(r.path, pictures() / "Albums" / fs::path(r.path).filename());
  fs::rename(pictures() / "Phone", pictures() / "Phone 2025");
  using Paths = std::pair<std::string, std::string>;
  const auto inAlbums = [&](const std::vector<LibraryResource>& files) {
    return Paths{(pictures() / "Albums" / fs::path(files[0].path).filename()).string(),
                 (pictures() / "Albums" / fs::path(files[1].path).filename()).string()};
  };
  // The deleted pair is left out on purpose. Comparing whole maps checks three things at once:
  // which ones are offered, under which identifiers, and at which paths.
  const std::map<std::string, Paths> expected = {
      {moved, inAlbums(movedFiles)},
      {found, Paths{(pictures() / "Phone 2025/IMG_0001.JPG").string(), (pictures() / "Phone 2025/IMG_0001.MOV").string()}},
  };
  EXPECT_EQ(offered(), expected);
  EXPECT_EQ(offered(), expected) << "and the same the next time";
  // The import reads the files where they are now.
  const auto fetched = PhotoLibrary::fetchAssets({moved});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ((Paths{fetched[0].resources[0].path, fetched[0].resources[1].path}), expected.at(moved));

  // Only one half gone is gone too; both back, it is offered again as it was.
  fs::rename(work_ / fs::path(deletedFiles[1].path).filename(), deletedFiles[1].path);
  EXPECT_EQ(offered().count(deleted), 0u);
  fs::rename(work_ / fs::path(deletedFiles[0].path).filename(), deletedFiles[0].path);
  const auto back = offered();
  ASSERT_EQ(back.count(deleted), 1u);
  EXPECT_EQ(back.at(deleted), (Paths{deletedFiles[0].path, deletedFiles[1].path}));
  // Three again: the one put back, the one in Albums and the one in the renamed folder.
  EXPECT_EQ(back.size(), 3u);

  // Moved after it was listed (while the picker is open), it is read where it is now.
  fs::rename(pictures() / "Phone 2025", pictures() / "Phone 2026");
  // No listing runs between the rename and this call, so the recorded paths are out of date and
  // fetchAssets has to find the new place itself.
  const auto late = PhotoLibrary::fetchAssets({found});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ((Paths{late[0].resources[0].path, late[0].resources[1].path}),
            (Paths{(pictures() / "Phone 2026/IMG_0001.JPG").string(), (pictures() / "Phone 2026/IMG_0001.MOV").string()}));
}

TEST_F(PhotoLibraryTest, LimitedReadingSeesOnlyWhatWasShared) {
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kAuthorized);
  testing::writePair(movie_, pictures(), "IMG_0001", kA);
  testing::writePair(movie_, pictures(), "IMG_0002", kB);
  // Listed with full access first, because the identifiers to share are only known from a listing.
  const auto all = PhotoLibrary::livePhotos();
  ASSERT_EQ(all.size(), 2u);

  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kLimited, {all[1].localIdentifier});
  const auto limited = PhotoLibrary::livePhotos();
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].localIdentifier, all[1].localIdentifier);
  // Asking for an identifier that was not shared is not an error; that asset is missing from the
  // answer. An import of both would see 1 asset for 2 identifiers and stop with
  // PHOTO_READ_LIMITED.
  const auto fetched = PhotoLibrary::fetchAssets({all[0].localIdentifier, all[1].localIdentifier});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].localIdentifier, all[1].localIdentifier);
}

TEST_F(PhotoLibraryTest, TheScanReadsAFileAgainOnlyWhenItsSizeOrTimeChanged) {
  PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, kAuthorized);
  testing::writePair(movie_, pictures(), "IMG_0001", kA);
  ASSERT_EQ(PhotoLibrary::livePhotos().size(), 1u);

  // Same size and time, other identifier: the cache answers, so the pair still shows.
  const fs::path photo = pictures() / "IMG_0001.JPG";
  struct stat st {};
  // Taken before the photo is rewritten, since its size and times are the ones to compare with and
  // restore.
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  testing::writePhoto(photo, kB);
  // If the size differed, the scan would rightly read the file again and the next check would say
  // nothing about the cache.
  ASSERT_EQ(fs::file_size(photo), static_cast<std::uintmax_t>(st.st_size));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // utimensat restores the times to the nanosecond, where utime would drop the fraction and make
  // the file look changed. The inode's change time still moves and cannot be set back, so the
  // cache must not depend on it.
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
  // The photo now carries kB and its movie kA, so a fresh read would find no pair. One result
  // proves that the cached identifier was used.
  ASSERT_EQ(PhotoLibrary::livePhotos().size(), 1u);

  // A new time: read again, and the photo no longer matches its movie.
  struct utimbuf later {st.st_mtim.tv_sec + 10, st.st_mtim.tv_sec + 10};
  ::utime(photo.c_str(), &later);
  // The size is still the same, so the time moved 10 seconds ahead is enough by itself to make the
  // scan read the photo again.
  EXPECT_TRUE(PhotoLibrary::livePhotos().empty());
}

}  // namespace
}  // namespace kestrel::photos
