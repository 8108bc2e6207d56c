#include "webview_rules.h"

#include "format.h"

#include <charconv>
#include <system_error>

namespace kalnora {

bool usableVersion(std::string_view version) { return !version.empty() && version != "0.0.0.0"; }

int compareVersions(std::string_view a, std::string_view b) {
    // A part's number, 0 for one that does not begin with a number; whatever
    // follows the number up to the next dot is passed over with it.
    auto next = [](std::string_view& v) {
        unsigned long long part = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
        size_t dot = v.find('.');
        v.remove_prefix(dot == std::string_view::npos ? v.size() : dot + 1);
        return ec == std::errc() ? part : 0;
    };
    while (!a.empty() || !b.empty()) {
        unsigned long long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::vector<std::string> browserArgs(long long devtoolsPort) {
    if (devtoolsPort <= 0) return {};
    return {sprintf("--remote-debugging-port=%d", devtoolsPort)};
}

} // namespace kalnora
