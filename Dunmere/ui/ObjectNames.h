#pragma once

// The stable object names of the host window's widgets: tests and tools find widgets only by these.
namespace dunmere::ObjectNames {

inline constexpr const char* mainWindow = "mainWindow";
inline constexpr const char* hostView = "hostView";
inline constexpr const char* rail = "rail";
inline constexpr const char* railMark = "railMark";
inline constexpr const char* railAdvanced = "railAdvanced";
inline constexpr const char* railHelp = "railHelp";
inline constexpr const char* statusAvatar = "statusAvatar";
inline constexpr const char* page = "page";
inline constexpr const char* pageScroll = "pageScroll";
inline constexpr const char* header = "header";
inline constexpr const char* greeting = "greeting";
inline constexpr const char* tagline = "tagline";
inline constexpr const char* howItWorksLink = "howItWorksLink";
inline constexpr const char* controlAnotherMacLink = "controlAnotherMacLink";
inline constexpr const char* searchField = "searchField";
inline constexpr const char* searchResults = "searchResults";
inline constexpr const char* statusChips = "statusChips";
inline constexpr const char* advancedSheet = "advancedSheet";
inline constexpr const char* advancedDone = "advancedDone";
inline constexpr const char* removeConfirmation = "removeConfirmation";
inline constexpr const char* removeAndDisconnect = "removeAndDisconnect";
inline constexpr const char* trayMenu = "trayMenu";
inline constexpr const char* trayLine = "trayLine";
inline constexpr const char* trayEndSession = "trayEndSession";
inline constexpr const char* trayOpen = "trayOpen";
inline constexpr const char* trayQuit = "trayQuit";
inline constexpr const char* controlAnotherMacAction = "controlAnotherMacAction";
inline constexpr const char* checkForUpdatesAction = "checkForUpdatesAction";
inline constexpr const char* viewerStandIn = "viewerStandIn";

// "railButton-home", "chip-Screen", "section-settings": one per rail spot, chip title and page section.
inline constexpr const char* railButtonPrefix = "railButton-";
inline constexpr const char* chipPrefix = "chip-";
inline constexpr const char* sectionPrefix = "section-";

}  // namespace dunmere::ObjectNames
