/*
 * Finds the value that overrides a WebView2 setting and words the log line about it. overrideOf
 * takes the setting's names from variableOf and policyOf, asks the lookups in the sources in order
 * of precedence and stops at the first value that is not empty. The result carries a description
 * of its origin, which overrideLine puts into the log text. The environment and the registry are
 * reached only through those lookups.
 */
#include "loader_overrides.h"

#include "format.h"

namespace kalnora {

std::string_view variableOf(loaderSetting setting) {
    switch (setting) {
    case loaderSetting::browserFolder: return "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    case loaderSetting::userDataFolder: return "WEBVIEW2_USER_DATA_FOLDER";
    case loaderSetting::additionalArguments: return "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
    case loaderSetting::channelPreference: return "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE";
    }
    // Reached only for a value that is none of the enumerators.
    return "";
}

std::string_view policyOf(loaderSetting setting) {
    switch (setting) {
    case loaderSetting::browserFolder: return "BrowserExecutableFolder";
    case loaderSetting::userDataFolder: return "UserDataFolder";
    case loaderSetting::additionalArguments: return "AdditionalBrowserArguments";
    case loaderSetting::channelPreference: return "ReleaseChannelPreference";
    }
    return "";
}

std::optional<loaderOverride> overrideOf(loaderSetting setting, const overrideSources& sources) {
    std::string_view variable = variableOf(setting);
    // A lookup may be left unset; calling an empty std::function would throw, so both are tested
    // before use.
    if (!sources.elevated && sources.variable) {
        if (std::string value = sources.variable(variable); !value.empty()) return loaderOverride{value, std::string(variable)};
    }
    if (!sources.policy) return std::nullopt;
    std::string_view policy = policyOf(setting);
    // For a process that is not elevated, with the program "Kalnora.exe", the order is machine
    // "Kalnora.exe", machine "*", user "Kalnora.exe", user "*". A machine-wide "*" therefore beats
    // a user's value for the program itself.
    for (policyRoot root : {policyRoot::machine, policyRoot::user}) {
        // The machine root comes first in the list, so leaving the loop here still lets its values
        // count for an elevated process.
        if (root == policyRoot::user && sources.elevated) break;
        for (std::string_view name : {std::string_view(sources.program), std::string_view("*")}) {
            // Without a program name only the "*" value is asked for; for the user data folder "*"
            // is passed over, so with no program name no policy applies to it.
            if (name.empty() || (name == "*" && setting == loaderSetting::userDataFolder)) continue;
            // An empty value counts as not set, and the search goes on to the next name or root.
            if (std::string value = sources.policy(root, policy, name); !value.empty())
                // Qualified: a std::string argument would also bring std::sprintf in.
                return loaderOverride{value, kalnora::sprintf("%s\\%s\\%s, value %q",
                                                              root == policyRoot::machine ? "HKLM" : "HKCU",
                                                              sources.policyKey, policy, name)};
        }
    }
    return std::nullopt;
}

std::string overrideLine(loaderSetting setting, const loaderOverride& found) {
    switch (setting) {
    case loaderSetting::browserFolder:
        return sprintf("WebView2 runtime folder from %s: %q", found.from, found.value);
    case loaderSetting::userDataFolder:
        return sprintf("WebView2 user data folder from %s: %q", found.from, found.value);
    case loaderSetting::additionalArguments:
        return sprintf("WebView2 browser arguments added from %s: %q", found.from, found.value);
    case loaderSetting::channelPreference:
        // Only the stable runtime is looked for, so the order of the channels changes nothing.
        return sprintf("WebView2 release channel preference from %s: %q; only the stable runtime is looked for",
                       found.from, found.value);
    }
    return "";
}

} // namespace kalnora
