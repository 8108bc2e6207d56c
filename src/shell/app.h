// The application object: everything a normal run knows, owned by the UI
// thread. Background tasks never touch it; they hand work back with post.
#pragma once

#include "app_logic.h"
#include "bridge.h"
#include "dialogs.h"
#include "embedding.h"
#include "logs.h"
#include "main.h"
#include "paths.h"
#include "placement.h"
#include "recover.h"
#include "server.h"
#include "text.h"
#include "webview.h"
#include "win32.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalnora {

// The nearest existing folder at or above the path.
std::string nearestFolder(std::string_view path);

// Where the missing web view dialog sends the user for the runtime.
inline constexpr const char* webviewDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

using task = std::function<void()>;
// Where a host service sends its reply text: the web view of the window that asked.
using replyFunction = std::function<void(const std::string&)>;

// How long a window waits for its page's answer to a close check.
inline constexpr std::chrono::seconds closeCheckLimit{2};
// How long a server is given to stop by itself before it is terminated.
inline constexpr std::chrono::seconds serverStopLimit{15};

// The server of a start in progress. The start task holds it until the UI
// thread takes it over; meanwhile the UI thread can call the start off, which
// stops that server (or the next one the task starts) the way the shutdown does.
class serverStart {
public:
    // A start that yields begins its servers below normal priority, until
    // catchUp() or their ready line (serverOptions::yields).
    explicit serverStart(bool yields = false) : yields_(yields) {}
    bool yields() const;
    // From now on the start's server, held or still to come, runs at normal priority.
    void catchUp();
    // From the start task, before it creates a server: false when the start
    // was called off, and no server is to be made. Each true is followed by hold.
    bool creating();
    // From the start task: the server it has just started (none when it
    // could not be started). False when the start was called off; the server
    // has then been stopped.
    bool hold(const std::shared_ptr<serverProcess>& started);
    bool calledOff() const;
    // Calls the start off and stops the server it holds: the end of its
    // input, the time limit, then termination. Waits for its end, also of a
    // server that was being created meanwhile, so that none outlives the run.
    void callOff();

private:
    mutable std::mutex mu_; // guards the fields, for single reads and writes and the wait below
    std::condition_variable created_; // the server being created is held or stopped
    std::shared_ptr<serverProcess> server_;
    bool creating_ = false;
    bool calledOff_ = false;
    bool yields_ = false;
};

// A window with a web view: the main window and every page window (another
// window of the main window's class with its own web view, bridge and close
// check). A page window is held by `extras` while its window exists (and by
// whoever sets it up or makes its web view again meanwhile); handlers of the
// runtime name a window by its handle, never by address.
struct webWindow {
    HWND hwnd = nullptr;
    embedding web;
    comPtr<wv2::ICoreWebView2> webview; // once configured
    std::string page;                   // the application page shown, empty for none
    // Its web view is embedded and live; also clear while a new web view is being made for a lost one.
    bool embedded = false;
    bool active = false;
    bool closeAsked = false;
    unsigned closeChecks = 0; // numbers each close check, so a late timer cannot end a newer one
    // A page window's closing has begun or the window is gone; the main window closes with the run.
    bool closed = false;
    // Its page does not respond (the runtime reports it), and the question about it while it is shown.
    unresponsivePage unresponsive;
    HWND unresponsiveQuestion = nullptr;

    // Posts a reply or request to its page; nothing without a web view.
    void send(const std::string& text) const;
};

// The budget server of this run and its start.
struct serverState {
    std::shared_ptr<serverProcess> process; // the ready server; none until one is ready
    std::shared_ptr<serverStart> starting;  // the start in progress, until its result is handled
    // While the main web view is being created: what the start reported meanwhile, in order.
    std::optional<std::vector<task>> heldStartReports;
    std::string origin; // the ready server's base address; empty until the first one
};

// The end of the run.
struct closingState {
    bool begun = false;      // the shutdown has begun
    bool mainHidden = false; // the main window was closed while page windows stay; hidden for the rest of the run
    int exitCode = 0;
};

// What `ask` gives when the shutdown began while its dialog was open.
inline constexpr int answerAbandoned = 0;

class app {
public:
    app(options opts, kalnora::lang language, std::string key, kalnora::logger logger, std::string logDir);

    // ---- Run and queue ----
    int run();
    void loop();
    void post(task t); // from any thread: the one way in to the UI thread
    // Ends the process when called on any thread but the UI thread, the one
    // that made this object and runs it: windows, dialogs and the fields of
    // app belong to it alone.
    void assertUiThread() const;
    // Runs the tasks waiting now, one at a time from the front of the queue.
    void runQueue();
    void startBrowserMode();

