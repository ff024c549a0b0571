// PhotoLibrary: the photo library of this desktop, which is the user's Pictures folder.
//
// There is no system photo library here; what every photo tool shares is the Pictures
// folder. So the library is:
//  - the pictures themselves: Live Photos saved by Tessel go into <Pictures>/Tessel/ as a
//    photo and a movie with one base name; other tools (and phones' imports) put their
//    pairs anywhere under Pictures;
//  - Tessel's own record ($XDG_DATA_HOME/Tessel/PhotoLibrary/library.json): every asset
//    with its local identifier ("<UUID>/L0/001"), media type and subtypes, creation date
//    and resources (photo type 1, paired video type 9) as paths. Found pairs (a JPEG/HEIC
//    and a QuickTime movie with one content identifier) get an identifier the first time
//    they are seen. Identifiers are looked up, never turned into paths;
//  - consent records (consent.json, mode 0600, beside the record): a status per privacy
//    service ("PhotosAdd", "Photos") and client id, as the system's privacy database would
//    keep them; the library itself enforces them (saving needs PhotosAdd authorized, reading
//    needs Photos authorized or limited, and limited reads only what was shared).
// Record and consent are changed under an exclusive lock on library.lock and written
// atomically (temporary file, then rename). What the scan read is cached by path, size and
// modification time under the caches folder, so a large Pictures folder lists quickly the
// second time. Hidden folders and symbolic links are not followed.
//
// Every function reads the environment (HOME, XDG_*) when called, so tests can sandbox it.
// Safe from several threads and processes at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::photos {

// Authorization status values, as they cross process boundaries.
enum AuthorizationStatus : int {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3,
  kLimited = 4,
};

inline constexpr const char* kServiceAdd = "PhotosAdd";
inline constexpr const char* kServiceRead = "Photos";
inline constexpr const char* kHelperAppId = "com.orvane.tessel.photos-helper";
inline constexpr const char* kMainAppId = "com.orvane.tessel";

inline constexpr int kResourcePhoto = 1;
inline constexpr int kResourcePairedVideo = 9;
inline constexpr int kMediaTypeImage = 1;
inline constexpr int kSubtypeLivePhoto = 8;

struct LibraryResource {
  int type = kResourcePhoto;
  std::string path;
};

struct LibraryAsset {
  std::string localIdentifier;
  int mediaType = kMediaTypeImage;
  int mediaSubtypes = kSubtypeLivePhoto;
  std::string creationDate;  // ISO 8601 UTC, whole seconds, "Z"
  bool savedByTessel = false;
  std::string contentIdentifier;
  std::vector<LibraryResource> resources;  // in order: photo first, then paired video
};

// One consent record.
struct ConsentEntry {
  std::string service;
  std::string client;
  int status = kNotDetermined;
  std::vector<std::string> shared;  // for limited read access: the identifiers shared
};

class PhotoLibrary {
 public:
  // <Pictures>: the desktop's Pictures folder, else ~/Pictures.
  static std::filesystem::path picturesDirectory();
  // <Pictures>/Tessel
  static std::filesystem::path savedDirectory();
  // $XDG_DATA_HOME/Tessel/PhotoLibrary
  static std::filesystem::path recordDirectory();

  // --- consent ---
  static int authorizationStatus(const std::string& service, const std::string& client = kHelperAppId);
  // Sets a status; `shared` only matters for limited read access.
  static void setAuthorizationStatus(const std::string& service, const std::string& client, int status,
                                     std::vector<std::string> shared = {});
  // Forgets the decision (back to not determined). False when there was none.
  static bool resetAuthorization(const std::string& service, const std::string& client);
  // Sets the status only while it is still not determined; returns the status afterwards
  // (someone else may have decided first).
  static int decideIfUndetermined(const std::string& service, const std::string& client, int status);
  static std::vector<ConsentEntry> consentEntries();

  // --- saving ---
  // Copies the pair into <Pictures>/Tessel/ under "Tessel-yyyyMMdd-HHmmss[-n]" (never
  // replacing a file) and records it as one Live Photo asset; returns its local identifier.
  // Needs PhotosAdd authorized for the helper; otherwise throws NotAuthorized. A failure
  // leaves neither file nor record behind. A stop of `stop`, seen between the chunks of the
  // copies and just before the pair is committed, abandons the save (the files made so far
  // are removed) with Stopped. Hidden copies a killed save left are removed by the next
  // save that finds no other save under way, and by removeLeftSaveCopies.
  struct NotAuthorized : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  static std::string saveLivePhoto(const std::filesystem::path& photo, const std::filesystem::path& video,
                                   std::chrono::system_clock::time_point now,
                                   std::stop_token stop = {});
  // Removes the hidden copies killed saves left in <Pictures>/Tessel (exactly the names a
  // save gives them, regular files only), unless a save is under way in any process: a live
  // save's copies, and those of a stopped save still removing its own, are never touched.
  // The service runs it when it starts. Never throws; what it cannot remove stays for the
  // next save.
  static void removeLeftSaveCopies() noexcept;

  // --- reading ---
  // The library's Live Photos (saved and found under Pictures), newest first. Needs Photos
  // authorized or limited for the helper (limited: only the shared ones); otherwise
  // NotAuthorized. Found pairs get their identifiers recorded here. Each Live Photo is listed
  // once, where its files are: one moved within Pictures keeps its identifier, and a saved one
  // whose files are gone is left out (and listed again should they come back).
  static std::vector<LibraryAsset> livePhotos();
  // The assets with these identifiers that reading may see, in no particular order;
  // identifiers it may not see, or that are unknown, are left out.
  static std::vector<LibraryAsset> fetchAssets(const std::vector<std::string>& identifiers);
  // Every asset of the record, without a consent check (for the service's own use).
  static std::vector<LibraryAsset> recordedAssets();

  // The "<UUID>/L0/001" form of a new local identifier.
  static std::string newLocalIdentifier();
};

}  // namespace kestrel::photos
