// How the launcher finds the WebView2 runtime, end to end: the real
// Kalnora.exe and Node.js runtime with the stand-in runtime registered in the
// prefix per user, per machine, broken or not at all, or carried beside the
// launcher as WebView2Loader.dll; and --devtools-port, which must reach the
// real browser behind the runtime.
#include "web_run.h"

#include "browser_driver.h"
#include "cdp_client.h"
#include "dialogs.h"
#include "server.h"
#include "version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The stand-in runtime's build folder (testRuntimeSetup.exe, WebView2Loader.dll).
// Only the entry that gives these tests a prefix of their own sets it.
std::string runtimeBuildDir() {
    const wchar_t* dir = _wgetenv(L"KALNORA_TEST_RUNTIME_DIR");
    return dir ? utf8(dir) : "";
}

// Registers the runtime in this prefix as testRuntimeSetup.exe's mode says,
// with `dll` as its client DLL when given.
error setUpRuntime(const std::string& mode, const std::string& version, const std::string& dll = "") {
    std::vector<std::string> args = {mode};
    if (!version.empty()) args.push_back(version);
    if (!dll.empty()) args.push_back(dll);
    long long code = child(runtimeBuildDir() + "\\testRuntimeSetup.exe", args).wait(120s);
    if (code != 0) return error("testRuntimeSetup " + mode + " " + version + " ended with " + std::to_string(code));
    return {};
}

// One case's registration, removed at its end, also when the case fails: each
// case starts from a prefix without a runtime.
class registeredRuntime {
public:
    registeredRuntime(const std::string& mode, const std::string& version, const std::string& dll = "")
        : err_(setUpRuntime(mode, version, dll)) {}
    ~registeredRuntime() {
        error removed = setUpRuntime("none", "");
        EXPECT_FALSE(removed) << removed.message();
    }
    registeredRuntime(const registeredRuntime&) = delete;
    registeredRuntime& operator=(const registeredRuntime&) = delete;
    const error& err() const { return err_; }

private:
    error err_;
};

// The installation copied into `folder` with the runtime's loader beside
// Kalnora.exe; the copy's launcher.
result<std::string> installationWithLoader(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code err;
    fs::copy(fs::path(utf16(installDir())), fs::path(utf16(folder)), fs::copy_options::recursive, err);
    if (!err)
        fs::copy_file(fs::path(utf16(runtimeBuildDir() + "\\WebView2Loader.dll")),
                      fs::path(utf16(folder + "\\WebView2Loader.dll")), err);
    if (err) return {"", error("cannot copy the installation: " + err.message())};
    return {folder + "\\Kalnora.exe", {}};
}

