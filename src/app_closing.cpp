// Closing: every way of ending the launcher goes through one sequence that
// saves the placement, stops the server gracefully and ends the loop.
#include "app.h"

#include "dialogs.h"

namespace kalnora {

using namespace std::chrono_literals;

namespace {

constexpr auto serverStopLimit = 15s;

} // namespace

void app::requestClose() {
    if (closing || closeAsked) return;
    // Asking the page about unsaved work needs the embedded web view; without
    // an application page there is nothing to lose.
    closeMain();
}

void app::closeMain() {
    // Page windows arrive with the embedded web view; without them the main window's close ends the run.
    beginClose();
}

void app::beginClose() {
    assertUiThread();
    if (closing) return;
    closing = true;
    savePlacement();
    if (taskDialog) SendMessageW(taskDialog, TDM_CLICK_BUTTON, buttonQuit, 0);
    if (hwnd) ShowWindow(hwnd, SW_HIDE);
    background([this, running = server, log = logger] {
        bool graceful = true;
        if (running) {
            graceful = running->stop(serverStopLimit);
            log.printf("server stopped: graceful=%v code=%d", graceful, running->result().exitCode);
        }
        post([this, graceful, hadServer = running != nullptr] {
            if (smoke) smoke->Graceful = hadServer && graceful;
            finish();
        });
    });
}

void app::finish() {
    assertUiThread();
    closing = true;
    if (smoke) {
        smoke->Milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (smoke->Failure.empty() && !(smoke->ServerReady && smoke->PageReady && smoke->Graceful))
            smoke->Failure = "not every step passed";
        if (!smoke->Failure.empty()) exitCode = 1;
        writeSmokeReport();
    }
    if (server && !server->isStopping()) server->stop(serverStopLimit);
    embedded = false;
    if (hwnd) DestroyWindow(hwnd);
}

} // namespace kalnora
