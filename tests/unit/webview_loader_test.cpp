// Finding the WebView2 runtime as Windows registers it, and the loader DLL
// beside the launcher, on real registry keys and real DLLs.
#include "files.h"
#include "format.h"
#include "paths.h"
#include "registry.h"
#include "webview.h"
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
    // A null module stands for the running program, and the path includes the file name, which
    // parentPath then cuts off.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return parentPath(utf8(path));
}

// A registry tree of its own under HKCU that stands for one EdgeUpdate key.
class registrationPlace {
public:
    explicit registrationPlace(std::string name)
        : base_("Software\\KalnoraTests\\" + std::to_string(GetCurrentProcessId()) + "\\" + name) {}
    // Each case of the discovery test uses the same two names again, so whatever one case
    // registered has to be gone before the next begins.
    ~registrationPlace() { RegDeleteTreeW(HKEY_CURRENT_USER, utf16(base_).c_str()); }
    // Even the place that plays the machine-wide registration lies under HKCU, so these tests need
    // no administrator rights.
    runtimeRegistration place() const { return {HKEY_CURRENT_USER, 0, base_}; }
    // RegCreateKeyExW creates the missing keys along the path too, so no parent has to be made
    // first. A failed ASSERT leaves only this function, before the handle is used.
    void set(const std::string& key, const std::string& name, const std::string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, utf16(base_ + "\\" + key + "\\" + webviewClientId).c_str(), 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring v = utf16(value);
        // The size of a REG_SZ value is given in bytes and includes the terminator: "119" makes 4
        // wide characters, 8 bytes.
        RegSetValueExW(k, utf16(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    // Registers a runtime folder with the given version, holding `dll` as its client DLL when given.
    void install(const tempFolder& root, const std::string& version, const char* dll) {
        std::string folder = root / ("Application\\" + version);
        // Without a DLL the two registry values are still written, which gives a registration that
        // points to a folder that does not exist.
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

// Each case goes through both lookups: findInstalled, which goes by what is registered and on
// disk, and loadInstalled, which also has to get a usable entry point. The order of the places
// passed in is their priority, machine before user.
TEST(RuntimeDiscovery, FindsTheFirstUsableRegistration) {
    // An absent version and an empty one differ: the first writes no registration at all, the
    // second registers an empty string. A case gives found and listed separately because a DLL
    // without the entry point is listed as 120.0.2210.91 yet cannot be loaded.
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
        // Either a version or an error comes back, never both and never neither.
        EXPECT_EQ(bool(notListed), c.listed.empty());
        if (!c.listed.empty()) {
            // An optional without a value compares unequal to any string, so a case with no
            // machine registration picks userFiles. The two versions must differ within a case for
            // this choice to be right.
            const tempFolder& files = c.listed == c.machineVersion ? machineFiles : userFiles;
            EXPECT_EQ(installed.clientDll,
                      files / ("Application\\" + c.listed + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"));
        }
        auto [runtime, err] = loadInstalled({machine.place(), user.place()});
        if (c.found.empty()) {
            // With nothing found, the error has to name the expected reason, and the rest of the
            // loop body is skipped because there is no runtime to call.
            ASSERT_TRUE(err);
            EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(runtime.version, c.found);
        comPtr<wv2::ICoreWebView2EnvironmentOptions> none;
        // The same fake DLL gives 0x00770002 in the test of the loader beside the launcher, so
        // this result also tells which way the call went.
        EXPECT_EQ(runtime.createEnvironment(L"C:\\data\\WebView2", none.get(), nullptr), 0x00770001);
    }
}

TEST(RuntimeDiscovery, UsesTheLoaderBesideTheLauncherFirst) {
    tempFolder launcher;
    // This has to come before the copy, while the folder is still empty.
    EXPECT_TRUE(loadBesideLauncher(launcher.path()).err); // no loader there
    ASSERT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), "fakeRuntime.dll")).c_str(),
                          utf16(launcher / "WebView2Loader.dll").c_str(), FALSE));
    auto [runtime, err] = loadBesideLauncher(launcher.path());
    ASSERT_FALSE(err) << err.message();
    // A fixed-version folder with this same DLL reports 118.0.2088.76, so the two routes do not
    // take their version from the same place.
    EXPECT_EQ(runtime.version, "121.0.2277.83");
    EXPECT_EQ(runtime.createEnvironment(L"C:\\data\\WebView2", nullptr, nullptr), 0x00770002);

    // A folder of its own, as the first copy may still be loaded and could not be overwritten.
    // Having a file of the right name is not enough: without the entry point it must end in an
    // error.
    tempFolder broken;
    ASSERT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), "fakeRuntimeWithoutEntry.dll")).c_str(),
                          utf16(broken / "WebView2Loader.dll").c_str(), FALSE));
    EXPECT_TRUE(loadBesideLauncher(broken.path()).err);
}

