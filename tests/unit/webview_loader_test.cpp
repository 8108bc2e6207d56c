// Finding the WebView2 runtime as Windows registers it, and the loader DLL
// beside the launcher, on real registry keys and real DLLs.
#include "files.h"
#include "paths.h"
#include "registry.h"
#include "webview_loader.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <optional>

namespace kalnora {
namespace {

using testing::tempFolder;

// The fake runtime DLLs the build puts beside this test program.
std::string testProgramFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return parentPath(utf8(path));
}

// A registry tree of its own under HKCU that stands for one EdgeUpdate key.
class registrationPlace {
public:
    explicit registrationPlace(std::string name)
        : base_("Software\\KalnoraTests\\" + std::to_string(GetCurrentProcessId()) + "\\" + name) {}
    ~registrationPlace() { RegDeleteTreeW(HKEY_CURRENT_USER, utf16(base_).c_str()); }
    runtimeRegistration place() const { return {HKEY_CURRENT_USER, 0, base_}; }
    void set(const std::string& key, const std::string& name, const std::string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, utf16(base_ + "\\" + key + "\\" + webviewClientId).c_str(), 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring v = utf16(value);
        RegSetValueExW(k, utf16(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    // Registers a runtime folder with the given version, holding `dll` as its client DLL when given.
    void install(const tempFolder& root, const std::string& version, const char* dll) {
        std::string folder = root / ("Application\\" + version);
        if (dll) {
            testing::makeFolder(folder + "\\EBWebView\\x64");
            ASSERT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), dll)).c_str(),
                                  utf16(folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(), FALSE));
        }
        set("Clients", "pv", version);
        set("ClientState", "EBWebView", folder);
    }

private:
    std::string base_;
};

TEST(RuntimeDiscovery, FindsTheFirstUsableRegistration) {
    struct testCase {
        const char* name;
        std::optional<std::string> machineVersion; // none: not registered
        const char* machineDll;
        std::optional<std::string> userVersion;
        const char* userDll;
        std::string found;  // empty: none
        const char* why;    // part of the reason when none is found
        std::string listed; // what the registrations name without loading anything; empty: none
    };
    const testCase cases[] = {
        {"nothing registered", {}, nullptr, {}, nullptr, "", "no WebView2 runtime is installed", ""},
        {"per machine only", "120.0.2210.91", "fakeRuntime.dll", {}, nullptr, "120.0.2210.91", "", "120.0.2210.91"},
        {"per user only", {}, nullptr, "119.0.2151.58", "fakeRuntime.dll", "119.0.2151.58", "", "119.0.2151.58"},
        {"machine first", "120.0.2210.91", "fakeRuntime.dll", "119.0.2151.58", "fakeRuntime.dll", "120.0.2210.91", "",
         "120.0.2210.91"},
        {"empty version", "", "fakeRuntime.dll", {}, nullptr, "", "no WebView2 runtime is installed", ""},
        {"zero version", "0.0.0.0", "fakeRuntime.dll", "119.0.2151.58", "fakeRuntime.dll", "119.0.2151.58", "",
         "119.0.2151.58"},
        {"client DLL missing", "120.0.2210.91", nullptr, {}, nullptr, "", "is missing", ""},
        {"entry point missing", "120.0.2210.91", "fakeRuntimeWithoutEntry.dll", {}, nullptr, "",
         "lacks its entry point", "120.0.2210.91"},
        {"broken machine, usable user", "120.0.2210.91", nullptr, "119.0.2151.58", "fakeRuntime.dll",
         "119.0.2151.58", "", "119.0.2151.58"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder machineFiles, userFiles; // a loaded DLL stays in use, so each case has its own files
        registrationPlace machine("machine"), user("user");
        if (c.machineVersion) machine.install(machineFiles, *c.machineVersion, c.machineDll);
        if (c.userVersion) user.install(userFiles, *c.userVersion, c.userDll);
        auto [installed, notListed] = findInstalled({machine.place(), user.place()});
        EXPECT_EQ(installed.version, c.listed);
        EXPECT_EQ(bool(notListed), c.listed.empty());
        if (!c.listed.empty()) {
            const tempFolder& files = c.listed == c.machineVersion ? machineFiles : userFiles;
            EXPECT_EQ(installed.clientDll,
                      files / ("Application\\" + c.listed + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
        }
        auto [runtime, err] = loadInstalled({machine.place(), user.place()});
        if (c.found.empty()) {
            ASSERT_TRUE(err);
            EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(runtime.version, c.found);
        comPtr<wv2::ICoreWebView2EnvironmentOptions> none;
        EXPECT_EQ(runtime.createEnvironment(L"C:\\data\\WebView2", none.get(), nullptr), 0x00770001);
    }
}

TEST(RuntimeDiscovery, UsesTheLoaderBesideTheLauncherFirst) {
    tempFolder launcher;
    EXPECT_TRUE(loadBesideLauncher(launcher.path()).err); // no loader there
    ASSERT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), "fakeRuntime.dll")).c_str(),
                          utf16(launcher / "WebView2Loader.dll").c_str(), FALSE));
    auto [runtime, err] = loadBesideLauncher(launcher.path());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(runtime.version, "121.0.2277.83");
    EXPECT_EQ(runtime.createEnvironment(L"C:\\data\\WebView2", nullptr, nullptr), 0x00770002);

    tempFolder broken;
    ASSERT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), "fakeRuntimeWithoutEntry.dll")).c_str(),
                          utf16(broken / "WebView2Loader.dll").c_str(), FALSE));
    EXPECT_TRUE(loadBesideLauncher(broken.path()).err);
}

TEST(RuntimeDiscovery, UserEnvironmentCannotSteerTheRuntime) {
    SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"C:\\elsewhere");
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--disable-web-security");
    SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1");
    neutralizeWebviewEnvironment();
    EXPECT_EQ(getEnv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), "");
    EXPECT_EQ(getEnv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "");
    EXPECT_EQ(getEnv("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"), "0");
}

} // namespace
} // namespace kalnora
