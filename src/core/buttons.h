// The ids of the dialogs' command links, by the texts they show.
#pragma once

namespace kalnora {

// What `show` returns for each command link. A dismissed dialog returns
// IDCANCEL (2), which is none of them.
inline constexpr int buttonRetry = 101;        // "retry"
inline constexpr int buttonOpenFolder = 102;   // "openFolder"
inline constexpr int buttonClose = 103;        // "close"
inline constexpr int buttonEmptyBudget = 104;  // "startNew", "startEmpty"
inline constexpr int buttonOpenBrowser = 105;  // "openBrowser"
inline constexpr int buttonGetWebview = 106;   // "getWebview"
inline constexpr int buttonBrowserAgain = 107; // "browserAgain"
inline constexpr int buttonQuit = 108;         // "quit"
inline constexpr int buttonBack = 109;         // "back", "unsavedBack"
inline constexpr int buttonDiscard = 110;      // "unsavedDiscard"
inline constexpr int buttonRestart = 111;      // "restart"
inline constexpr int buttonRecover = 112;      // "recover", "recoverApply"
inline constexpr int buttonStartFresh = 113;   // "startFresh"
inline constexpr int buttonWait = 114;         // "unresponsiveWait"
inline constexpr int buttonReload = 115;       // "unresponsiveReload"

} // namespace kalnora
