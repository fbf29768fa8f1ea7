#include "platform/windows/system_settings/bindings.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quillfern::platform::windows::system_settings {

namespace {

using core::settings::PlatformSystemSettingSnapshot;
using core::settings::PlatformSystemSettingValue;
using core::settings::SettingIntegerMap;
using Availability = SettingAvailability;
using Hive = SettingHive;

constexpr DwordRange domain_0[] = {{0U, 1U}};
constexpr DwordRange domain_1[] = {{0U, 3U}};
constexpr DwordRange domain_2[] = {{0U, 2U}};
constexpr DwordRange domain_3[] = {{1U, 3U}};
constexpr DwordRange domain_4[] = {{0U, 3U}, {7U, 7U}};
constexpr DwordRange domain_5[] = {{0U, 70U}, {4294967295U, 4294967295U}};
constexpr DwordRange domain_6[] = {{0U, 100U}};
constexpr DwordRange domain_7[] = {{1U, 1U}, {2U, 2U}};
constexpr DwordRange domain_8[] = {{0U, 4U}};
constexpr DwordRange domain_9[] = {{145U, 145U}, {255U, 255U}};
constexpr DwordRange domain_10[] = {{0U, 3U}, {2147483648U, 2147483651U}};
constexpr DwordRange domain_11[] = {{2U, 5U}};
constexpr DwordRange domain_12[] = {{0U, 3U}, {99U, 99U}, {100U, 100U}};
constexpr DwordRange domain_13[] = {{2U, 2U}, {4U, 4U}};

constexpr std::array<SystemSettingBinding, 151> bindings{{
    {"windows.explorer.show-file-extensions", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "HideFileExt", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.show-hidden-files", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "Hidden", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.launch-this-pc", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "LaunchTo", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.compact-mode", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "UseCompactMode", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.remove-cast-to-device", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Blocked", "{7AD84985-87B4-4a16-BE58-8B72A5B390F7}", {}, {}, Availability::always(), Hive::LocalMachine, true, true, false, {}},
    {"windows.explorer.show-full-path", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CabinetState", "FullPath", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.show-item-checkboxes", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "AutoCheckSelect", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.hide-recent-files", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", "ShowRecent", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.hide-frequent-folders", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", "ShowFrequent", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.enable-auto-suggest", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoComplete", "AutoSuggest", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.explorer.disable-aero-shake", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "DisallowShaking", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.show-operation-details", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\OperationStatusManager", "EnthusiastMode", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.hide-sync-notifications", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "ShowSyncProviderNotifications", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.show-status-bar", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "ShowStatusBar", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.separate-process", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "SeparateProcess", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.restore-folders-at-login", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "PersistBrowsers", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.disable-sharing-wizard", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "SharingWizardOn", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.confirm-file-delete", "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "ConfirmFileDelete", {}, {}, Availability::always(), Hive::CurrentUser, true, false, false, domain_0},
    {"windows.explorer.use-manual-default-printer", "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "LegacyDefaultPrinterMode", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.explorer.classic-context-menu", "Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}\\InprocServer32", "", "Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}", {}, Availability::from_build(22000), Hive::CurrentUser, false, true, false, {}},
    {"windows.taskbar.show-seconds", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "ShowSecondsInSystemClock", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-task-view", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "ShowTaskViewButton", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-widgets", "SOFTWARE\\Policies\\Microsoft\\Dsh", "AllowNewsAndInterests", {}, {}, Availability::build_range(22000, 26100), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.taskbar.disable-widgets-board", "SOFTWARE\\Policies\\Microsoft\\Dsh", "DisableWidgetsBoard", {}, {}, Availability::from_build(26100), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.taskbar.enable-end-task", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced\\TaskbarDeveloperSettings", "TaskbarEndTask", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-search", "Software\\Microsoft\\Windows\\CurrentVersion\\Search", "SearchboxTaskbarMode", {}, {}, Availability::below_build(26100), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-search-policy", "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", "ConfigureSearchOnTaskbarMode", {}, {}, Availability::from_build(26100), Hive::LocalMachine, true, false, false, domain_1},
    {"windows.taskbar.align-left", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarAl", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.show-all-tray-icons", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", "EnableAutoTray", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-badges", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarBadges", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.disable-flashing", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarFlashing", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-window-sharing", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarSn", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.show-desktop-corner", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarSd", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-weather", "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Feeds", "EnableFeeds", {}, {}, Availability::below_build(22000), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.taskbar.hide-chat", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarMn", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.hide-copilot", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "ShowCopilotButton", {}, {}, Availability::build_range(22621, 26100), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.disable-animations", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "TaskbarAnimations", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.taskbar.show-on-all-displays", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "MMTaskbarEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.desktop.prefer-performance-effects", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects", "VisualFXSetting", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.windowing.disable-snap-assist", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "EnableSnapAssistFlyout", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.personalization.dark-apps", "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "AppsUseLightTheme", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.personalization.dark-system", "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "SystemUsesLightTheme", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.personalization.disable-transparency", "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "EnableTransparency", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.enable-game-mode", "Software\\Microsoft\\GameBar", "AutoGameModeEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.disable-capture", "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.disable-game-dvr", "System\\GameConfigStore", "GameDVR_Enabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.optimize-windowed-games", "Software\\Microsoft\\DirectX\\UserGpuPreferences", "DirectXUserGlobalSettings", {}, "SwapEffectUpgradeEnable", Availability::from_build(22000), Hive::CurrentUser, false, true, false, {}},
    {"windows.gaming.disable-game-bar-controller", "Software\\Microsoft\\GameBar", "UseNexusForGameBarEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.disable-game-bar-tips", "Software\\Microsoft\\GameBar", "ShowStartupPanel", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.disable-dynamic-lighting", "Software\\Microsoft\\Lighting", "AmbientLightingEnabled", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.gaming.disable-app-lighting-control", "Software\\Microsoft\\Lighting", "ControlledByForegroundApp", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.performance.disable-background-store-apps", "Software\\Microsoft\\Windows\\CurrentVersion\\BackgroundAccessApplications", "GlobalUserDisabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-advertising-id", "Software\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo", "Enabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-tailored-experiences", "Software\\Microsoft\\Windows\\CurrentVersion\\Privacy", "TailoredExperiencesWithDiagnosticDataEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-activity-publishing", "Software\\Microsoft\\Windows\\CurrentVersion\\Privacy", "PublishUserActivities", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-activity-upload", "Software\\Microsoft\\Windows\\CurrentVersion\\Privacy", "UploadUserActivities", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-input-personalization", "Software\\Microsoft\\InputPersonalization", "RestrictImplicitTextCollection", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-ink-personalization", "Software\\Microsoft\\InputPersonalization", "RestrictImplicitInkCollection", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-feedback-requests", "Software\\Microsoft\\Siuf\\Rules", "NumberOfSIUFInPeriod", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-nearby-sharing", "Software\\Microsoft\\Windows\\CurrentVersion\\CDP", "NearShareChannelUserAuthzPolicy", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-cross-device-experiences", "Software\\Microsoft\\Windows\\CurrentVersion\\CDP", "RomeSdkChannelUserAuthzPolicy", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.privacy.disable-language-list-sharing", "Control Panel\\International\\User Profile", "HttpAcceptLanguageOptOut", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.clipboard.disable-history", "Software\\Microsoft\\Clipboard", "EnableClipboardHistory", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-silent-app-installs", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "SilentInstalledAppsEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "SoftLandingEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-lock-screen-tips", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "RotatingLockScreenOverlayEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-welcome-experience", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "SubscribedContent-310093Enabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-usage-tips", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "SubscribedContent-338389Enabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-notification-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "SystemPaneSuggestionsEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-device-setup-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\UserProfileEngagement", "ScoobeSystemSettingEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-spotlight", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "RotatingLockScreenEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-phone-link-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\Mobility", "OptedIn", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-service-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\Notifications\\Settings\\Windows.SystemToast.Suggested", "Enabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.content.disable-preinstalled-app-suggestions", "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager", "PreInstalledAppsEverEnabled", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.search.disable-highlights", "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", "EnableDynamicContentInWSB", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.start.disable-recommendations", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "Start_IrisRecommendations", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.start.disable-account-notifications", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "Start_AccountNotifications", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.start.hide-recently-added-apps", "Software\\Microsoft\\Windows\\CurrentVersion\\Start", "ShowRecentList", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.start.hide-most-used-apps", "Software\\Microsoft\\Windows\\CurrentVersion\\Start", "ShowFrequentList", {}, {}, Availability::from_build(22000), Hive::CurrentUser, false, false, false, {}},
    {"windows.start.hide-recent-items", "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", "Start_TrackDocs", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.edge.disable-sidebar", "SOFTWARE\\Policies\\Microsoft\\Edge", "HubsSidebarEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.edge.disable-personalization", "SOFTWARE\\Policies\\Microsoft\\Edge", "PersonalizationReportingEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.edge.disable-recommendations", "SOFTWARE\\Policies\\Microsoft\\Edge", "SpotlightExperiencesAndRecommendationsEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.edge.limit-diagnostic-data", "SOFTWARE\\Policies\\Microsoft\\Edge", "DiagnosticData", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_2},
    {"windows.edge.disable-web-widget", "SOFTWARE\\Policies\\Microsoft\\Edge", "WebWidgetAllowed", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.office.disable-optional-telemetry", "Software\\Policies\\Microsoft\\Office\\16.0\\Common\\Privacy", "SendTelemetry", {}, {}, Availability::always(), Hive::CurrentUser, true, false, false, domain_3},
    {"windows.firefox.disable-telemetry", "SOFTWARE\\Policies\\Mozilla\\Firefox", "DisableTelemetry", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.ai.disable-recall-snapshots", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsAI", "DisableAIDataAnalysis", {}, {}, Availability::from_build(26100), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.ai.disable-copilot", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsCopilot", "TurnOffWindowsCopilot", {}, {}, Availability::from_build(22000), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.typing.disable-autocorrect", "Software\\Microsoft\\TabletTip\\1.7", "EnableAutocorrection", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.typing.disable-spellcheck", "Software\\Microsoft\\TabletTip\\1.7", "EnableSpellchecking", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.typing.disable-text-prediction", "Software\\Microsoft\\TabletTip\\1.7", "EnableTextPrediction", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.typing.disable-double-space-period", "Software\\Microsoft\\TabletTip\\1.7", "EnableDoubleTapSpace", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.accessibility.disable-sticky-keys-shortcut", "Control Panel\\Accessibility\\StickyKeys", "Flags", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.accessibility.disable-filter-keys-shortcut", "Control Panel\\Accessibility\\Keyboard Response", "Flags", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.accessibility.disable-toggle-keys-shortcut", "Control Panel\\Accessibility\\ToggleKeys", "Flags", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.search.disable-web-suggestions", "SOFTWARE\\Policies\\Microsoft\\Windows\\Explorer", "DisableSearchBoxSuggestions", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.storage.enable-storage-sense", "Software\\Microsoft\\Windows\\CurrentVersion\\StorageSense\\Parameters\\StoragePolicy", "01", {}, {}, Availability::always(), Hive::CurrentUser, false, false, false, {}},
    {"windows.desktop.reduce-menu-delay", "Control Panel\\Desktop", "MenuShowDelay", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.desktop.reduce-hover-delay", "Control Panel\\Mouse", "MouseHoverTime", {}, {}, Availability::always(), Hive::CurrentUser, false, true, false, {}},
    {"windows.performance.reduce-crash-dump", "SYSTEM\\CurrentControlSet\\Control\\CrashControl", "CrashDumpEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_4},
    {"windows.privacy.disable-remote-assistance", "SYSTEM\\CurrentControlSet\\Control\\Remote Assistance", "fAllowToGetHelp", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.performance.reduce-service-shutdown-timeout", "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", {}, {}, Availability::always(), Hive::LocalMachine, true, true, false, {}},
    {"windows.performance.disable-network-throttling", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "NetworkThrottlingIndex", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_5},
    {"windows.performance.remove-reserved-bandwidth", "SOFTWARE\\Policies\\Microsoft\\Windows\\Psched", "NonBestEffortLimit", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_6},
    {"windows.performance.multimedia-responsiveness", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "SystemResponsiveness", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_6},
    {"windows.performance.multimedia-no-lazy-mode", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "NoLazyMode", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.performance.multimedia-always-on", "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "AlwaysOn", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.gaming.enable-hardware-gpu-scheduling", "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "HwSchMode", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_7},
    {"windows.compatibility.disable-camera-frame-server", "SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation", "EnableFrameServerMode", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.services.print-spooler-manual", "SYSTEM\\CurrentControlSet\\Services\\Spooler", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-sysmain", "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-compatibility-assistant", "SYSTEM\\CurrentControlSet\\Services\\PcaSvc", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-search-indexing", "SYSTEM\\CurrentControlSet\\Services\\WSearch", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-diagnostic-tracking", "SYSTEM\\CurrentControlSet\\Services\\DiagTrack", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-error-reporting", "SYSTEM\\CurrentControlSet\\Services\\WerSvc", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-sensors", "SYSTEM\\CurrentControlSet\\Services\\SensrSvc", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-insider", "SYSTEM\\CurrentControlSet\\Services\\wisvc", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-xbox-auth", "SYSTEM\\CurrentControlSet\\Services\\XblAuthManager", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-fax", "SYSTEM\\CurrentControlSet\\Services\\Fax", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.services.disable-media-player-sharing", "SYSTEM\\CurrentControlSet\\Services\\WMPNetworkSvc", "Start", {}, {}, Availability::always(), Hive::LocalMachine, true, false, true, domain_8},
    {"windows.security.disable-system-restore", "SOFTWARE\\Policies\\Microsoft\\Windows NT\\SystemRestore", "DisableSR", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.security.disable-defender", "SOFTWARE\\Policies\\Microsoft\\Windows Defender", "DisableAntiVirus", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.security.disable-smartscreen", "SOFTWARE\\Policies\\Microsoft\\Windows\\System", "EnableSmartScreen", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.security.disable-autorun", "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "NoDriveTypeAutoRun", {}, {}, Availability::always(), Hive::CurrentUser, true, false, false, domain_9},
    {"windows.network.disable-llmnr", "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "EnableMulticast", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.network.disable-smb1", "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters", "SMB1", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.network.disable-smb2", "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters", "SMB2", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.security.disable-vbs", "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard", "EnableVirtualizationBasedSecurity", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.storage.disable-ntfs-last-access", "SYSTEM\\CurrentControlSet\\Control\\FileSystem", "NtfsDisableLastAccessUpdate", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_10},
    {"windows.update.notify-before-download", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "AUOptions", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_11},
    {"windows.update.disable-peer-sharing", "SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization", "DODownloadMode", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_12},
    {"windows.update.disable-preview-builds", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate", "ManagePreviewBuilds", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_2},
    {"windows.update.prevent-restart-when-logged-on", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "NoAutoRebootWithLoggedOnUsers", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.update.enable-microsoft-product-updates", "SOFTWARE\\Microsoft\\WindowsUpdate\\UX\\Settings", "AllowMUUpdateService", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.update.enable-restart-notifications", "SOFTWARE\\Microsoft\\WindowsUpdate\\UX\\Settings", "RestartNotificationsAllowed2", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.update.disable-automatic-updates", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "NoAutoUpdate", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.privacy.limit-diagnostic-data", "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_1},
    {"windows.update.exclude-driver-updates", "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate", "ExcludeWUDriversInQualityUpdate", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.update.disable-store-auto-updates", "SOFTWARE\\Policies\\Microsoft\\WindowsStore", "AutoDownload", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_13},
    {"windows.cloud.disable-onedrive-sync", "SOFTWARE\\Policies\\Microsoft\\Windows\\OneDrive", "DisableFileSyncNGSC", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.search.disable-cortana-policy", "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", "AllowCortana", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.input.disable-windows-ink", "SOFTWARE\\Policies\\Microsoft\\WindowsInkWorkspace", "AllowWindowsInkWorkspace", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.clipboard.disable-cross-device-policy", "SOFTWARE\\Policies\\Microsoft\\Windows\\System", "AllowCrossDeviceClipboard", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.filesystem.enable-long-paths", "SYSTEM\\CurrentControlSet\\Control\\FileSystem", "LongPathsEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.setup.bypass-hardware-checks", "SYSTEM\\Setup\\MoSetup", "AllowUpgradesWithUnsupportedTPMOrCPU", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.time.use-utc-hardware-clock", "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "RealTimeIsUniversal", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.power.disable-modern-standby", "SYSTEM\\CurrentControlSet\\Control\\Power", "PlatformAoAcOverride", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.power.disable-hibernation", "SYSTEM\\CurrentControlSet\\Control\\Power", "HibernateEnabled", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.recovery.enable-registry-backups", "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Configuration Manager", "EnablePeriodicBackup", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
    {"windows.login.enable-verbose-status", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "VerboseStatus", {}, {}, Availability::always(), Hive::LocalMachine, true, false, false, domain_0},
}};

constexpr std::string_view shutdown_timeout_setting_id = "windows.performance.reduce-service-shutdown-timeout";
constexpr std::string_view cast_to_device_setting_id = "windows.explorer.remove-cast-to-device";

// One optional leading "+", then digits only, within 32 bits.
std::optional<std::uint32_t> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool elevated_integer_accepted(const SystemSettingBinding& binding, std::int64_t value) {
    if (value < 0) return false;
    if (binding.elevated_domain.empty()) return value <= 1;
    return std::ranges::any_of(binding.elevated_domain, [value](const DwordRange& range) {
        return value >= static_cast<std::int64_t>(range.low) && value <= static_cast<std::int64_t>(range.high);
    });
}

bool elevated_text_accepted(const SystemSettingBinding& binding, const std::string& text) {
    if (binding.setting_id == shutdown_timeout_setting_id) {
        const auto number = parse_unsigned_decimal(text);
        return number && *number >= 1000 && *number <= 600000;
    }
    if (binding.setting_id == cast_to_device_setting_id) return text == "Play to Menu";
    return false;
}

}  // namespace

std::span<const SystemSettingBinding> system_setting_bindings() { return bindings; }

const SystemSettingBinding* find_binding(std::string_view setting_id) {
    const auto found = std::ranges::find(bindings, setting_id, &SystemSettingBinding::setting_id);
    return found == bindings.end() ? nullptr : &*found;
}

bool binding_available(const SystemSettingBinding& binding, BuildReading build) {
    const auto& availability = binding.availability;
    if (availability.kind == AvailabilityKind::Always) return true;
    if (!build.ok) return false;
    switch (availability.kind) {
        case AvailabilityKind::BelowBuild: return build.build < availability.lower;
        case AvailabilityKind::FromBuild: return build.build >= availability.lower;
        case AvailabilityKind::BuildRange: return build.build >= availability.lower && build.build < availability.upper;
        case AvailabilityKind::Always: break;
    }
    return true;
}

bool uses_notification_area_state(const SystemSettingBinding& binding, BuildReading build) {
    return binding.setting_id == notification_area_setting_id && build.ok && build.build >= notification_area_build;
}

bool desired_value_accepted(const SystemSettingBinding& binding, const PlatformSystemSettingValue& desired,
                            BuildReading build) {
    if (const auto* snapshot = desired.as_snapshot()) {
        if (const auto* map = std::get_if<SettingIntegerMap>(&snapshot->content)) {
            if (!uses_notification_area_state(binding, build) || map->size() > 512) return false;
            return std::ranges::all_of(*map, [](const auto& entry) {
                const auto& [key, number] = entry;
                return !key.empty() && key.size() <= 256 && (!number || (*number >= 0 && *number <= dword_max));
            });
        }
        return binding.composite_field.has_value() && std::get<std::string>(snapshot->content).size() <= 16384;
    }
    if (desired.is_missing()) return true;
    if (const auto* number = desired.as_integer()) {
        if (binding.stored_as_text) return false;
        return !binding.requires_elevation || elevated_integer_accepted(binding, *number);
    }
    if (const auto* text = desired.as_text()) {
        if (!binding.stored_as_text) return false;
        return !binding.requires_elevation || elevated_text_accepted(binding, *text);
    }
    return false;  // booleans are stored by no binding
}

}  // namespace quillfern::platform::windows::system_settings
