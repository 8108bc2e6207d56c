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

#include <filesystem>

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

// Registers the runtime in this prefix as testRuntimeSetup.exe's mode says.
error setUpRuntime(const std::string& mode, const std::string& version) {
    std::vector<std::string> args = {mode};
    if (!version.empty()) args.push_back(version);
    long long code = child(runtimeBuildDir() + "\\testRuntimeSetup.exe", args).wait(120s);
    if (code != 0) return error("testRuntimeSetup " + mode + " " + version + " ended with " + std::to_string(code));
    return {};
}

// One case's registration, removed at its end, also when the case fails: each
// case starts from a prefix without a runtime.
class registeredRuntime {
public:
    registeredRuntime(const std::string& mode, const std::string& version) : err_(setUpRuntime(mode, version)) {}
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
