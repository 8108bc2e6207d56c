#include "webview_loader.h"

#include "format.h"
#include "main.h"
#include "paths.h"
#include "webview.h"
#include "win32.h"

#include <winver.h>

#include <cstring>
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

// A folder an override names: a relative one lies under the launcher's
// folder, as Microsoft's loader takes it (relative to the program).
std::string besideLauncher(const std::string& folder) {
    return isAbsolutePath(folder) ? cleanPath(folder) : joinPath(launcherFolder(), folder);
}

// The version that a DLL's version resource gives it ("120.0.2210.91"); empty
// without one. Microsoft's loader tells a fixed-version folder's version
// (GetAvailableCoreWebView2BrowserVersionString with that folder) without
// saying where it reads it; the launcher takes what the runtime's client DLL
// carries. The resource (VS_VERSIONINFO) holds its fixed part,
// VS_FIXEDFILEINFO, after its header and the key L"VS_VERSION_INFO", at the
// next 32-bit boundary: offset 40.
std::string fileVersion(const std::string& path) {
    ownedModule data(LoadLibraryExW(utf16(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!data) return "";
    HRSRC found = FindResourceW(data.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    HGLOBAL loaded = found ? LoadResource(data.get(), found) : nullptr;
    const auto* bytes = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    constexpr size_t fixedAt = 40;
    if (!bytes || SizeofResource(data.get(), found) < fixedAt + sizeof(VS_FIXEDFILEINFO)) return "";
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, bytes + fixedAt, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BD) return "";
    return sprintf("%d.%d.%d.%d", HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                   HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS));
}

// The running program's file name, which names its policy values.
std::string programFileName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return "";
        if (n < path.size()) {
            std::string full = utf8(std::wstring_view(path.data(), n));
            size_t slash = full.find_last_of("\\/");
            return slash == std::string::npos ? full : full.substr(slash + 1);
        }
        path.resize(path.size() * 2);
    }
}

bool processElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    uniqueHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

// A policy's value as text: REG_SZ, or a REG_DWORD in decimal.
std::string policyValue(HKEY root, const std::string& key, std::string_view name) {
    registryKey opened = openKey(root, key);
    if (std::string text = readText(opened, name); !text.empty()) return text;
    if (auto number = readInteger(opened, name)) return std::to_string(*number);
    return "";
}

} // namespace

std::vector<std::string> loaderChoices::lines() const {
    std::vector<std::string> out;
    auto add = [&out](loaderSetting setting, const std::optional<loaderOverride>& found) {
        if (found) out.push_back(overrideLine(setting, *found));
    };
    add(loaderSetting::browserFolder, browserFolder);
    add(loaderSetting::userDataFolder, userDataFolder);
    add(loaderSetting::additionalArguments, additionalArguments);
    add(loaderSetting::channelPreference, channelPreference);
    return out;
}

loaderChoices loaderChoicesOf(const overrideSources& sources) {
    loaderChoices c;
    c.browserFolder = overrideOf(loaderSetting::browserFolder, sources);
    c.userDataFolder = overrideOf(loaderSetting::userDataFolder, sources);
    c.additionalArguments = overrideOf(loaderSetting::additionalArguments, sources);
    c.channelPreference = overrideOf(loaderSetting::channelPreference, sources);
    return c;
}

overrideSources systemOverrideSources(std::string policyKey) {
    overrideSources s;
    s.variable = [](std::string_view name) { return getEnv(name); };
    s.policy = [policyKey](policyRoot root, std::string_view policy, std::string_view name) {
        return policyValue(root == policyRoot::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                           policyKey + "\\" + std::string(policy), name);
    };
    s.program = programFileName();
    s.elevated = processElevated();
    s.policyKey = std::move(policyKey);
    return s;
}

std::vector<runtimeRegistration> runtimeRegistrations() {
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "SOFTWARE\\Microsoft\\EdgeUpdate"},
            {HKEY_CURRENT_USER, 0, "Software\\Microsoft\\EdgeUpdate"}};
}