    // ---- Main window ----
    bool createWindow(bool hidden);
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // What the main window and the page windows answer alike (`hwnd` is the
    // window's handle, which the main window's record has once it is made).
    std::optional<LRESULT> sharedProc(webWindow& window, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    std::optional<rect> primaryWorkArea() const;
    std::optional<WINDOWPLACEMENT> savedPlacement() const;
    void savePlacement();
    HWND front() const;
    HWND owner() const;

    // ---- Web views ----
    // Gives the main window's embedding its handlers and asks for its
    // environment, before the window is made: the browser starts meanwhile.
    void askMainWebView();
    // Makes the main window's web view (askMainWebView first); false when it could not be made.
    bool embed();
    // Makes the window's web view from its embedding, configured and fitted;
    // false when that failed or a page window was closed meanwhile.
    bool makeWeb(webWindow& w);
    // The window's web view was lost with its browser: a new one, made as at
    // the start, shows `address`. The run ends with 1 when it cannot be made.
    void remakeWeb(webWindow& w, const std::string& address);
    // The main web view was lost with its browser and waits for a new one (not while the window stays hidden).
    bool mainWebViewLost() const {
        return mainWindow.embedded && !mainWindow.web && !closing.mainHidden;
    }
    comPtr<wv2::ICoreWebView2> configure(webWindow& w);
    // A WebView2 process of a window's web view failed (`view` is the embedding's number of that web view).
    void processFailed(HWND window, int kind, unsigned view);
    // The browser of a window's web view has exited: the exit is counted and the dead web view closed.
    void browserExited(HWND window);
    // The browser that the window's web view was made in, or was being made
    // in, has exited since (and its exit was counted).
    bool browserEndedUnder(const webWindow& w) const { return w.web.browser != browsers; }
    // The runtime reports that the window's page does not respond: the first
    // report of an episode is logged, the page is asked to answer, and the
    // user is asked after a while whether to wait or to load the page again.
    void pageUnresponsive(webWindow& w);
    // The window's page answered again: its episode ends, and a question about it goes away.
    void pageAnswered(HWND window);
    // The episode of the window's page ends without an answer (a new document, a lost renderer).
    void endUnresponsive(webWindow& w);
    // The question about an unresponsive page, once `episode` has lasted a while.
    void askAboutUnresponsivePage(HWND window, unsigned episode);
    void resizeWeb(webWindow& w);
    void focusWeb(webWindow& w);
    void navigate(webWindow& w, const std::string& address);
    void showSplash(std::string_view key);
    void onNavigationCompleted(wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args);
    // The window with a web view that has this handle, the main window or a
    // page window, held; none once it is gone. A handler of the runtime holds
    // its window so for its whole run: what it calls may run messages, and
    // queued work run there may close the window (the main window is part of
    // the application, which is never destroyed).
    std::shared_ptr<webWindow> windowOf(HWND window);

    // ---- Navigation policy ----
    // `asking` is the window whose web view asks, held (windowOf); none once it is gone.
    HRESULT onNavigationStarting(const std::shared_ptr<webWindow>& asking,
                                 wv2::ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT onNewWindow(HWND from, wv2::ICoreWebView2NewWindowRequestedEventArgs* args);

    // ---- Page windows ----
    void openWindow(const std::string& address, HWND from);
    // Gives a new page window's embedding its handlers (openWindow does this first).
    void preparePageWeb(webWindow& w);
    // Makes the page window's web view and shows `address` in it. A making that
    // fails because its browser has exited meanwhile is made again, in the
    // browser that replaced it; any other failure closes the window.
    void makePageWeb(const std::shared_ptr<webWindow>& w, const std::string& address);
    // WebView2 reported an error for a page window's web view: the run ends,
    // unless the window's close or the shutdown has begun since, or the
    // browser the web view was made in (`browser`) has exited since.
    void pageWebViewFailed(HWND window, const error& err, unsigned browser);
    windowRect nextPlace(HWND from) const;
    // The page window with this handle, held; none for any other window.
    std::shared_ptr<webWindow> extra(HWND window) const;
    void onWindowMessage(HWND window, const std::string& text, wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    void requestWindowClose(webWindow& w);
    void windowCloseAnswered(HWND window, bool dirty);
    void closeWindow(webWindow& w);
    void windowDestroyed(webWindow& w);
    LRESULT extraProc(webWindow& w, UINT message, WPARAM wParam, LPARAM lParam);

    // ---- Page bridge ----
    void onMessage(const std::string& text, wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    // A page's call of a host service, answered through `reply`; dialogs are owned by `ownerWindow`.
    void serveCall(const bridgeMessage& call, HWND ownerWindow, const replyFunction& reply);

    // ---- Start sequence ----
    // Starts the server of `dataDir` in the background; with `yields`, below
    // normal priority until the main web view stands (see serverOptions::yields).
    void boot(bool moved, bool yields = false);
    // Hands what the start reports to the UI thread: it runs at once, or, while
    // the main web view is being created, once that web view and its splash stand.
    void postStartReport(task t);
    void releaseStartReports();
    struct launched {
        std::shared_ptr<serverProcess> server;
        std::string code;
        std::string details;
    };
    // Runs on a background task: starts the server with retries and waits for it.
    static launched launch(const options& opts, const std::string& logDir, const kalnora::logger& logger,
                           const std::string& dataDir, long long port, const std::function<void()>& onUpdating,
                           serverStart& start);
    void showUpdating();
    void serverReady(std::shared_ptr<serverProcess> server, bool moved);
    void markReady();
    void serverEnded(const std::shared_ptr<serverProcess>& server);
    void moveFailed(const std::string& dir, const std::string& code, const std::string& details);

    // Shows a dialog of this run: the chosen button, or answerAbandoned once the
    // shutdown has begun (while it was open, or before), when nothing may act on it.
    int ask(const dialog& d);

    // ---- Start-up failures ----
    void startFailed(const std::string& dir, const std::string& code, const std::string& details);
    void dataMissing(const std::string& dir);
    void showCrash(const std::vector<std::string>& tail);
    void showMovedBack(const std::string& dir, const std::string& details);

    // ---- Damaged data and fresh start ----
    void recoverDamaged(const std::string& dir);
    void recoverChosen(const std::string& dir, const std::optional<recoverable>& copy, const std::string& output,
                       const error& err);
    void recoverFailed(const std::string& dir, const std::string& details);
    void startFresh(const std::string& dir, const std::string& details);
    void expectNewBudget();

    // ---- Browser mode and missing web view ----
    void webviewMissing();
    void browserReady();

    // ---- Closing ----
    void requestClose();
    void closeAnswered(bool dirty);
    void closeMain();
    void beginClose();
    void finish();
    // Stops the ready server and calls off a start in progress, waiting for
    // both servers to end (the shutdown's way, on the UI thread).
    void stopServers();
    // A web view that fails leaves nothing to show: the servers are stopped and the process ends with 1.
    [[noreturn]] void endAfterWebViewFailure();

    // ---- Host services: the update installer and the folder picker ----
    // Each answers the page's call `id` through `reply` with a "host-reply" text.
    void installUpdate(replyFunction reply, long long id, const std::string& path);
    void answerPickFolder(HWND ownerWindow, replyFunction reply, long long id,
                          const std::string& start, const std::string& purpose);

    // ---- Smoke test ----
    void smokeFail(const std::string& failure);
    void probeAnswered(const bridgeMessage& result);
    void writeSmokeReport();
    std::string smokeReportPath() const;

    // ---- State ----
    options opts;
    kalnora::lang lang;
    std::string key;
    kalnora::logger logger;
    std::string logDir;
    bool dark = false;
    std::chrono::steady_clock::time_point started;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    UINT activateMsg = 0;
    UINT quitMsg = 0;
    bool browserMode = false;
    HWND taskDialog = nullptr;
    std::wstring className;
    // The main window with its web view: its handle is set once.
    webWindow mainWindow;
    // The open page windows, oldest first.
    std::vector<std::shared_ptr<webWindow>> extras;
    HWND lastActive = nullptr;
    // The browser that web views made now run in: each one that exits counts one more.
    unsigned browsers = 1;
    browserExits exits;
    kalnora::location location;
    // The location file was there but could not be read at the start (not
    // its content: the file), so what it holds may be sound.
    bool locationUnread = false;
    jsonFile state;
    std::string dataDir;
    serverState server;
    std::mutex mu; // guards queue and wakeWindow, and nothing else
    std::deque<task> queue; // oldest first
    // The window whose messages run the queue: the main window, once it is
    // made (the server's start may post before that).
    HWND wakeWindow = nullptr;
    closingState closing;
    bool updating = false;
    std::optional<smokeRun> smoke;
    DWORD uiThread = GetCurrentThreadId(); // the thread that made the object and runs it

private:
    // A dialog of this run; the instruction is the text of its key.
    dialog makeDialog(HWND ownerWindow, PCWSTR icon, std::string_view instructionKey, std::string content,
                      std::vector<dialogButton> buttons, int defaultButton = 0, std::string details = {}) const;
    // A command link with the text of its key.
    dialogButton link(int id, std::string_view key) const { return {id, say(lang, key)}; }
    std::string appAddress() const;
    bool isMain(const webWindow& w) const { return &w == &mainWindow; }
    // What the log lines about a page window's web view add to the main window's.
    const char* windowTag(const webWindow& w) const { return isMain(w) ? "" : " (window)"; }
    // Runs `t` on the UI thread once a close check's time limit has passed.
    void afterCloseCheckLimit(task t);
    // Asks about the window's unresponsive page once `episode` has lasted another while.
    void askAfterUnresponsivePeriod(HWND window, unsigned episode);
    // The unsaved-changes question, owned by the window being closed: true to close without saving.
    bool discardUnsaved(HWND ownerWindow) const;
    std::string serverLogPath() const;
    // Runs work on a background thread.
    static void background(std::function<void()> work);
};

// The one application object of this process, once its run has begun.
app* currentApp();
// Makes `a` the application that the main window procedure reaches; `run`
// does this first. For programs that drive an application without `run`.
void setCurrentApp(app* a);

} // namespace kalnora
