#include "webview_loader.h"

#include "format.h"
#include "main.h"
#include "paths.h"
#include "webview.h"
#include "win32.h"

#include <memory>
#include <type_traits>

namespace kalnora {

namespace {

const errorKind errNoRuntime{"no WebView2 runtime is installed"};

// Looks up an export by name as the given function type.
template <class Function>
Function exportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A loaded module, freed unless it is kept for the rest of the process.
struct moduleRelease {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using ownedModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, moduleRelease>;

ownedModule loadModule(const std::string& path) {
    // Only the named file: no search path, so nothing else can stand in for it.
    return ownedModule(LoadLibraryExW(utf16(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

bool fileExists(const std::string& path) {
    DWORD attributes = GetFileAttributesW(utf16(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

std::vector<runtimeRegistration> runtimeRegistrations() {
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "SOFTWARE\\Microsoft\\EdgeUpdate"},
            {HKEY_CURRENT_USER, 0, "Software\\Microsoft\\EdgeUpdate"}};
}

HRESULT webviewRuntime::createEnvironment(const std::wstring& userDataFolder,
                                          wv2::ICoreWebView2EnvironmentOptions* options,
                                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (viaLoader) return viaLoader(nullptr, userDataFolder.c_str(), options, handler);
    if (viaRuntime) return viaRuntime(true, 0, userDataFolder.c_str(), options, handler);
    return E_UNEXPECTED;
}

result<webviewRuntime> loadBesideLauncher(const std::string& folder) {
    std::string path = joinPath(folder, "WebView2Loader.dll");
    if (!fileExists(path)) return {{}, errNoRuntime};
    ownedModule loader = loadModule(path);
    if (!loader) return {{}, error(sprintf("%s: %v", path, winError()))};
    auto version = exportOf<wv2::availableBrowserVersion>(loader.get(), "GetAvailableCoreWebView2BrowserVersionString");
    webviewRuntime runtime;
    runtime.viaLoader =
        exportOf<wv2::createEnvironmentWithOptions>(loader.get(), "CreateCoreWebView2EnvironmentWithOptions");
    if (!version || !runtime.viaLoader) return {{}, error("WebView2Loader.dll lacks its entry points")};
    runtime.version = textFrom([version](LPWSTR* text) { return version(nullptr, text); });
    if (!usableVersion(runtime.version)) return {{}, errNoRuntime};
    loader.release();
    return {runtime, {}};
}

result<installedRuntime> findInstalled(const std::vector<runtimeRegistration>& places) {
    error problem = errNoRuntime;
    for (const runtimeRegistration& place : places) {
        std::string clients = place.edgeUpdateKey + "\\Clients\\" + webviewClientId;
        std::string version = readText(openKey(place.root, clients, place.view), "pv");
        if (!usableVersion(version)) continue;
        std::string state = place.edgeUpdateKey + "\\ClientState\\" + webviewClientId;
        std::string folder = readText(openKey(place.root, state, place.view), "EBWebView");
        std::string dll = joinPath(folder, "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
        if (folder.empty() || !isAbsolutePath(folder) || !fileExists(dll)) {
            problem = error(sprintf("WebView2 %s is registered, but %q is missing", version, dll));
            continue;
        }
        return {{version, dll}, {}};
    }
    return {{}, problem};
}

result<webviewRuntime> loadInstalled(const std::vector<runtimeRegistration>& places) {
    error problem = errNoRuntime;
    for (const runtimeRegistration& place : places) {
        auto [installed, err] = findInstalled({place});
        if (err) {
            if (!err.is(errNoRuntime)) problem = err;
            continue;
        }
        ownedModule module = loadModule(installed.clientDll);
        if (!module) {
            problem = error(sprintf("%s: %v", installed.clientDll, winError()));
            continue;
        }
        webviewRuntime runtime;
        runtime.version = installed.version;
        runtime.viaRuntime =
            exportOf<wv2::createEnvironmentInternal>(module.get(), "CreateWebViewEnvironmentWithOptionsInternal");
        if (!runtime.viaRuntime) {
            problem = error(sprintf("%s lacks its entry point", installed.clientDll));
            continue;
        }
        module.release();
        return {runtime, {}};
    }
    return {{}, problem};
}

namespace {

// The loader beside the launcher first, then the registered runtime, loaded
// only when `loadClient` asks for it (otherwise only its version is filled in).
result<webviewRuntime> findRuntime(bool loadClient) {
    neutralizeWebviewEnvironment();
    auto beside = loadBesideLauncher(launcherFolder());
    if (!beside.err || !beside.err.is(errNoRuntime)) return beside;
    if (loadClient) return loadInstalled(runtimeRegistrations());
    auto [installed, err] = findInstalled(runtimeRegistrations());
    webviewRuntime unloaded;
    unloaded.version = installed.version;
    return {unloaded, err};
}

std::string reasonOf(const error& err) { return err.is(errNoRuntime) ? "" : err.message(); }

} // namespace

const webviewRuntime* processRuntime(std::string* reason) {
    static result<webviewRuntime> found = findRuntime(true);
    if (found.err) {
        if (reason) *reason = reasonOf(found.err);
        return nullptr;
    }
    return &found.value;
}

std::string runtimeVersion(std::string* reason) {
    auto [runtime, err] = findRuntime(false);
    if (err && reason) *reason = reasonOf(err);
    return err ? "" : runtime.version;
}

void neutralizeWebviewEnvironment() {
    for (PCWSTR name : {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_USER_DATA_FOLDER",
                        L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"})
        SetEnvironmentVariableW(name, L"");
    SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"0");
}

} // namespace kalnora
