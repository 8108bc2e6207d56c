// The page bridge's wire format: messages between the application's pages
// and the launcher, and the script that gives every page its side of it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kalnora {

// One message from a page. Keys not listed are ignored; an absent key
// leaves its field empty.
struct bridgeMessage {
    std::string Type;
    long long ID = 0;
    std::string Method;
    std::string Start;
    std::string Purpose;
    std::string File;
    bool Dirty = false;
    bool Ready = false;
    std::string Title;
    std::string Path;
    std::string Lang;
    double Scale = 0;
};

// The message in a page's text, or none when the text is not a JSON object
// whose known keys hold values of their field's type. A key matches its
// field exactly or, failing that, in any letter case.
std::optional<bridgeMessage> decodeBridgeMessage(std::string_view text);

// The compact JSON text of a reply to the call with that id.
std::string hostReply(long long id, const nlohmann::json& value);

// Sent to a page to ask whether it holds unsaved work.
inline constexpr const char* closeCheckMessage = R"({"type":"host-close-check"})";
// Sent once in a smoke run, after the first application page has loaded.
inline constexpr const char* probeMessage = R"({"type":"host-probe"})";
// Sent while the runtime reports the page as unresponsive: the page answers
// {"type":"ping-result"} as soon as its main thread is free again.
inline constexpr const char* pingMessage = R"({"type":"host-ping"})";

// Runs first in every document: the older "window.external.invoke" form of posting.
inline constexpr const char* externalInvokeScript = "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";

// Runs in every document: window.kalnoraDesktop and the answers to the host's requests.
const char* pageScript();

} // namespace kalnora