// A registry tree of its own that stands for the policies' key, under HKLM and HKCU.
class policyPlace {
public:
    policyPlace() : base_("Software\\KalnoraTests\\" + std::to_string(GetCurrentProcessId()) + "\\Policies") {}
    // This removes the whole tree of this process, not just the Policies key, so a
    // registrationPlace alive at the same time would lose its keys too. The results are ignored,
    // since a root that was never written to has nothing to delete.
    ~policyPlace() {
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
            RegDeleteTreeW(root, utf16("Software\\KalnoraTests\\" + std::to_string(GetCurrentProcessId())).c_str());
    }
    const std::string& key() const { return base_; }
    // The policy is a subkey and the name is the value inside it, either a program's file name or
    // "*" for all programs. Writing under HKEY_LOCAL_MACHINE takes administrator rights; without
    // them the ASSERT fails.
    void set(HKEY root, const std::string& policy, const std::string& name, const std::string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, utf16(base_ + "\\" + policy).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring v = utf16(value);
        RegSetValueExW(k, utf16(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    // The number is stored as its four raw bytes, not as text, so that reading a REG_DWORD is
    // covered as well.
    void setNumber(HKEY root, const std::string& policy, const std::string& name, DWORD value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, utf16(base_ + "\\" + policy).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, utf16(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(k);
    }

private:
    std::string base_;
};

// The machine's sources as the launcher reads them: the process's variables,
// the policies' values by root, policy and the program's file name.
TEST(LoaderOverrideSources, ReadTheEnvironmentAndThePolicies) {
    policyPlace policies;
    policies.set(HKEY_LOCAL_MACHINE, "BrowserExecutableFolder", "*", "E:\\machine");
    policies.set(HKEY_CURRENT_USER, "BrowserExecutableFolder", "unitTests.exe", "E:\\user");
    policies.setNumber(HKEY_CURRENT_USER, "ReleaseChannelPreference", "*", 1);
    policies.set(HKEY_CURRENT_USER, "UserDataFolder", "unitTests.exe", "E:\\data");
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--lang=pl");

    overrideSources sources = systemOverrideSources(policies.key());
    // The policy values above are stored under this file name, so renaming the test program means
    // changing them too.
    EXPECT_EQ(sources.program, "unitTests.exe");
    EXPECT_EQ(sources.variable("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--lang=pl");
    // An unset variable reads as empty text. This expects that the environment the tests are
    // started from does not set it.
    EXPECT_EQ(sources.variable("WEBVIEW2_USER_DATA_FOLDER"), "");
    EXPECT_EQ(sources.policy(policyRoot::machine, "BrowserExecutableFolder", "*"), "E:\\machine");
    // Registry value names ignore case, so the upper-case spelling finds the value stored as
    // unitTests.exe.
    EXPECT_EQ(sources.policy(policyRoot::user, "BrowserExecutableFolder", "UNITTESTS.EXE"), "E:\\user");
    EXPECT_EQ(sources.policy(policyRoot::user, "ReleaseChannelPreference", "*"), "1"); // a REG_DWORD
    // The value exists only under HKEY_CURRENT_USER, so an empty answer shows that the roots are
    // not mixed up.
    EXPECT_EQ(sources.policy(policyRoot::machine, "UserDataFolder", "unitTests.exe"), "");

    // Not elevated, everything counts; elevated, only the machine's policies.
    sources.elevated = false;
    loaderChoices user = loaderChoicesOf(sources);
    ASSERT_TRUE(user.browserFolder && user.userDataFolder && user.additionalArguments && user.channelPreference);
    // The machine's "*" value wins over the user's value for this very program: the root counts
    // before the closer match of the name.
    EXPECT_EQ(user.browserFolder->value, "E:\\machine");
    EXPECT_EQ(user.browserFolder->from,
              "HKLM\\" + policies.key() + "\\BrowserExecutableFolder, value \"*\"");
    EXPECT_EQ(user.userDataFolder->value, "E:\\data");
    EXPECT_EQ(user.additionalArguments->from, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    EXPECT_EQ(user.lines().size(), 4u);
    sources.elevated = true;
    loaderChoices elevated = loaderChoicesOf(sources);
    ASSERT_TRUE(elevated.browserFolder);
    EXPECT_EQ(elevated.browserFolder->value, "E:\\machine");
    // These three came from HKEY_CURRENT_USER or from a variable, so elevation drops them, while
    // the browser folder from HKEY_LOCAL_MACHINE stays.
    EXPECT_FALSE(elevated.userDataFolder || elevated.additionalArguments || elevated.channelPreference);
    // A null value deletes the variable, so that later tests in the same process do not see it.
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);
}

// A fixed-version runtime in a folder that an override names: its client DLL,
// the version that DLL carries, and environments made with the overrides.
TEST(RuntimeDiscovery, AFixedVersionFolderWithTheOverridesApplied) {
    // Unlike an installed runtime, the named folder holds EBWebView directly, with no version
    // folder in between.
    auto fixedFolder = [](const tempFolder& root, const char* dll) {
        testing::makeFolder(root / "EBWebView\\x64");
        EXPECT_TRUE(CopyFileW(utf16(joinPath(testProgramFolder(), dll)).c_str(),
                              utf16(root / "EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(), FALSE));
    };
    tempFolder fixed;
    fixedFolder(fixed, "fakeRuntime.dll");
    loaderOverride named{fixed.path(), "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"};
    auto [found, findErr] = findFixed(named);
    ASSERT_FALSE(findErr) << findErr.message();
    EXPECT_EQ(found.version, "118.0.2088.76");
    EXPECT_EQ(found.clientDll, fixed / "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    // The same number comes back as the first field of each expected string below, as the fake
    // runtime received it.
    EXPECT_EQ(found.kind, 1);

    auto [runtime, loadErr] = loadFixed(named);
    ASSERT_FALSE(loadErr) << loadErr.message();
    EXPECT_EQ(runtime.version, "118.0.2088.76");
    // Finds a module only if it is already loaded, and by its full path, so null would mean that
    // loadFixed had not loaded this file. It adds no reference, so there is nothing to free.
    HMODULE client = GetModuleHandleW(utf16(found.clientDll).c_str());
    ASSERT_NE(client, nullptr);
    using lastCallFn = const wchar_t*(*)();
    auto lastCall = reinterpret_cast<lastCallFn>(reinterpret_cast<void*>(GetProcAddress(client, "fakeLastCall")));
    ASSERT_NE(lastCall, nullptr);
    comPtr<wv2::ICoreWebView2EnvironmentOptions> options(new environmentOptions(L"--remote-debugging-port=9222"));
    struct testCase {
        const char* name;
        std::optional<loaderOverride> userDataFolder, additionalArguments;
        std::wstring given; // kind | user data folder | arguments
    };
    // The two overrides work differently. A user data folder replaces the one passed to
    // createEnvironment, while additional arguments are joined to those in the options with a
    // space, the caller's first.
    const testCase cases[] = {
        {"nothing overridden", {}, {}, L"1|C:\\data\\WebView2|--remote-debugging-port=9222"},
        {"a user data folder", loaderOverride{"D:\\elsewhere", "WEBVIEW2_USER_DATA_FOLDER"}, {},
         L"1|D:\\elsewhere|--remote-debugging-port=9222"},
        {"arguments appended", {}, loaderOverride{"--lang=pl --disable-gpu", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
         L"1|C:\\data\\WebView2|--remote-debugging-port=9222 --lang=pl --disable-gpu"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both choices are assigned in each round, empty ones included, so an override from the
        // case before does not carry over.
        runtime.choices.userDataFolder = c.userDataFolder;
        runtime.choices.additionalArguments = c.additionalArguments;
        (void)runtime.createEnvironment(L"C:\\data\\WebView2", options.get(), nullptr);
        // Must be read after createEnvironment, as it reports the latest call. Wrapping it in a
        // wstring compares the characters and not the pointers.
        EXPECT_EQ(std::wstring(lastCall()), c.given);
    }

    // Folders that hold no usable runtime, and why.
    tempFolder empty, versionless, edge;
    fixedFolder(versionless, "fakeRuntimeWithoutEntry.dll"); // it carries no version either
    // The folder stays empty, yet the expected reason is Edge's folder and not the missing DLL, so
    // the path has to be judged before the contents.
    std::string edgeFolder = edge / "Microsoft\\Edge\\Application\\120.0.2210.91";
    testing::makeFolder(edgeFolder);
    struct refusal {
        std::string folder;
        std::string why;
    };
    // The messages show paths in quoted form with each backslash doubled, and the C++ literal
    // doubles them once more, hence four in the source for one in the path.
    const refusal refusals[] = {
        {empty.path(), "has no \"EBWebView\\\\x64\\\\EmbeddedBrowserWebView.dll\""},
        {versionless.path(), "holds a client DLL without a version"},
        {edgeFolder, "is Microsoft Edge's own folder"},
        // A relative folder lies under the program's.
        {"no-such-runtime", sprintf("%q", joinPath(testProgramFolder(), "no-such-runtime"))},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.folder);
        // The second field is free text that says where the override came from. The message must
        // repeat it, so that a user can find the setting to change.
        auto [none, err] = findFixed({r.folder, "the test's policy"});
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(r.why), std::string::npos) << err.message();
        EXPECT_NE(err.message().find("from the test's policy"), std::string::npos) << err.message();
    }
}

} // namespace
} // namespace kalnora
