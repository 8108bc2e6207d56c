// A page's message to the launcher: decoding never fails loudly; a decoded
// message encoded and decoded again is the same message; a reply carries
// the id it was built for, whatever the value it answers with.
#include "bridge.h"
#include "property.h"

#include <cstring>
#include <tuple>

using namespace kalnora;

namespace {

auto fields(const bridgeMessage& m) {
    return std::tie(m.Type, m.ID, m.Method, m.Start, m.Purpose, m.File, m.Dirty, m.Ready, m.Title, m.Path, m.Lang,
                    m.Scale);
}

// The message as a page's script would post it.
std::string encode(const bridgeMessage& m) {
    nlohmann::json j = {{"type", m.Type},   {"id", m.ID},       {"method", m.Method}, {"start", m.Start},
                        {"purpose", m.Purpose}, {"file", m.File}, {"dirty", m.Dirty},   {"ready", m.Ready},
                        {"title", m.Title}, {"path", m.Path},   {"lang", m.Lang},     {"scale", m.Scale}};
    return j.dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytes(data, size);
    if (auto message = decodeBridgeMessage(text)) {
        auto again = decodeBridgeMessage(encode(*message));
        REQUIRE(again.has_value());
        REQUIRE(fields(*again) == fields(*message));
    }

    // A reply for any id, with the rest of the input as its text value
    // (bytes that are not UTF-8 included: a folder's name may hold them).
    long long id = 0;
    if (size >= sizeof id) std::memcpy(&id, data, sizeof id);
    std::string reply = hostReply(id, std::string(text.substr(std::min(size, sizeof id))));
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    REQUIRE(parsed.is_object());
    REQUIRE(parsed["type"] == "host-reply");
    REQUIRE(parsed["id"].is_number_integer() && parsed["id"].get<long long>() == id);
    REQUIRE(parsed["value"].is_string());
    return 0;
}