// Where testRuntimeSetup puts the client DLL of a per-machine runtime.
std::string machineDll(const std::string& version) {
    return "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\" + version +
           "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

constexpr const char* viaRuntime = "Loader.CreateWebViewEnvironmentWithOptionsInternal";
constexpr const char* viaLoader = "Loader.CreateCoreWebView2EnvironmentWithOptions";
constexpr const char* loaderVersion = "122.0.2365.59"; // what the loader copy reports in these runs

TEST(WebViewRuntime, RegisteredOrCarriedRuntimeShowsThePageAndNoneOffersTheBrowser) {
    ASSERT_FALSE(runtimeBuildDir().empty())
        << "KALNORA_TEST_RUNTIME_DIR is not set: these tests change the prefix's registration and run only in "
           "CTest's WebView2Discovery entry, in a prefix of their own";
    struct testCase {
        const char* name;
        const char* setup;      // testRuntimeSetup's mode
        std::string registered; // the version it registers
        bool loaderBeside;      // the launcher runs from a copied installation with WebView2Loader.dll
        std::string embedded;   // the version the page is shown with; empty: the missing web view dialog
        const char* entry;      // the export that creates the environment
        std::string unusable;   // the logged reason the runtime is unusable; empty for no such line
    };
    const testCase cases[] = {
        {"per user", "user", "121.0.2277.83", false, "121.0.2277.83", viaRuntime, ""},
        {"per machine", "machine", "119.0.2151.97", false, "119.0.2151.97", viaRuntime, ""},
        {"nothing registered", "none", "", false, "", nullptr, ""},
        {"registered without its DLL", "broken-missing", "118.0.2088.76", false, "", nullptr,
         R"(WebView2 118.0.2088.76 is registered, but "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\118.0.2088.76\\EBWebView\\x64\\EmbeddedBrowserWebView.dll" is missing)"},
        // "0.0.0.0" is how an uninstalled runtime is left registered: nothing is installed.
        {"registered as 0.0.0.0", "broken-zero", "116.0.1938.81", false, "", nullptr, ""},
        {"registered with a file that is no DLL", "broken-dll", "117.0.2045.55", false, "", nullptr,
         machineDll("117.0.2045.55") + ": " + systemMessage(ERROR_BAD_EXE_FORMAT)},
        {"the loader beside the launcher, nothing registered", "none", "", true, loaderVersion, viaLoader, ""},
        {"the loader beside the launcher before a registered runtime", "machine", "119.0.2151.97", true,
         loaderVersion, viaLoader, ""},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        registeredRuntime registration(c.setup, c.registered);
        ASSERT_FALSE(registration.err()) << registration.err().message();
        std::optional<tempFolder> copy;
        std::string launcher = launcherPath();
        if (c.loaderBeside) {
            auto [copied, err] = installationWithLoader(copy.emplace().path());
            ASSERT_FALSE(err) << err.message();
            launcher = copied;
        }
        webRun web({}, {{"KALNORA_TEST_WEBVIEW2_VERSION", loaderVersion}});
        launcherRun& run = web.run();
        run.start(launcher);

        if (!c.embedded.empty()) {
            ASSERT_TRUE(web.completed("/app")) << run.log();
            std::vector<json> created = web.environments();
            ASSERT_EQ(created.size(), 1u) << json(created).dump();
            EXPECT_EQ(created[0]["call"], c.entry);
            EXPECT_EQ(created[0]["hr"], 0);
            const json& args = created[0]["args"]; // ending in the user data folder and the browser arguments
            ASSERT_GE(args.size(), 2u);
            EXPECT_EQ(args[args.size() - 2], run.home() + "\\WebView2");
            EXPECT_EQ(args.back(), "");
            auto browser = web.browser();
            ASSERT_TRUE(browser);
            EXPECT_EQ((*browser)["browser"]["userDataFolder"], run.home() + "\\WebView2");
            PostMessageW(run.window(), WM_CLOSE, 0, 0);
        } else {
            dialogView view;
            HWND d = run.nextDialog(view);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(view.instruction, "Microsoft Edge WebView2 is missing");
            std::vector<int> offered;
            for (const commandLink& l : view.links) offered.push_back(l.id);
            EXPECT_EQ(offered, (std::vector<int>{buttonOpenBrowser, buttonGetWebview, buttonClose}));
            run.press(d, buttonClose);
        }
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        EXPECT_TRUE(run.logged("start: version " + appVersion() + ", data " + run.data() + ", WebView2 \"" +
                               c.embedded + "\""))
            << run.log();
        if (c.unusable.empty()) {
            EXPECT_EQ(run.log().find(" WebView2 runtime unusable: "), std::string::npos) << run.log();
        } else {
            EXPECT_TRUE(run.logged("WebView2 runtime unusable: " + c.unusable)) << run.log();
        }
        if (c.embedded.empty()) {
            // No runtime code ran in the launcher: nothing was loaded from the broken installation.
            EXPECT_TRUE(web.journal().entries().empty()) << readFile(web.journal().path());
            EXPECT_TRUE(run.opened().empty());
        }
    }
}

// A policy value, HKLM or HKCU Software\Policies\Microsoft\Edge\WebView2\<policy>,
// removed again at the end of the case.
class policyValue {
public:
    policyValue(HKEY root, std::string policy, std::string name, const std::string& value)
        : root_(root), key_("Software\\Policies\\Microsoft\\Edge\\WebView2\\" + std::move(policy)), name_(std::move(name)) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root_, utf16(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::wstring v = utf16(value);
        EXPECT_EQ(RegSetValueExW(k, utf16(name_).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    ~policyValue() { RegDeleteKeyValueW(root_, utf16(key_).c_str(), utf16(name_).c_str()); }
    policyValue(const policyValue&) = delete;
    policyValue& operator=(const policyValue&) = delete;

private:
    HKEY root_;
    std::string key_, name_;
};

// Where a case's overrides come from.
struct overrides {
    environment variables;
    std::vector<std::tuple<HKEY, std::string, std::string, std::string>> policies; // root, policy, value name, value
};

// A fixed-version runtime: the stand-in runtime's client DLL in a folder of
// its own, as Microsoft's fixed-version runtime lays it out. Its version is
// the one the DLL carries (its folder's name is none).
constexpr const char* fixedVersion = "120.0.2210.91";
std::string fixedRuntime(const tempFolder& folder) {
    std::string root = folder / "Microsoft.WebView2.FixedVersionRuntime.x64";
    makeFolder(root + "\\EBWebView\\x64");
    EXPECT_TRUE(CopyFileW(utf16(runtimeBuildDir() + "\\EmbeddedBrowserWebView.dll").c_str(),
                          utf16(root + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str(), FALSE));
    return root;
}

// Administrators pin a fixed-version runtime with the policy, developers with
// the variable; each wins over the registered runtime, in the loader's order,
// and an elevated launcher takes only the machine's policy. A folder that
// holds no runtime leaves the launcher without one: the browser is offered.
TEST(WebViewRuntime, AFixedRuntimeFolderThatAVariableOrAPolicyNames) {
    ASSERT_FALSE(runtimeBuildDir().empty()) << "KALNORA_TEST_RUNTIME_DIR is not set: only the WebView2Discovery entry runs this";
    registeredRuntime registration("machine", "119.0.2151.97");
    ASSERT_FALSE(registration.err()) << registration.err().message();
    tempFolder files;
    std::string fixed = fixedRuntime(files);
    std::string missing = files / "no-runtime-here";
    const std::string machineFolders = R"(HKLM\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder)";
    const std::string userFolders = R"(HKCU\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder)";
    struct testCase {
        const char* name;
        overrides given;
        bool unelevated;        // started as a user without elevation
        std::string embedded;   // the version shown; empty: the missing web view dialog
        int runtimeKind;        // 1 the fixed-version folder, 0 the registered runtime
        std::string overridden; // the log line of the override; empty for none
    };
    const testCase cases[] = {
        {"the variable", {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {}}, true, fixedVersion, 1,
         "WebView2 runtime folder from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: " + sprintf("%q", fixed)},
        {"the machine's policy for Kalnora.exe", {{}, {{HKEY_LOCAL_MACHINE, "BrowserExecutableFolder", "Kalnora.exe", fixed}}},
         false, fixedVersion, 1,
         "WebView2 runtime folder from " + machineFolders + ", value \"Kalnora.exe\": " + sprintf("%q", fixed)},
        {"the user's policy for every program", {{}, {{HKEY_CURRENT_USER, "BrowserExecutableFolder", "*", fixed}}},
         true, fixedVersion, 1, "WebView2 runtime folder from " + userFolders + ", value \"*\": " + sprintf("%q", fixed)},
        {"the variable before the policy",
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {{HKEY_LOCAL_MACHINE, "BrowserExecutableFolder", "*", missing}}},
         true, fixedVersion, 1, "WebView2 runtime folder from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: " + sprintf("%q", fixed)},
        // Programs without elevation can set the variable and the user's policy: an
        // elevated launcher loads nothing that they name.
        {"elevated: not the variable", {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed}}, {}}, false, "119.0.2151.97", 0, ""},
        {"elevated: not the user's policy", {{}, {{HKEY_CURRENT_USER, "BrowserExecutableFolder", "Kalnora.exe", fixed}}},
         false, "119.0.2151.97", 0, ""},
        {"a policy naming a folder that does not exist",
         {{}, {{HKEY_LOCAL_MACHINE, "BrowserExecutableFolder", "Kalnora.exe", missing}}}, false, "", 0,
         "WebView2 runtime folder from " + machineFolders + ", value \"Kalnora.exe\": " + sprintf("%q", missing)},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<policyValue>> policies;
        for (const auto& [root, policy, name, value] : c.given.policies)
            policies.push_back(std::make_unique<policyValue>(root, policy, name, value));
        webRun web({}, c.given.variables);
        launcherRun& run = web.run();
        if (c.unelevated) run.startUnelevated();
        else run.start();

        if (!c.embedded.empty()) {
            ASSERT_TRUE(web.completed("/app")) << run.log();
            std::vector<json> created = web.environments();
            ASSERT_EQ(created.size(), 1u) << json(created).dump();
            EXPECT_EQ(created[0]["call"], viaRuntime);
            EXPECT_EQ(created[0]["args"][1], c.runtimeKind);
            PostMessageW(run.window(), WM_CLOSE, 0, 0);
        } else {
            dialogView view;
            HWND d = run.nextDialog(view);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(view.instruction, "Microsoft Edge WebView2 is missing");
            run.press(d, buttonClose);
            EXPECT_TRUE(run.logged("WebView2 runtime unusable: the runtime folder " + sprintf("%q", missing) +
                                   " from " + machineFolders + ", value \"Kalnora.exe\" has no " +
                                   sprintf("%q", "EBWebView\\x64\\EmbeddedBrowserWebView.dll")))
                << run.log();
            EXPECT_TRUE(web.journal().entries().empty()) << readFile(web.journal().path());
        }
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        EXPECT_TRUE(run.logged("start: version " + appVersion() + ", data " + run.data() + ", WebView2 \"" +
                               c.embedded + "\""))
            << run.log();
        if (c.overridden.empty()) EXPECT_EQ(run.log().find(" WebView2 runtime folder from "), std::string::npos) << run.log();
        else EXPECT_TRUE(run.logged(c.overridden)) << run.log();
    }
}

// The user data folder and added browser arguments that the environment or a
// policy gives: the folder replaces the launcher's, the arguments follow its own.
TEST(WebViewRuntime, AVariableOrAPolicyChangesTheDataFolderAndAddsArguments) {
    ASSERT_FALSE(runtimeBuildDir().empty()) << "KALNORA_TEST_RUNTIME_DIR is not set: only the WebView2Discovery entry runs this";
    registeredRuntime registration("machine", "119.0.2151.97");
    ASSERT_FALSE(registration.err()) << registration.err().message();
    const std::string data = "{data}"; // stands for a data folder of the case's own
    const std::string machineData = R"(HKLM\Software\Policies\Microsoft\Edge\WebView2\UserDataFolder, value "Kalnora.exe")";
    struct testCase {
        const char* name;
        overrides given;
        bool unelevated;
        std::string dataFrom;           // where the data folder came from; empty: the launcher's own
        std::vector<std::string> added; // the arguments after the launcher's own
    };
    const testCase cases[] = {
        {"variables",
         {{{"WEBVIEW2_USER_DATA_FOLDER", data}, {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--lang=pl --kalnora-added"}}, {}},
         true, "WEBVIEW2_USER_DATA_FOLDER", {"--lang=pl", "--kalnora-added"}},
        {"the machine's policies",
         {{}, {{HKEY_LOCAL_MACHINE, "AdditionalBrowserArguments", "*", "--kalnora-from-policy"},
               {HKEY_LOCAL_MACHINE, "UserDataFolder", "Kalnora.exe", data}}},
         false, machineData, {"--kalnora-from-policy"}},
        {"the variable before the policy",
         {{{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--kalnora-added"}},
          {{HKEY_LOCAL_MACHINE, "AdditionalBrowserArguments", "Kalnora.exe", "--kalnora-from-policy"}}},
         true, "", {"--kalnora-added"}},
        // "*" never names a user data folder.
        {"a user data folder for every program", {{}, {{HKEY_LOCAL_MACHINE, "UserDataFolder", "*", data}}}, false, "",
         {}},
        {"elevated: not the variables",
         {{{"WEBVIEW2_USER_DATA_FOLDER", data}, {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--kalnora-added"}}, {}},
         false, "", {}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder elsewhere;
        std::string dataFolder = elsewhere / "webview2-data";
        auto withFolder = [&](const std::string& value) { return value == data ? dataFolder : value; };
        std::vector<std::unique_ptr<policyValue>> policies;
        for (const auto& [root, policy, name, value] : c.given.policies)
            policies.push_back(std::make_unique<policyValue>(root, policy, name, withFolder(value)));
        environment variables;
        for (const auto& [name, value] : c.given.variables) variables[name] = withFolder(value.value_or(""));
        auto [port, portErr] = freePort();
        ASSERT_FALSE(portErr) << portErr.message();
        std::string ownArgument = "--remote-debugging-port=" + std::to_string(port);

        webRun web({"--devtools-port=" + std::to_string(port)}, variables);
        launcherRun& run = web.run();
        if (c.unelevated) run.startUnelevated();
        else run.start();
        ASSERT_TRUE(web.completed("/app")) << run.log();
        std::string expectedFolder = c.dataFrom.empty() ? run.home() + "\\WebView2" : dataFolder;
        std::string joined = ownArgument;
        for (const std::string& a : c.added) joined += " " + a;
        std::vector<json> created = web.environments();
        ASSERT_EQ(created.size(), 1u) << json(created).dump();
        const json& args = created[0]["args"]; // ending in the user data folder and the browser arguments
        EXPECT_EQ(args[args.size() - 2], expectedFolder);
        EXPECT_EQ(args.back(), joined);
        auto browser = web.browser();
        ASSERT_TRUE(browser);
        EXPECT_EQ((*browser)["browser"]["userDataFolder"], expectedFolder);
        std::vector<std::string> browserArgs = (*browser)["browser"]["args"];
        auto own = std::find(browserArgs.begin(), browserArgs.end(), ownArgument);
        ASSERT_NE(own, browserArgs.end()) << browser->dump();
        EXPECT_EQ(std::vector<std::string>(own + 1, browserArgs.end()), c.added) << browser->dump();
        PostMessageW(run.window(), WM_CLOSE, 0, 0);
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        if (c.dataFrom.empty())
            EXPECT_EQ(run.log().find(" WebView2 user data folder from "), std::string::npos) << run.log();
        else
            EXPECT_TRUE(run.logged("WebView2 user data folder from " + c.dataFrom + ": " + sprintf("%q", dataFolder)))
                << run.log();
        if (!c.added.empty()) {
            EXPECT_NE(run.log().find(" WebView2 browser arguments added from "), std::string::npos);
        }
    }
}

// Microsoft warns that the runtime's entry point may change: a client DLL
// without it, or one whose entry point fails, leaves the launcher without a
// runtime, and the browser is offered, as on a machine without WebView2.
TEST(WebViewRuntime, AClientThatMakesNoEnvironmentOffersTheBrowser) {
    ASSERT_FALSE(runtimeBuildDir().empty()) << "KALNORA_TEST_RUNTIME_DIR is not set: only the WebView2Discovery entry runs this";
    struct testCase {
        const char* name;
        const char* dll; // beside the unit tests, one folder up from the runtime's
        std::string unusable;
    };
    const std::string dll = machineDll("117.0.2045.55");
    const testCase cases[] = {
        {"without the entry point", "fakeRuntimeWithoutEntry.dll", dll + " lacks its entry point"},
        {"its entry point fails", "fakeRuntime.dll",
         "it did not create an environment: " + systemMessage(static_cast<DWORD>(E_INVALIDARG))},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        registeredRuntime registration("machine", "117.0.2045.55", parentPath(runtimeBuildDir()) + "\\" + c.dll);
        ASSERT_FALSE(registration.err()) << registration.err().message();
        webRun web;
        launcherRun& run = web.run();
        run.start();
        dialogView view;
        HWND d = run.nextDialog(view);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(view.instruction, "Microsoft Edge WebView2 is missing");
        EXPECT_FALSE(IsWindowVisible(run.window()));
        // The application runs in the browser, with one server: a start made
        // for the web view was called off.
        run.press(d, buttonOpenBrowser);
        EXPECT_FALSE(waitForOpened(run).empty()) << run.log();
        HWND running = run.nextDialog(view);
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
        run.press(running, buttonQuit);
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        EXPECT_TRUE(run.logged("WebView2 runtime unusable: " + c.unusable)) << run.log();
        std::string log = run.log();
        size_t ready = 0;
        for (size_t at = 0; (at = log.find(" server ready on port ", at)) != std::string::npos; ++at) ++ready;
        EXPECT_EQ(ready, 1u) << log;
        EXPECT_FALSE(run.logged("end: code 1")) << log;
    }
}

// --devtools-port=N opens the real browser's DevTools on port N while the
// launcher runs; 0 and no option pass no port, and the runtime picks its own.
TEST(DevToolsPort, AFreePortOpensTheBrowsersDevTools) {
    struct testCase {
        const char* name;
        std::vector<std::string> args; // "{port}" stands for a free port
        bool fixed;                    // the browser listens on that port
    };
    const testCase cases[] = {
        {"a free port", {"--devtools-port={port}"}, true},
        {"a free port as the next argument", {"--devtools-port", "{port}"}, true},
        {"port 0", {"--devtools-port=0"}, false},
        {"no option", {}, false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [port, portErr] = freePort();
        ASSERT_FALSE(portErr) << portErr.message();
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (size_t at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port));
        std::string portArgument = "--remote-debugging-port=" + std::to_string(c.fixed ? port : 0);

        webRun web(args);
        launcherRun& run = web.run();
        run.start();
        ASSERT_TRUE(web.completed("/app")) << run.log();
        std::vector<json> created = web.environments();
        ASSERT_EQ(created.size(), 1u) << json(created).dump();
        EXPECT_EQ(created[0]["args"].back(), c.fixed ? portArgument : "");
        auto browser = web.browser();
        ASSERT_TRUE(browser);
        std::vector<std::string> ports; // Chromium takes one
        for (const json& a : (*browser)["browser"]["args"])
            if (a.get<std::string>().starts_with("--remote-debugging-port=")) ports.push_back(a);
        EXPECT_EQ(ports, std::vector<std::string>{portArgument}) << browser->dump();
        if (c.fixed) {
            EXPECT_EQ((*browser)["browser"]["port"], port);
            auto [body, err] = cdp::httpGet(port, "/json/version");
            ASSERT_FALSE(err) << err.message();
            json version = json::parse(body, nullptr, false);
            EXPECT_TRUE(version.value("webSocketDebuggerUrl", "")
                            .starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/"))
                << body;
        }
        PostMessageW(run.window(), WM_CLOSE, 0, 0);
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        if (c.fixed) {
            // The browser ends with the launcher, and its port with it.
            bool answers = true;
            for (auto end = std::chrono::steady_clock::now() + 60s; answers && std::chrono::steady_clock::now() < end;) {
                answers = !cdp::httpGet(port, "/json/version").err;
                if (answers) Sleep(250);
            }
            EXPECT_FALSE(answers) << "the browser outlived the launcher";
        }
    }
}

} // namespace
} // namespace kalnora::testing
