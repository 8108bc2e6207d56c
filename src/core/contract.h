// What the budget server and the launcher agree on: its command line, the
// lines it writes, its exit codes and its recovery mode.
#pragma once

namespace kalnora::contract {

// Command line of a normal run: <main> --listen 127.0.0.1:<port> --data-dir <dir> --launcher <location.json>
inline constexpr const char* listenSwitch = "--listen";
inline constexpr const char* listenAddress = "127.0.0.1:%d";
inline constexpr const char* dataDirSwitch = "--data-dir";
inline constexpr const char* launcherSwitch = "--launcher";

// Output lines (white space at either end ignored), at most 1 MiB each.
inline constexpr const char* readyPattern = R"(^Budget foundation: http://127\.0\.0\.1:(\d+)\s*$)";
inline constexpr const char* startErrorPrefix = "kalnora:start-error:";
inline constexpr const char* updatingLine = "kalnora:updating-data";
inline constexpr long long maxLineBytes = 1'048'576;
inline constexpr int tailLines = 20;

// Start-error codes.
inline constexpr const char* dataOlder = "data-older";
inline constexpr const char* dataNewer = "data-newer";
inline constexpr const char* dataUpdateFailed = "data-update-failed";
inline constexpr const char* dataDamaged = "data-damaged";
inline constexpr const char* dataNotWritable = "data-not-writable";
inline constexpr const char* dataInUse = "data-in-use";
inline constexpr const char* noSpace = "no-space";
inline constexpr const char* portInUse = "port-in-use";

// The server moved the budget to the folder it wrote into the location file.
inline constexpr unsigned long dataMovedExitCode = 75;

// Recovery mode: <main> --data-dir <dir> --recover check | apply [--recover-copy <name>]
inline constexpr const char* recoverSwitch = "--recover";
inline constexpr const char* recoverCheck = "check";
inline constexpr const char* recoverApply = "apply";
inline constexpr const char* recoverCopySwitch = "--recover-copy";
inline constexpr const char* recoverMarker = "kalnora:recover:";
inline constexpr const char* recoverNone = "null";
inline constexpr const char* recoverDone = "done";

// Pages.
inline constexpr const char* originFormat = "http://127.0.0.1:%d";
inline constexpr const char* appPage = "/app";
inline constexpr const char* dataSettingsPage = "/app/settings/data";

} // namespace kalnora::contract
