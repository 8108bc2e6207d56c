// The WebView2 runtime's rules that need no Windows: which registered
// versions name a runtime, how versions compare, and the browser arguments
// the launcher's options ask for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// A registered version names a runtime unless it is empty or "0.0.0.0".
bool usableVersion(std::string_view version);
// Compares dotted version numbers part by part; missing parts, and parts that
// are not numbers, count as 0.
int compareVersions(std::string_view a, std::string_view b);

// The additional browser arguments for the --devtools-port option.
std::vector<std::string> browserArgs(long long devtoolsPort);

} // namespace kalnora
