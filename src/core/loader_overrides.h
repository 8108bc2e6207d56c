// What the user's environment and group policy may change in what the
// launcher asks of WebView2, in the order Microsoft's loader honours them
// when it creates an environment (CreateCoreWebView2EnvironmentWithOptions,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions;
// the policies: https://learn.microsoft.com/deployedge/microsoft-edge-webview-policies).
// The launcher finds the runtime itself when no loader DLL lies beside it,
// so it honours them itself: administrators pin a fixed-version runtime with
// the browser folder's policy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kalnora {

enum class loaderSetting {
    browserFolder,       // the runtime's folder: replaces the installed runtime
    userDataFolder,      // replaces the application's user data folder
    additionalArguments, // appended to the application's browser arguments
    channelPreference,   // "1": the preview channels before the stable runtime
};

// The environment variable that overrides a setting (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, ...).
std::string_view variableOf(loaderSetting setting);
// The policy's key under policyKeyPath (BrowserExecutableFolder, ...).
std::string_view policyOf(loaderSetting setting);
// Where the policies lie, under HKLM and under HKCU.
inline constexpr std::string_view policyKeyPath = "Software\\Policies\\Microsoft\\Edge\\WebView2";

enum class policyRoot { machine, user };

// Where the loader looks, handed in as lookups; each gives "" for a value that is not set.
struct overrideSources {
    std::function<std::string(std::string_view name)> variable;
    // The value named `valueName` of the policy's key under `root`.
    std::function<std::string(policyRoot root, std::string_view policy, std::string_view valueName)> policy;
    std::string program;   // the program's file name, which names its policy values ("Kalnora.exe")
    bool elevated = false; // the process runs elevated
    std::string policyKey = std::string(policyKeyPath); // where `policy` reads, for the log
};

// A setting's value and where it came from, for the log.
struct loaderOverride {
    std::string value;
    std::string from; // the variable's name, or the policy's key and value name
};

// The value that overrides the setting, if any. A variable that is set and not
// empty comes first; then the policies, the machine's before the user's, each
// with the value named after the program before the one named "*" (which
// never names a user data folder). An elevated process takes only the
// machine's policies: its user's environment and policies are writable by
// programs that run without elevation, which must not choose what an
// elevated process loads or runs (recent runtimes do the same:
// https://learn.microsoft.com/microsoft-edge/webview2/concepts/security).
std::optional<loaderOverride> overrideOf(loaderSetting setting, const overrideSources& sources);

// The log line that says what the override changed.
std::string overrideLine(loaderSetting setting, const loaderOverride& found);

} // namespace kalnora
