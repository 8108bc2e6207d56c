// What the environment and group policy change in the launcher's WebView2
// settings, in the loader's order, and the text scale a web view keeps.
#include "loader_overrides.h"
#include "page_scale.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace kalnora {
namespace {

// A machine's variables and policies: {root, policy, value name} → value.
struct machine {
    // std::less<> lets find take the string_view directly, without building a std::string for each
    // lookup.
    std::map<std::string, std::string, std::less<>> variables;
    std::map<std::tuple<policyRoot, std::string, std::string>, std::string> policies;

    // The lambdas keep a pointer to this machine, so it must outlive the returned sources. Absent
    // entries come back as empty strings, which makes an empty variable and an unset one look the
    // same to overrideOf.
    overrideSources sources(bool elevated) const {
        overrideSources s;
        s.variable = [this](std::string_view name) {
            auto found = variables.find(name);
            return found == variables.end() ? std::string() : found->second;
        };
        s.policy = [this](policyRoot root, std::string_view policy, std::string_view name) {
            auto found = policies.find({root, std::string(policy), std::string(name)});
            return found == policies.end() ? std::string() : found->second;
        };
        s.program = "Kalnora.exe";
        s.elevated = elevated;
        return s;
    }
};

constexpr auto hklm = policyRoot::machine;
constexpr auto hkcu = policyRoot::user;

// The order the cases pin is the environment variable, then the machine's policy, then the user's;
// within one root the value named after the program comes before "*". So a machine-wide "*" still
// beats a user value naming Kalnora.exe. For an elevated process the variable and the user's
// policy are skipped and the machine's policy alone remains. Each case also checks the reported
// origin, since that text ends up in the log.
TEST(LoaderOverrides, TheLoadersOrderOfPrecedence) {
    struct testCase {
        const char* name;
        loaderSetting setting;
        machine m;
        bool elevated;
        std::string value; // empty: no override
        std::string from;
    };
    // The origin of a policy is its full registry key, to which the cases add the name of the
    // value that matched.
    const std::string folderKey = "HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
    const std::string userFolderKey = "HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
    const std::string dataKey = "HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\UserDataFolder";
    // "*" is accepted for the browser folder and the channel preference but not for the user data
    // folder, which has to be named for the program. Cases that expect no override leave both
    // value and origin empty.
    const testCase cases[] = {
        {"nothing set", loaderSetting::browserFolder, {}, false, "", ""},
        {"the variable", loaderSetting::browserFolder,
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\fixed"}}, {}}, false, "D:\\fixed",
         "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
        {"an empty variable is not set", loaderSetting::browserFolder,
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", ""}}, {{{hkcu, "BrowserExecutableFolder", "*"}, "E:\\policy"}}},
         false, "E:\\policy", userFolderKey + ", value \"*\""},
        {"the variable before any policy", loaderSetting::browserFolder,
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\fixed"}},
          {{{hklm, "BrowserExecutableFolder", "Kalnora.exe"}, "E:\\policy"}}},
         false, "D:\\fixed", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
        {"the machine's policy before the user's", loaderSetting::browserFolder,
         {{},
          {{{hkcu, "BrowserExecutableFolder", "Kalnora.exe"}, "E:\\user"},
           {{hklm, "BrowserExecutableFolder", "*"}, "E:\\machine"}}},
         false, "E:\\machine", folderKey + ", value \"*\""},
        {"the program's value before \"*\"", loaderSetting::browserFolder,
         {{},
          {{{hklm, "BrowserExecutableFolder", "*"}, "E:\\all"},
           {{hklm, "BrowserExecutableFolder", "Kalnora.exe"}, "E:\\ours"}}},
         false, "E:\\ours", folderKey + ", value \"Kalnora.exe\""},
        {"another program's value", loaderSetting::browserFolder,
         {{}, {{{hklm, "BrowserExecutableFolder", "Other.exe"}, "E:\\theirs"}}}, false, "", ""},
        {"another setting's policy", loaderSetting::browserFolder,
         {{}, {{{hklm, "UserDataFolder", "Kalnora.exe"}, "E:\\data"}}}, false, "", ""},
        {"a user data folder from the user's policy", loaderSetting::userDataFolder,
         {{}, {{{hkcu, "UserDataFolder", "Kalnora.exe"}, "E:\\data"}}}, false, "E:\\data",
         dataKey + ", value \"Kalnora.exe\""},
        {"\"*\" never names a user data folder", loaderSetting::userDataFolder,
         {{}, {{{hklm, "UserDataFolder", "*"}, "E:\\data"}}}, false, "", ""},
        {"arguments", loaderSetting::additionalArguments,
         {{{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--lang=pl --disable-gpu"}}, {}}, false,
         "--lang=pl --disable-gpu", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
        {"a channel preference", loaderSetting::channelPreference,
         {{}, {{{hkcu, "ReleaseChannelPreference", "*"}, "1"}}}, false, "1",
         "HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\ReleaseChannelPreference, value \"*\""},
        {"elevated: not the variable", loaderSetting::browserFolder,
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\fixed"}}, {}}, true, "", ""},
        {"elevated: not the user's policy", loaderSetting::additionalArguments,
         {{}, {{{hkcu, "AdditionalBrowserArguments", "Kalnora.exe"}, "--remote-debugging-port=9222"}}}, true, "", ""},
        {"elevated: the machine's policy", loaderSetting::browserFolder,
         {{{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "D:\\fixed"}},
          {{{hkcu, "BrowserExecutableFolder", "*"}, "E:\\user"},
           {{hklm, "BrowserExecutableFolder", "Kalnora.exe"}, "E:\\machine"}}},
         true, "E:\\machine", folderKey + ", value \"Kalnora.exe\""},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = overrideOf(c.setting, c.m.sources(c.elevated));
        // An empty expected value stands for "no override". A mismatch here ends the whole test,
        // not just this case, because a fatal assertion returns from the test body.
        ASSERT_EQ(found.has_value(), !c.value.empty());
        // Reached without an override when none was expected; going on would dereference an empty
        // optional.
        if (!found) continue;
        EXPECT_EQ(found->value, c.value);
        EXPECT_EQ(found->from, c.from);
    }
}

TEST(LoaderOverrides, LogLinesSayWhatChanged) {
    // The value is written quoted and escaped, so the single backslash of D:\fixed appears doubled
    // in the line, while the origin is written as it is.
    loaderOverride folder{"D:\\fixed", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"};
    EXPECT_EQ(overrideLine(loaderSetting::browserFolder, folder),
              "WebView2 runtime folder from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: \"D:\\\\fixed\"");
    loaderOverride args{"--lang=pl", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"};
    EXPECT_EQ(overrideLine(loaderSetting::additionalArguments, args),
              "WebView2 browser arguments added from WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: \"--lang=pl\"");
}

TEST(PageScale, TheTextScaleBeyondTheDpiIsKept) {
    struct testCase {
        double firstScale;
        unsigned dpi;
        double textScale;
    };
    // Whatever can't be a text scale falls back to 1.0: a result below 1, one above the largest
    // size (2.25 is kept, 2.5 is not), a first scale of zero or less, and a DPI of 0.
    const testCase cases[] = {
        {1.0, 96, 1.0},    {1.25, 96, 1.25},  {1.875, 144, 1.25}, {1.5, 144, 1.0},
        {2.25, 96, 2.25},  {1.2501, 96, 1.25}, // the runtime's figure, rounded to Windows' whole percent
        {2.5, 96, 1.0},    // beyond Windows' largest text size
        {1.0, 144, 1.0},   // below the DPI: the window changed monitor while the web view was made
        {0, 96, 1.0},      {-1, 96, 1.0}, {1.25, 0, 1.0},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstScale << " at " << c.dpi);
        EXPECT_DOUBLE_EQ(textScaleOf(c.firstScale, c.dpi), c.textScale);
    }
    // The way back: pageScale multiplies the DPI's share by the text scale, so 144 and 1.25 give
    // 1.5 × 1.25 = 1.875, the figure textScaleOf was given above. The two must stay inverse, or a
    // page would change size when its scale is worked out again.
    EXPECT_DOUBLE_EQ(pageScale(144, 1.0), 1.5);
    EXPECT_DOUBLE_EQ(pageScale(144, 1.25), 1.875);
    EXPECT_DOUBLE_EQ(pageScale(120, 1.0), 1.25);
    EXPECT_DOUBLE_EQ(pageScale(0, 1.5), 1.5); // no DPI known: 96
}

} // namespace
} // namespace kalnora
