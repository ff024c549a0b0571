// The application context: everything about pantile that is fixed when it is built.
//
// Identity, the one window, the page's content security policy, the asset scope of the
// loopback file server and where the web view keeps its data. Built once at start-up
// (on the start-up thread with its large stack) and read-only afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessel::shell {

struct Identity {
  std::string productName = "Tessel";
  std::string version = "0.1.23";
  std::string identifier = "com.orvane.tessel";
  std::string description = "Turn one to three videos into a collage Live Photo";
};

struct WindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tessel";
  int width = 1280;
  int height = 820;
  int minWidth = 980;
  int minHeight = 700;
  // The page draws its own 52 px title bar and leaves 96 px on the left for the window
  // buttons, which sit over it at this offset.
  int buttonsX = 16;
  int titleBarHeight = 52;
};

struct Configuration {
  Identity identity;
  WindowSettings window;
  // Folders whose media files the page may load through the file server (see AssetScope
  // for which files in them count).
  std::vector<std::filesystem::path> assetRoots;
  // The shell's own record of the files and folders the person chose (ChoiceRecord).
  std::filesystem::path choiceRecordFile;
  // Where the web view keeps local storage (its origin is fixed, so this persists).
  std::filesystem::path webDataDirectory;
  std::filesystem::path webCacheDirectory;
};

// The page's origin and the address the page's documents live under.
inline constexpr const char* kPageScheme = "tessel";
inline constexpr const char* kPageBase = "tessel://app/";

// Builds the context from the user's folders (HOME and XDG_* are read here).
Configuration buildConfiguration();

// The policy sent with every HTML document of the page; `assetOrigin` is the file
// server's origin ("http://127.0.0.1:<port>").
std::string contentSecurityPolicy(const std::string& assetOrigin);

}  // namespace tessel::shell
