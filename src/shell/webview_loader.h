// Finding and loading the WebView2 runtime without shipping its loader: a
// WebView2Loader.dll beside the launcher is the first choice when present,
// otherwise the runtime that Microsoft's loader would take: a fixed-version
// runtime folder that the environment or a policy names, or the Evergreen
// runtime as Windows registers it.
#pragma once

#include "error.h"
#include "loader_overrides.h"
#include "registry.h"
#include "webview2.h"
#include "webview_rules.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The stable channel's client id under EdgeUpdate.
inline constexpr const char* webviewClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// One place where an installed runtime may be registered: a root, the
// registry view to read it in and the EdgeUpdate key under it.
struct runtimeRegistration {
    HKEY root;
    REGSAM view;
    std::string edgeUpdateKey;
};
// Per machine (32-bit view), then per user.
std::vector<runtimeRegistration> runtimeRegistrations();

// What the environment and the policies change for a runtime the launcher
// found itself (Microsoft's loader, when it lies beside the launcher, applies
// them on its own).
struct loaderChoices {
    std::optional<loaderOverride> browserFolder, userDataFolder, additionalArguments, channelPreference;
    // One log line per override in effect.
    std::vector<std::string> lines() const;
};
// The overrides these sources give.
loaderChoices loaderChoicesOf(const overrideSources& sources);
// This process's sources: its environment, the policies under `policyKey` in
// HKLM and HKCU, its file name, and whether it runs elevated.
overrideSources systemOverrideSources(std::string policyKey = std::string(policyKeyPath));

// A runtime ready to create environments. Its module stays loaded for the
// rest of the process, as the environments it creates need it.
struct webviewRuntime {
    std::string version;
    wv2::createEnvironmentWithOptions viaLoader = nullptr;
    wv2::createEnvironmentInternal viaRuntime = nullptr;
    int runtimeKind = 0;  // for viaRuntime: 0 the installed runtime, 1 a fixed-version folder
    loaderChoices choices; // for viaRuntime: applied to every environment it creates

    // Creates an environment for the application's user data folder and
    // options; for a runtime found by the launcher, with the overrides applied
    // as Microsoft's loader applies them: a user data folder replaced, browser
    // arguments appended.
    HRESULT createEnvironment(const std::wstring& userDataFolder, wv2::ICoreWebView2EnvironmentOptions* options,
                              wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;
};

// A runtime's client DLL as its registration or its folder names it, not loaded.
struct installedRuntime {
    std::string version;
    std::string clientDll;
    int kind = 0; // 0 the installed runtime, 1 a fixed-version folder
};

// The loader DLL in `folder`, when it is there and finds a runtime.
result<webviewRuntime> loadBesideLauncher(const std::string& folder);
// The first registration with a usable version and an existing client DLL.
result<installedRuntime> findInstalled(const std::vector<runtimeRegistration>& places);
// The first registration with a usable version, an existing client DLL and its entry point.
result<webviewRuntime> loadInstalled(const std::vector<runtimeRegistration>& places);
// The fixed-version runtime in the folder an override names (relative to the
// launcher's folder when not absolute): its client DLL and the version that
// DLL carries.
result<installedRuntime> findFixed(const loaderOverride& folder);
// The same, loaded, with its entry point.
result<webviewRuntime> loadFixed(const loaderOverride& folder);

// The process's runtime, found and loaded on the first call (on the UI
// thread); null when none is usable. `reason` then says why, empty when
// nothing is installed at all. A runtime folder that the environment or a
// policy names is the only one tried, as with Microsoft's loader.
// `overrides` gets the log lines of the overrides in effect.
const webviewRuntime* processRuntime(std::string* reason = nullptr, std::vector<std::string>* overrides = nullptr);
// The version of the runtime processRuntime would pick, for a run that makes
// no web view: an installed runtime's client DLL, which brings a good part of
// the browser's libraries with it, is not loaded for it, so a client that
// would fail to load is not noticed. Empty when none is found, with `reason`
// as for processRuntime; `overrides` gets the log lines of the overrides in effect.
std::string runtimeVersion(std::string* reason = nullptr, std::vector<std::string>* overrides = nullptr);

} // namespace kalnora
