// Finding and loading the WebView2 runtime without shipping its loader: a
// WebView2Loader.dll beside the launcher is the first choice when present,
// otherwise the Evergreen runtime as Windows registers it.
#pragma once

#include "error.h"
#include "registry.h"
#include "webview2.h"
#include "webview_rules.h"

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

// A runtime ready to create environments. Its module stays loaded for the
// rest of the process, as the environments it creates need it.
struct webviewRuntime {
    std::string version;
    wv2::createEnvironmentWithOptions viaLoader = nullptr;
    wv2::createEnvironmentInternal viaRuntime = nullptr;

    HRESULT createEnvironment(const std::wstring& userDataFolder, wv2::ICoreWebView2EnvironmentOptions* options,
                              wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;
};

// An installed runtime as its registration names it, not loaded.
struct installedRuntime {
    std::string version;
    std::string clientDll;
};

// The loader DLL in `folder`, when it is there and finds a runtime.
result<webviewRuntime> loadBesideLauncher(const std::string& folder);
// The first registration with a usable version and an existing client DLL.
result<installedRuntime> findInstalled(const std::vector<runtimeRegistration>& places);
// The first registration with a usable version, an existing client DLL and its entry point.
result<webviewRuntime> loadInstalled(const std::vector<runtimeRegistration>& places);

// The process's runtime, found and loaded on the first call (on the UI
// thread); null when none is usable. `reason` then says why, empty when
// nothing is installed at all.
const webviewRuntime* processRuntime(std::string* reason = nullptr);
// The version of the runtime processRuntime would pick, for a run that makes
// no web view: an installed runtime's client DLL, which brings a good part of
// the browser's libraries with it, is not loaded for it, so a client that
// would fail to load is not noticed. Empty when none is found, with `reason`
// as for processRuntime.
std::string runtimeVersion(std::string* reason = nullptr);

// Empties the variables through which a user's environment could pick
// another runtime, data folder, arguments or channel for WebView2.
void neutralizeWebviewEnvironment();

} // namespace kalnora
