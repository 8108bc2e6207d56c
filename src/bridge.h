// The page bridge: the messages between the application's pages and the host.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kalnora {

// The compact text {"type":"host-reply","id":<id>,"value":<value>} that
// answers the page's call `id`.
std::string hostReply(long long id, const nlohmann::json& value);

} // namespace kalnora
