// Closing: every way of ending the launcher goes through one sequence that
// saves the placement, stops the server gracefully and ends the loop.
#include "app.h"

#include "dialogs.h"

#include <thread>

namespace kalnora {

void app::requestClose() {
    webWindow& main = mainWindow;
    if (closing.begun || main.closeAsked) return;
    // Without an application page there is nothing to lose, and a smoke run asks no one.
    if (main.page.empty() || !main.webview || smoke) {
        closeMain();
        return;
    }
    main.closeAsked = true;
    unsigned check = ++main.closeChecks;
    main.send(closeCheckMessage);
    afterCloseCheckLimit([this, check] {
        // A page that does not answer in time closes as if nothing were unsaved.
        if (!mainWindow.closeAsked || check != mainWindow.closeChecks) return;
        mainWindow.closeAsked = false;
        closeMain();
    });
}

void app::afterCloseCheckLimit(task t) {
    background([this, t = std::move(t)] {
        std::this_thread::sleep_for(closeCheckLimit);
        post(t);
    });
}

void app::closeAnswered(bool dirty) {
    if (closing.begun) return;
    if (dirty && !discardUnsaved(mainWindow.hwnd)) return;
    closeMain();
}

bool app::discardUnsaved(HWND ownerWindow) const {
    dialog d = makeDialog(ownerWindow, TD_WARNING_ICON, "unsavedTitle", say(lang, "unsavedText"),
                          {link(buttonBack, "unsavedBack"), link(buttonDiscard, "unsavedDiscard")}, buttonBack);
    return d.show(lang) == buttonDiscard;
}

void app::closeMain() {
    if (extras.empty() || closing.begun) {
        beginClose();
        return;
    }
    // The page windows stay; the main window stays hidden for the rest of the run.
    savePlacement();
    closing.mainHidden = true;
    ShowWindow(mainWindow.hwnd, SW_HIDE);
    if (HWND f = front()) SetForegroundWindow(f);
}

void app::beginClose() {
    assertUiThread();
    if (closing.begun) return;
    closing.begun = true;
    savePlacement();
    if (taskDialog) SendMessageW(taskDialog, TDM_CLICK_BUTTON, buttonQuit, 0);
    if (mainWindow.hwnd) ShowWindow(mainWindow.hwnd, SW_HIDE);
    for (const auto& w : extras) ShowWindow(w->hwnd, SW_HIDE);
    background([this, running = server.process, start = server.starting, log = logger] {
        // A server still starting goes too, before the run ends: none outlives the launcher.
        if (start) start->callOff();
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
    closing.begun = true;
    if (smoke) {
        smoke->Milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (smoke->Failure.empty() && !(smoke->ServerReady && smoke->PageReady && smoke->Graceful))
            smoke->Failure = "not every step passed";
        if (!smoke->Failure.empty()) closing.exitCode = 1;
        writeSmokeReport();
    }
    stopServers();
    for (const auto& w : std::vector(extras)) closeWindow(*w); // each close removes one from extras
    mainWindow.embedded = false;
    if (mainWindow.hwnd) DestroyWindow(mainWindow.hwnd);
}

void app::stopServers() {
    assertUiThread();
    if (server.starting) server.starting->callOff();
    if (server.process && !server.process->isStopping()) server.process->stop(serverStopLimit);
}

void app::endAfterWebViewFailure() {
    stopServers();
    ExitProcess(exitCode::failed);
}

} // namespace kalnora
