#include "bridge.h"

namespace kalnora {

std::string hostReply(long long id, const nlohmann::json& value) {
    // Invalid UTF-8 is replaced rather than thrown.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return R"({"type":"host-reply","id":)" + std::to_string(id) + R"(,"value":)" + text + "}";
}

} // namespace kalnora
