// The host side of the page bridge for the main window: messages from the
// page are decoded, checked for where they come from, and handed on.
#include "app.h"

#include "bridge.h"

namespace kalnora {

void app::onMessage(const std::string& text, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    std::optional<bridgeMessage> message = decodeBridgeMessage(text);
    if (!message) return;
    bool fromApp = isAppAddress(messageSource(args), server.origin);
    if (message->Type == "close-state") {
        // Any document may answer, but only a check that is still waiting.
        if (!mainWindow.closeAsked) return;
        mainWindow.closeAsked = false;
        post([this, dirty = message->Dirty] { closeAnswered(dirty); });
    } else if (message->Type == "ping-result") {
        // From any document: the renderer answered.
        if (mainWindow.unresponsive.ongoing()) post([this, window = mainWindow.hwnd] { pageAnswered(window); });
    } else if (message->Type == "probe-result") {
        if (fromApp && smoke) probeAnswered(*message);
    } else if (message->Type == "call" && fromApp) {
        serveCall(*message, mainWindow.hwnd, [this](const std::string& reply) { mainWindow.send(reply); });
    }
}

void app::serveCall(const bridgeMessage& call, HWND ownerWindow, const replyFunction& reply) {
    // Carried out from the queue, after the web view's event has returned.
    if (call.Method == "pickFolder") {
        post([this, ownerWindow, reply, id = call.ID, start = call.Start, purpose = call.Purpose] {
            answerPickFolder(ownerWindow, reply, id, start, purpose);
        });
    } else if (call.Method == "installUpdate") {
        post([this, reply, id = call.ID, file = call.File] { installUpdate(reply, id, file); });
    }
    // Any other method is dropped without an answer.
}

} // namespace kalnora
