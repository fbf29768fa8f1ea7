#include "core/settings/catalogue.hpp"

#include <algorithm>
#include <array>

namespace quillfern::core::settings {

namespace {

using C = SystemSettingCategory;
using R = SystemSettingRiskLevel;
using S = SystemSettingSelectionKind;

// Three entries write under the user's policy trees, which only an administrator may change:
// windows.explorer.confirm-file-delete, windows.office.disable-optional-telemetry and
// windows.security.disable-autorun are therefore marked as needing elevation, as their bindings are.
constexpr std::array<SystemSettingDefinition, 151> catalogue{{
    {"windows.explorer.show-file-extensions", C::Productivity, R::Standard, S::OneClick, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.explorer.show-hidden-files", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.explorer.launch-this-pc", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.explorer.compact-mode", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.show-full-path", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.show-item-checkboxes", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.hide-recent-files", C::Privacy, R::Standard, S::OneClick, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.explorer.hide-frequent-folders", C::Privacy, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.explorer.enable-auto-suggest", C::Productivity, R::Standard, S::OneClick, true, false, CatalogueValue::text("yes"), CatalogueValue::text("no"), std::nullopt},
    {"windows.explorer.disable-aero-shake", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.show-operation-details", C::Productivity, R::Standard, S::OneClick, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.hide-sync-notifications", C::Privacy, R::Standard, S::OneClick, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.explorer.show-status-bar", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.explorer.separate-process", C::Performance, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.restore-folders-at-login", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.disable-sharing-wizard", C::Privacy, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.explorer.confirm-file-delete", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.use-manual-default-printer", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.explorer.classic-context-menu", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::text(""), CatalogueValue::absent(), std::nullopt},
    {"windows.explorer.remove-cast-to-device", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::text("Play to Menu"), CatalogueValue::absent(), std::nullopt},
    {"windows.taskbar.show-seconds", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.taskbar.hide-task-view", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.hide-widgets", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.taskbar.disable-widgets-board", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.taskbar.enable-end-task", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.taskbar.hide-search", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.taskbar.hide-search-policy", C::Appearance, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.taskbar.align-left", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.show-all-tray-icons", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.hide-badges", C::Appearance, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.disable-flashing", C::Appearance, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.hide-window-sharing", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.show-desktop-corner", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.taskbar.hide-weather", C::Appearance, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.taskbar.hide-chat", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.hide-copilot", C::Privacy, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.disable-animations", C::Performance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.taskbar.show-on-all-displays", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(1U), CatalogueValue::integer(1U), CatalogueValue::integer(0U)},
    {"windows.desktop.prefer-performance-effects", C::Performance, R::Standard, S::Custom, true, false, CatalogueValue::integer(2U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.windowing.disable-snap-assist", C::Productivity, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.personalization.dark-apps", C::Appearance, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.personalization.dark-system", C::Appearance, R::Standard, S::Custom, true, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.personalization.disable-transparency", C::Performance, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.enable-game-mode", C::Gaming, R::Standard, S::OneClick, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.gaming.disable-capture", C::Gaming, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.disable-game-dvr", C::Gaming, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.optimize-windowed-games", C::Gaming, R::Standard, S::OneClick, true, false, CatalogueValue::text("SwapEffectUpgradeEnable=1;"), CatalogueValue::text(""), std::nullopt},
    {"windows.gaming.disable-game-bar-controller", C::Gaming, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.disable-game-bar-tips", C::Gaming, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.disable-dynamic-lighting", C::Gaming, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.gaming.disable-app-lighting-control", C::Gaming, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.performance.disable-background-store-apps", C::Performance, R::Standard, S::OneClick, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.privacy.disable-advertising-id", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-tailored-experiences", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-activity-publishing", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-activity-upload", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-input-personalization", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.privacy.disable-ink-personalization", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.privacy.disable-feedback-requests", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-nearby-sharing", C::Privacy, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-cross-device-experiences", C::Privacy, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.privacy.disable-language-list-sharing", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.clipboard.disable-history", C::Privacy, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(0U), CatalogueValue::integer(1U)},
    {"windows.content.disable-silent-app-installs", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-lock-screen-tips", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-welcome-experience", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-usage-tips", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-notification-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-device-setup-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-spotlight", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-phone-link-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-service-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.content.disable-preinstalled-app-suggestions", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.search.disable-highlights", C::Privacy, R::Standard, S::OneClick, false, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.start.disable-recommendations", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.start.disable-account-notifications", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.start.hide-recently-added-apps", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.start.hide-most-used-apps", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.start.hide-recent-items", C::Privacy, R::Standard, S::OneClick, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.edge.disable-sidebar", C::Productivity, R::Standard, S::Custom, false, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.edge.disable-personalization", C::Privacy, R::Standard, S::OneClick, false, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.edge.disable-recommendations", C::Privacy, R::Standard, S::OneClick, false, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.edge.limit-diagnostic-data", C::Privacy, R::Standard, S::OneClick, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.edge.disable-web-widget", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.office.disable-optional-telemetry", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(3U), CatalogueValue::absent(), std::nullopt},
    {"windows.firefox.disable-telemetry", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.ai.disable-recall-snapshots", C::Privacy, R::Standard, S::OneClick, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.ai.disable-copilot", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.typing.disable-autocorrect", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.typing.disable-spellcheck", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.typing.disable-text-prediction", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.typing.disable-double-space-period", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.accessibility.disable-sticky-keys-shortcut", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::text("506"), CatalogueValue::text("510"), std::nullopt},
    {"windows.accessibility.disable-filter-keys-shortcut", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::text("122"), CatalogueValue::text("126"), std::nullopt},
    {"windows.accessibility.disable-toggle-keys-shortcut", C::Productivity, R::Standard, S::Custom, false, false, CatalogueValue::text("58"), CatalogueValue::text("62"), std::nullopt},
    {"windows.search.disable-web-suggestions", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.storage.enable-storage-sense", C::Storage, R::Standard, S::Custom, false, false, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.desktop.reduce-menu-delay", C::Performance, R::Standard, S::Custom, false, false, CatalogueValue::text("200"), CatalogueValue::text("400"), std::nullopt},
    {"windows.desktop.reduce-hover-delay", C::Performance, R::Standard, S::Custom, false, false, CatalogueValue::text("100"), CatalogueValue::text("400"), std::nullopt},
    {"windows.performance.reduce-crash-dump", C::Storage, R::Standard, S::Custom, true, true, CatalogueValue::integer(3U), CatalogueValue::integer(7U), std::nullopt},
    {"windows.privacy.disable-remote-assistance", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.performance.reduce-service-shutdown-timeout", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::text("2000"), CatalogueValue::text("5000"), std::nullopt},
    {"windows.performance.disable-network-throttling", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(4294967295U), CatalogueValue::absent(), std::nullopt},
    {"windows.performance.remove-reserved-bandwidth", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(80U), std::nullopt},
    {"windows.performance.multimedia-responsiveness", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(14U), std::nullopt},
    {"windows.performance.multimedia-no-lazy-mode", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.performance.multimedia-always-on", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.gaming.enable-hardware-gpu-scheduling", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(2U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.compatibility.disable-camera-frame-server", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.services.print-spooler-manual", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(3U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-sysmain", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-compatibility-assistant", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-search-indexing", C::Performance, R::Caution, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-diagnostic-tracking", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-error-reporting", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-sensors", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-insider", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(3U), std::nullopt},
    {"windows.services.disable-xbox-auth", C::Gaming, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.services.disable-fax", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(3U), std::nullopt},
    {"windows.services.disable-media-player-sharing", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(4U), CatalogueValue::integer(3U), std::nullopt},
    {"windows.security.disable-system-restore", C::Storage, R::High, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.security.disable-defender", C::Privacy, R::High, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.security.disable-smartscreen", C::Privacy, R::High, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.security.disable-autorun", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(255U), CatalogueValue::integer(145U), std::nullopt},
    {"windows.network.disable-llmnr", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.network.disable-smb1", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.network.disable-smb2", C::Privacy, R::High, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.security.disable-vbs", C::Gaming, R::High, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.storage.disable-ntfs-last-access", C::Storage, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(2U), std::nullopt},
    {"windows.update.notify-before-download", C::Productivity, R::Caution, S::Custom, true, true, CatalogueValue::integer(2U), CatalogueValue::absent(), std::nullopt},
    {"windows.update.disable-peer-sharing", C::Privacy, R::Standard, S::Custom, false, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.update.disable-preview-builds", C::Productivity, R::Standard, S::OneClick, false, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.update.prevent-restart-when-logged-on", C::Productivity, R::Standard, S::Custom, false, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.update.enable-microsoft-product-updates", C::Productivity, R::Standard, S::Custom, false, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.update.enable-restart-notifications", C::Productivity, R::Standard, S::Custom, false, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.update.disable-automatic-updates", C::Productivity, R::High, S::Custom, false, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.privacy.limit-diagnostic-data", C::Privacy, R::Standard, S::OneClick, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.update.exclude-driver-updates", C::Productivity, R::Caution, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.update.disable-store-auto-updates", C::Productivity, R::Caution, S::Custom, true, true, CatalogueValue::integer(2U), CatalogueValue::absent(), std::nullopt},
    {"windows.cloud.disable-onedrive-sync", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.search.disable-cortana-policy", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.input.disable-windows-ink", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.clipboard.disable-cross-device-policy", C::Privacy, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.filesystem.enable-long-paths", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.setup.bypass-hardware-checks", C::Productivity, R::Caution, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::integer(0U), std::nullopt},
    {"windows.time.use-utc-hardware-clock", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.power.disable-modern-standby", C::Performance, R::Standard, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::absent(), std::nullopt},
    {"windows.power.disable-hibernation", C::Storage, R::Caution, S::Custom, true, true, CatalogueValue::integer(0U), CatalogueValue::integer(1U), std::nullopt},
    {"windows.recovery.enable-registry-backups", C::Storage, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
    {"windows.login.enable-verbose-status", C::Productivity, R::Standard, S::Custom, true, true, CatalogueValue::integer(1U), CatalogueValue::absent(), std::nullopt},
}};

}  // namespace

std::string_view wire_name(SystemSettingCategory category) {
    constexpr std::array<std::string_view, 6> names{"performance", "productivity", "privacy", "storage", "gaming", "appearance"};
    return names[static_cast<std::size_t>(category)];
}

std::string_view wire_name(SystemSettingRiskLevel risk) {
    constexpr std::array<std::string_view, 3> names{"standard", "caution", "high"};
    return names[static_cast<std::size_t>(risk)];
}

std::string_view wire_name(SystemSettingSelectionKind kind) {
    return kind == SystemSettingSelectionKind::OneClick ? "oneClick" : "custom";
}

PlatformSystemSettingValue CatalogueValue::to_value() const {
    if (const auto* number = std::get_if<std::uint32_t>(&content)) return PlatformSystemSettingValue::integer(*number);
    if (const auto* text = std::get_if<std::string_view>(&content)) return PlatformSystemSettingValue::text(std::string(*text));
    return PlatformSystemSettingValue::missing();
}

std::span<const SystemSettingDefinition> system_setting_catalogue() { return catalogue; }

const SystemSettingDefinition* find_system_setting(std::string_view id) {
    const auto found = std::ranges::find(catalogue, id, &SystemSettingDefinition::id);
    return found == catalogue.end() ? nullptr : &*found;
}

std::vector<std::string> system_setting_ids() {
    std::vector<std::string> ids;
    ids.reserve(catalogue.size());
    for (const auto& definition : catalogue) ids.emplace_back(definition.id);
    return ids;
}

}  // namespace quillfern::core::settings
