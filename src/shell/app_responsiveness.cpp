// A page that does not respond: its renderer is busy with a long script, or
// the machine is too busy to run it. The runtime reports it every few seconds
// until the page answers; the launcher never throws away what the user typed
// on its own. It notes the first report, asks the page to answer, and only
// when the page has stayed silent for a while asks the user, in a dialog
// owned by that window, whether to wait or to load the page again.
#include "app.h"

#include "bridge.h"
#include "buttons.h"

#include <thread>

namespace kalnora {

void app::pageUnresponsive(webWindow& w) {
    if (w.unresponsive.reported(std::chrono::steady_clock::now())) {
        logger.line(processFailedLine(wv2::renderProcessUnresponsive, !isMain(w)));
        askAfterUnresponsivePeriod(w.hwnd, w.unresponsive.episode());
    }
    // Answered as soon as the page's main thread is free again; each report
    // asks anew, in case a document that was asked went away meanwhile.
    w.send(pingMessage);
}

void app::askAfterUnresponsivePeriod(HWND window, unsigned episode) {
    background([this, window, episode] {
        std::this_thread::sleep_for(unresponsiveQuestionAfter);
        post([this, window, episode] { askAboutUnresponsivePage(window, episode); });
    });
}

void app::pageAnswered(HWND window) {
    auto w = windowOf(window);
    if (!w || !w->unresponsive.ongoing()) return;
    auto lasted = std::chrono::steady_clock::now() - w->unresponsive.since();
    endUnresponsive(*w);
    logger.printf("WebView2 page%s responds again after %s", isMain(*w) ? "" : " of a window", durationText(lasted));
}

void app::endUnresponsive(webWindow& w) {
    if (!w.unresponsive.ended()) return;
    // The question goes away by itself. Its answer, whatever it is, finds the
    // episode over and changes nothing.
    if (HWND question = std::exchange(w.unresponsiveQuestion, nullptr))
        SendMessageW(question, TDM_CLICK_BUTTON, buttonWait, 0);
}

void app::askAboutUnresponsivePage(HWND window, unsigned episode) {
    auto w = windowOf(window);
    auto current = [&] {
        return w && !w->closed && w->unresponsive.ongoing() && w->unresponsive.episode() == episode;
    };
    // A main window closed for good shows nothing to ask about.
    if (!current() || closing.begun || (isMain(*w) && closing.mainHidden)) return;
    const char* which = isMain(*w) ? "" : " of a window";
    logger.printf("WebView2 page%s not responding for %s; the user is asked", which,
                  durationText(std::chrono::steady_clock::now() - w->unresponsive.since()));
    dialog d = makeDialog(window, TD_WARNING_ICON, "unresponsiveTitle", say(lang, "unresponsiveText"),
                          {link(buttonWait, "unresponsiveWait"), link(buttonReload, "unresponsiveReload")}, buttonWait);
    d.onCreated = [this, window, episode](HWND question) {
        auto asked = windowOf(window);
        if (asked && asked->unresponsive.ongoing() && asked->unresponsive.episode() == episode)
            asked->unresponsiveQuestion = question;
    };
    int chosen = ask(d);
    // The dialog ran a message loop: the window may be gone, the page may have answered.
    w = windowOf(window);
    if (w && w->unresponsive.episode() == episode) w->unresponsiveQuestion = nullptr;
    if (chosen == answerAbandoned || !current()) return;
    if (chosen == buttonReload) {
        w->unresponsive.ended();
        logger.printf("WebView2 page%s not responding: it loads again, as the user chose", which);
        if (!server.origin.empty()) navigate(*w, appAddress()); // before the server, only a splash could hang
        return;
    }
    // "Wait", or the question dismissed: asked again after another while.
    askAfterUnresponsivePeriod(window, episode);
}

} // namespace kalnora
