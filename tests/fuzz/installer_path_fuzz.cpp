// The installer's path a page hands over with its update request: whatever
// the lexical rules accept lies, once cleaned, directly in the data folder's
// updates folder and is named like an installer; no "..", alternate data
// stream, device name or NUL gets through.
#include "file_names.h"
#include "format.h"
#include "path_rules.h"
#include "property.h"
#include "update_rules.h"

#include <array>

using namespace kalnora;

namespace {

constexpr std::array<std::string_view, 6> dataFolders = {
    "C:\\Users\\anna\\Documents\\Kalnora", "c:/users/anna/kalnora/data/", "D:\\",
    "\\\\server\\share\\budget",            "C:\\a\\..\\b\\.\\data",          "E:\\Dane \xC5\x82\xC3\xB3" "d\xC5\xBA"};

bool isDeviceName(std::string_view name) {
    std::string stem = asciiLower(name.substr(0, name.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == device) return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view dataDir = dataFolders[data[0] % dataFolders.size()];
    std::string_view path = fuzz::bytes(data + 1, size - 1);

    auto [accepted, err] = installerPath(dataDir, path, asciiLower);
    if (err) {
        REQUIRE(err.is(errUpdatePath));
        REQUIRE(updateErrorCode(err) == "updatePath");
        return 0;
    }
    REQUIRE(accepted.find('\0') == std::string::npos);
    REQUIRE(isAbsolutePath(accepted));
    REQUIRE(cleanPath(accepted) == accepted);
    std::string updates = joinPath(cleanPath(dataDir), "updates");
    REQUIRE(asciiLower(parentPath(accepted)) == asciiLower(updates));
    std::string_view name = baseName(accepted);
    REQUIRE(accepted.size() == updates.size() + 1 + name.size());
    REQUIRE(isInstallerName(name));
    REQUIRE(name.find(':') == std::string_view::npos);
    REQUIRE(name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos);
    REQUIRE(!isDeviceName(name));
    REQUIRE(accepted.find("\\..\\") == std::string::npos && !accepted.ends_with("\\.."));
    REQUIRE(lexicallyWithin(asciiLower(cleanPath(dataDir)), asciiLower(accepted)));
    return 0;
}
