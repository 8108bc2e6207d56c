// The addresses a web view reports: an address counts as the application's
// only when it is the server's origin or begins with the origin and "/";
// what goes to the user's browser is a web or mail address; the rest stays
// in the web view only when it is "about:" or "data:".
#include "format.h"
#include "navigation.h"
#include "property.h"

#include <cctype>

using namespace kalnora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The origin is the server's, on a port from the input; or none yet.
    unsigned port = data[0] | (data[1] << 8);
    std::string origin = port == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port);
    std::string_view address = fuzz::bytes(data + 2, size - 2);

    bool under = !origin.empty() && (address == origin || address.starts_with(origin + "/"));
    REQUIRE(underOrigin(address, origin) == under);
    REQUIRE(isAppAddress(address, origin) == (!origin.empty() && address.starts_with(origin + "/")));

    std::string lower = asciiLower(address);
    navKind kind = navigationFor(address, origin);
    if (under) REQUIRE(kind == navInside);
    if (kind == navInside && !under) REQUIRE(lower.starts_with("about:") || lower.starts_with("data:"));
    if (kind == navExternal)
        REQUIRE(lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:"));

    // The scheme written to the log: the address's own, and only a scheme's characters.
    std::string scheme = schemeOf(address);
    if (scheme != "?") {
        REQUIRE(address.starts_with(scheme + ":"));
        REQUIRE(std::isalpha(static_cast<unsigned char>(scheme[0])));
        for (char c : scheme) REQUIRE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    return 0;
}
