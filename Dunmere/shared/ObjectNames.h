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

// The pairing-code, file-offer and approval cards, the status card with its route popover, and Activity.
inline constexpr const char* inviteCard = "inviteCard";
inline constexpr const char* inviteHeadline = "inviteHeadline";
inline constexpr const char* inviteQR = "inviteQR";
inline constexpr const char* inviteCountdown = "inviteCountdown";
inline constexpr const char* copyPairingLink = "copyPairingLink";
inline constexpr const char* cancelPairingCode = "cancelPairingCode";
inline constexpr const char* fileOfferCard = "fileOfferCard";
inline constexpr const char* fileOfferHeadline = "fileOfferHeadline";
inline constexpr const char* fileOfferDetail = "fileOfferDetail";
inline constexpr const char* fileOfferDecline = "fileOfferDecline";
inline constexpr const char* fileOfferSave = "fileOfferSave";
inline constexpr const char* approvalCard = "approvalCard";
inline constexpr const char* approvalHeadline = "approvalHeadline";
inline constexpr const char* approvalDeviceID = "approvalDeviceID";
inline constexpr const char* approvalCode = "approvalCode";
inline constexpr const char* approvalDeny = "approvalDeny";
inline constexpr const char* approvalAllow = "approvalAllow";
inline constexpr const char* statusCard = "statusCard";
inline constexpr const char* statusSymbol = "statusSymbol";
inline constexpr const char* statusTitle = "statusTitle";
inline constexpr const char* statusSubtitle = "statusSubtitle";
inline constexpr const char* statusRouteLink = "statusRouteLink";
inline constexpr const char* statusEnd = "statusEnd";
inline constexpr const char* routePopover = "routePopover";
inline constexpr const char* routeHeadline = "routeHeadline";
inline constexpr const char* routeExplanation = "routeExplanation";
inline constexpr const char* routeRemoteSwitch = "routeRemoteSwitch";
inline constexpr const char* routeRelaySwitch = "routeRelaySwitch";
inline constexpr const char* routeAdvanced = "routeAdvanced";
inline constexpr const char* activitySection = "activitySection";
inline constexpr const char* activityEmpty = "activityEmpty";
inline constexpr const char* activityRow = "activityRow";
inline constexpr const char* activityText = "activityText";

// Your iPhones, the files panel, Settings and the footer. A device row is "deviceRow-<device id>" holding
// "status", "access" and "remove"; a popover switch is "accessSwitch-<bit>".
inline constexpr const char* iphonesSection = "iphonesSection";
inline constexpr const char* pairAnotherIPhone = "pairAnotherIPhone";
inline constexpr const char* letSomeoneHelp = "letSomeoneHelp";
inline constexpr const char* deviceRowPrefix = "deviceRow-";
inline constexpr const char* accessPopover = "accessPopover";
inline constexpr const char* accessSwitchPrefix = "accessSwitch-";
inline constexpr const char* filesPanel = "filesPanel";
inline constexpr const char* openReceivedFiles = "openReceivedFiles";
inline constexpr const char* sendFileToIPhone = "sendFileToIPhone";
inline constexpr const char* filesPreparing = "filesPreparing";
inline constexpr const char* filesError = "filesError";
inline constexpr const char* transferRowPrefix = "transferRow-";
inline constexpr const char* historyToggle = "historyToggle";
inline constexpr const char* historyList = "historyList";
inline constexpr const char* historyRow = "historyRow";
inline constexpr const char* clearHistory = "clearHistory";
inline constexpr const char* settingsSection = "settingsSection";
inline constexpr const char* keepAwakeSwitch = "keepAwakeSwitch";
inline constexpr const char* stayAvailableSwitch = "stayAvailableSwitch";
inline constexpr const char* remoteEnabledSwitch = "remoteEnabledSwitch";
inline constexpr const char* relayEnabledSwitch = "relayEnabledSwitch";
inline constexpr const char* wakeHint = "wakeHint";
inline constexpr const char* footerLinks = "footerLinks";
inline constexpr const char* footerAdvanced = "footerAdvanced";
inline constexpr const char* footerPrivacy = "footerPrivacy";
inline constexpr const char* footerFeedback = "footerFeedback";

// "railButton-home", "chip-Screen", "section-settings": one per rail spot, chip title and page section.
inline constexpr const char* railButtonPrefix = "railButton-";
inline constexpr const char* chipPrefix = "chip-";
inline constexpr const char* sectionPrefix = "section-";