HRESULT webviewRuntime::createEnvironment(const std::wstring& userDataFolder,
                                          wv2::ICoreWebView2EnvironmentOptions* options,
                                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (viaLoader) return viaLoader(nullptr, userDataFolder.c_str(), options, handler);
    if (!viaRuntime) return E_UNEXPECTED;
    std::wstring folder = choices.userDataFolder ? utf16(besideLauncher(choices.userDataFolder->value)) : userDataFolder;
    comPtr<wv2::ICoreWebView2EnvironmentOptions> appended;
    if (choices.additionalArguments) {
        std::string arguments = options ? textFrom([options](LPWSTR* text) {
            return options->get_AdditionalBrowserArguments(text);
        }) : "";
        arguments += (arguments.empty() ? "" : " ") + choices.additionalArguments->value;
        appended = comPtr<wv2::ICoreWebView2EnvironmentOptions>(new environmentOptions(utf16(arguments)));
        options = appended.get();
    }
    return viaRuntime(true, runtimeKind, folder.c_str(), options, handler);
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

namespace {

// The client DLL loaded, with its entry point. Microsoft's reference
// (CreateWebViewEnvironmentWithOptionsInternal,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl)
// warns that the entry point "may be modified or removed in future versions":
// a DLL without it is no usable runtime. Its runtime type is 0 for the
// installed runtime, 1 for a fixed-version one.
result<webviewRuntime> loadClient(const installedRuntime& installed) {
    ownedModule module = loadModule(installed.clientDll);
    if (!module) return {{}, error(sprintf("%s: %v", installed.clientDll, winError()))};
    webviewRuntime runtime;
    runtime.version = installed.version;
    runtime.runtimeKind = installed.kind;
    runtime.viaRuntime =
        exportOf<wv2::createEnvironmentInternal>(module.get(), "CreateWebViewEnvironmentWithOptionsInternal");
    if (!runtime.viaRuntime) return {{}, error(sprintf("%s lacks its entry point", installed.clientDll))};
    module.release();
    return {runtime, {}};
}

} // namespace

result<webviewRuntime> loadInstalled(const std::vector<runtimeRegistration>& places) {
    error problem = errNoRuntime;
    for (const runtimeRegistration& place : places) {
        auto [installed, err] = findInstalled({place});
        if (err) {
            if (!err.is(errNoRuntime)) problem = err;
            continue;
        }
        auto loaded = loadClient(installed);
        if (!loaded.err) return loaded;
        problem = loaded.err;
    }
    return {{}, problem};
}

result<installedRuntime> findFixed(const loaderOverride& named) {
    std::string folder = besideLauncher(named.value);
    std::string dll = joinPath(folder, "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    auto refused = [&](const std::string& why) {
        return result<installedRuntime>{{}, error(sprintf("the runtime folder %q from %s %s", folder, named.from, why))};
    };
    // Microsoft's loader refuses Edge's own folders (ERROR_NOT_SUPPORTED).
    if (lowerPath(folder + "\\").find("\\edge\\application\\") != std::string::npos)
        return refused("is Microsoft Edge's own folder, which no runtime may be taken from");
    if (!fileExists(dll)) return refused(sprintf("has no %q", "EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
    std::string version = fileVersion(dll);
    if (!usableVersion(version)) return refused("holds a client DLL without a version");
    return {{version, dll, 1}, {}};
}

result<webviewRuntime> loadFixed(const loaderOverride& named) {
    auto [fixed, err] = findFixed(named);
    if (err) return {{}, err};
    return loadClient(fixed);
}

namespace {

// The loader beside the launcher first; otherwise the folder that the
// environment or a policy names, else the registered runtime; loaded only
// when `load` asks for it (otherwise only its version is filled in).
result<webviewRuntime> findRuntime(bool load) {
    overrideSources sources = systemOverrideSources();
    // An elevated launcher takes nothing from its user's environment, and
    // neither do the runtime's processes it starts (a script debugger's pipe
    // among what they would read) nor a loader beside it.
    if (sources.elevated)
        for (PCWSTR name : {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"WEBVIEW2_USER_DATA_FOLDER",
                            L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                            L"WEBVIEW2_CHANNEL_SEARCH_KIND", L"WEBVIEW2_RELEASE_CHANNELS",
                            L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER"})
            SetEnvironmentVariableW(name, nullptr);
    auto beside = loadBesideLauncher(launcherFolder());
    if (!beside.err || !beside.err.is(errNoRuntime)) return beside;
    loaderChoices choices = loaderChoicesOf(sources);
    result<webviewRuntime> found;
    if (choices.browserFolder) {
        if (load) {
            found = loadFixed(*choices.browserFolder);
        } else {
            auto fixed = findFixed(*choices.browserFolder);
            found.value.version = fixed.value.version;
            found.err = fixed.err;
        }
    } else if (load) {
        found = loadInstalled(runtimeRegistrations());
    } else {
        auto installed = findInstalled(runtimeRegistrations());
        found.value.version = installed.value.version;
        found.err = installed.err;
    }
    found.value.choices = std::move(choices);
    return found;
}

std::string reasonOf(const error& err) { return err.is(errNoRuntime) ? "" : err.message(); }

} // namespace

const webviewRuntime* processRuntime(std::string* reason, std::vector<std::string>* overrides) {
    static result<webviewRuntime> found = findRuntime(true);
    if (overrides) *overrides = found.value.choices.lines();
    if (found.err) {
        if (reason) *reason = reasonOf(found.err);
        return nullptr;
    }
    return &found.value;
}

std::string runtimeVersion(std::string* reason, std::vector<std::string>* overrides) {
    auto [runtime, err] = findRuntime(false);
    if (err && reason) *reason = reasonOf(err);
    if (overrides) *overrides = runtime.choices.lines();
    return err ? "" : runtime.version;
}

} // namespace kalnora
