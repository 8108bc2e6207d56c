// A settings file's text, as a user or another program may have left it:
// any bytes either read as an object of values or are refused as
// unreadable; what is read, written and read again is the same value.
#include "property.h"
#include "settings.h"

using namespace kalnora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [values, err] = decodeSettings(fuzz::bytes(data, size));
    REQUIRE(values.is_object());
    if (err) {
        REQUIRE(values.empty());
        REQUIRE(!err.message().empty());
        return 0;
    }
    std::string written = encodeSettings(values);
    auto [again, againErr] = decodeSettings(written);
    REQUIRE(!againErr);
    REQUIRE(again == values);
    REQUIRE(encodeSettings(again) == written);

    // Every key reads as each kind of value without surprises.
    jsonFile file;
    file.values = values;
    for (const auto& [key, value] : values.items()) {
        REQUIRE(file.flag(key) == (value.is_boolean() && value.get<bool>()));
        REQUIRE(file.text(key) == (value.is_string() ? value.get<std::string>() : std::string()));
        if (!value.is_number()) REQUIRE(file.number(key) == 0);
    }
    return 0;
}