// The setup card and the search results. A step row ("permissionStep-screen", "permissionStep-accessibility",
// "pairStep") holds "badge", "title", "done" and, for the permissions, "reason". A result row is "searchRow" with
// its title in the property "title".
inline constexpr const char* onboardingCard = "onboardingCard";
inline constexpr const char* onboardingHeading = "onboardingHeading";
inline constexpr const char* screenStep = "permissionStep-screen";
inline constexpr const char* controlStep = "permissionStep-accessibility";
inline constexpr const char* pairStep = "pairStep";
inline constexpr const char* showCode = "showCode";
inline constexpr const char* onboardingHint = "onboardingHint";
inline constexpr const char* permissionInfo = "permissionInfo";
inline constexpr const char* searchRow = "searchRow";
inline constexpr const char* searchNoMatch = "searchNoMatch";

// The Advanced sheet. A route row is "advancedRoute-<raw route: Home Wi-Fi, Pontreve, Direct internet>" holding
// "symbol", "title" and "detail"; a picker button is "rendezvous-<raw mode>".
inline constexpr const char* advancedForm = "advancedForm";
inline constexpr const char* advancedConnected = "advancedConnected";
inline constexpr const char* advancedRoutePrefix = "advancedRoute-";
inline constexpr const char* routerSection = "routerSection";
inline constexpr const char* directRouteToggle = "directRouteToggle";
inline constexpr const char* directRouteSetup = "directRouteSetup";
inline constexpr const char* listeningLine = "listeningLine";
inline constexpr const char* routerMappingLine = "routerMappingLine";
inline constexpr const char* publicAddressLine = "publicAddressLine";
inline constexpr const char* detectedIPv6 = "detectedIPv6";
inline constexpr const char* ipv6Field = "ipv6Field";
inline constexpr const char* ipv6Save = "ipv6Save";
inline constexpr const char* ipv6Auto = "ipv6Auto";
inline constexpr const char* ipv6Override = "ipv6Override";
inline constexpr const char* ipv6Error = "ipv6Error";
inline constexpr const char* rendezvousPicker = "rendezvousPicker";
inline constexpr const char* rendezvousButtonPrefix = "rendezvous-";
inline constexpr const char* rendezvousStatus = "rendezvousStatus";
inline constexpr const char* dynamicDNSSettings = "dynamicDNSSettings";
inline constexpr const char* ddnsDomainField = "ddnsDomainField";
inline constexpr const char* ddnsTokenField = "ddnsTokenField";
inline constexpr const char* ddnsSave = "ddnsSave";
inline constexpr const char* ddnsStatus = "ddnsStatus";
inline constexpr const char* thisMacToggle = "thisMacToggle";
inline constexpr const char* thisMacDetails = "thisMacDetails";
inline constexpr const char* deviceIDValue = "deviceIDValue";
inline constexpr const char* keyStorageValue = "keyStorageValue";
inline constexpr const char* activityLogToggle = "activityLogToggle";
inline constexpr const char* activityLog = "activityLog";
inline constexpr const char* activityLogLine = "activityLogLine";
inline constexpr const char* reportSecurityLink = "reportSecurityLink";

// The viewer window. A paired Mac's row is "viewerMacRow-<device id>" holding "name", "sight" and "connect"; the
// "Connect" button's menu actions are "connectAuto", "connectWifi" and "connectRelay", the row's context action
// "removeMac"; the "Connection" menu's items are "routeLine", "statsLine", "soundToggle" and "sendClipboard".
inline constexpr const char* viewerWindow = "viewerWindow";
inline constexpr const char* viewerFaces = "viewerFaces";
inline constexpr const char* viewerSetupForm = "viewerSetupForm";
inline constexpr const char* viewerStreamPane = "viewerStreamPane";
inline constexpr const char* viewerPairingSection = "viewerPairingSection";
inline constexpr const char* viewerPairingPrompt = "viewerPairingPrompt";
inline constexpr const char* viewerPairingCode = "viewerPairingCode";
inline constexpr const char* viewerLookingFor = "viewerLookingFor";
inline constexpr const char* viewerCancelPairing = "viewerCancelPairing";
inline constexpr const char* viewerPairedSection = "viewerPairedSection";
inline constexpr const char* viewerNoMacs = "viewerNoMacs";
inline constexpr const char* viewerMacRowPrefix = "viewerMacRow-";
inline constexpr const char* viewerProblem = "viewerProblem";
inline constexpr const char* viewerAddSection = "viewerAddSection";
inline constexpr const char* viewerPairingLink = "viewerPairingLink";
inline constexpr const char* viewerPair = "viewerPair";
inline constexpr const char* viewerScreen = "viewerScreen";
inline constexpr const char* viewerOverlay = "viewerOverlay";
inline constexpr const char* viewerOverlayText = "viewerOverlayText";
inline constexpr const char* viewerToolbar = "viewerToolbar";
inline constexpr const char* viewerConnectionMenu = "viewerConnectionMenu";
inline constexpr const char* viewerDisconnect = "viewerDisconnect";

}  // namespace dunmere::ObjectNames
