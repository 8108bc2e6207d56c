// The start sequence: from a data folder to a ready server and its page,
// and again after a retry, a crash, a move of the data or a recovery.
#include "app.h"

#include "cleanup.h"
#include "contract.h"
#include "timeline.h"

namespace kalnora {

using namespace std::chrono_literals;

namespace {

// The details of a start that was called off; no one sees them, the run is ending.
constexpr const char* calledOff = "the start was called off";

} // namespace

void app::boot(bool moved, bool yields) {
    assertUiThread();
    if (closing.begun) return; // nothing starts a server once the shutdown has begun
    std::string dir = dataDir;
    if (location.flag("ready") && !hasDatabase(dir) && opts.dataDir.empty()) {
        postStartReport([this, dir] { dataMissing(dir); });
        return;
    }
    long long port = state.number("port");
    auto start = std::make_shared<serverStart>(yields);
    server.starting = start;
    background([this, dir, port, moved, start, o = opts, logs = logDir, log = logger] {
        launched result = launch(o, logs, log, dir, port, [this] { postStartReport([this] { showUpdating(); }); },
                                 *start);
        postStartReport([this, dir, moved, start, result] {
            if (server.starting == start) server.starting.reset(); // from here on its server, if any, is this run's
            // A start that ended after the shutdown began was called off: its server is stopped.
            // So is one called off because its web view could not be made: it reports nothing.
            if (closing.begun || start->calledOff()) return;
            if (result.server) serverReady(result.server, moved);
            else if (moved) moveFailed(dir, result.code, result.details);
            else startFailed(dir, result.code, result.details);
        });
    });
}

void app::postStartReport(task t) {
    post([this, t = std::move(t)] {
        if (server.heldStartReports) server.heldStartReports->push_back(t);
        else t();
    });
}

void app::releaseStartReports() {
    std::vector<task> held = std::move(*server.heldStartReports);
    server.heldStartReports.reset();
    if (closing.begun) return; // the shutdown has called the start off
    for (task& t : held) t();
}

bool serverStart::creating() {
    std::lock_guard lock(mu_);
    if (calledOff_) return false;
    creating_ = true;
    return true;
}

bool serverStart::hold(const std::shared_ptr<serverProcess>& started) {
    bool held = false;
    bool caughtUp = false;
    {
        std::lock_guard lock(mu_);
        if (!calledOff_) {
            server_ = started;
            held = true;
            caughtUp = !yields_;
            creating_ = false;
        }
    }
    if (held) {
        created_.notify_all();
        if (caughtUp && started) started->catchUp(); // the start caught up while this server was being started
        return started != nullptr;
    }
    // Called off meanwhile: callOff waits until this server has ended.
    if (started) started->stop(serverStopLimit);
    {
        std::lock_guard lock(mu_);
        creating_ = false;
    }
    created_.notify_all();
    return false;
}

bool serverStart::yields() const {
    std::lock_guard lock(mu_);
    return yields_;
}

void serverStart::catchUp() {
    std::shared_ptr<serverProcess> held;
    {
        std::lock_guard lock(mu_);
        yields_ = false;
        held = server_;
    }
    if (held) held->catchUp();
}

bool serverStart::calledOff() const {
    std::lock_guard lock(mu_);
    return calledOff_;
}

void serverStart::callOff() {
    std::shared_ptr<serverProcess> held;
    {
        std::unique_lock lock(mu_);
        calledOff_ = true;
        // A server being created is stopped by the start task once it is
        // there (the creation itself cannot be interrupted). The limit only
        // catches a start task that no longer runs.
        created_.wait_for(lock, 2 * serverStopLimit, [this] { return !creating_; });
        held = server_;
    }
    if (held) held->stop(serverStopLimit);
}

app::launched app::launch(const options& opts, const std::string& logDir, const kalnora::logger& logger,
                          const std::string& dataDir, long long port, const std::function<void()>& onUpdating,
                          serverStart& start) {
    std::shared_ptr<writer> serverLog = rotatingLog(joinPath(logDir, "server.log"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 || port < 1 || port > 65535) {
            auto [free, err] = freePort();
            if (err) return {nullptr, "unknown", err.message()};
            port = free;
        }
        markStep("port chosen");
        serverOptions so{opts.node, opts.main, dataDir, joinPath(opts.home, locationFileName),
                         static_cast<int>(port), serverLog, onUpdating, start.yields()};
        if (!start.creating()) return {nullptr, "unknown", calledOff};
        auto [server, err] = launchServer(so);
        markStep("server process created");
        bool held = start.hold(server);
        if (err) return {nullptr, "unknown", err.message()};
        if (!held) return {nullptr, "unknown", calledOff};
        if (server->waitReady(90s, 30min)) {
            markStep("server ready");
            return {server, "", ""};
        }
        if (start.calledOff()) return {nullptr, "unknown", calledOff};
        if (WaitForSingleObject(server->exitedEvent(), 0) != WAIT_OBJECT_0) {
            server->stop(5s);
            return {nullptr, "unknown", "the server did not answer in time"};
        }
        auto ended = server->result();
        logger.printf("server did not start: code %d, reason %q", ended.exitCode, ended.errorCode);
        if (ended.errorCode == contract::portInUse) continue;
        return {nullptr, ended.errorCode.empty() ? "unknown" : ended.errorCode, joinLines(ended.tail)};
    }
    return {nullptr, "unknown", "no free port"};
}

void app::showUpdating() {
    logger.line("the server moves the data to this version");
    if (mainWindow.embedded && !browserMode && mainWindow.page.empty()) showSplash("updatingData");
}

void app::serverReady(std::shared_ptr<serverProcess> ready, bool moved) {
    assertUiThread();
    server.process = ready;
    long long port = ready->listening();
    std::string newOrigin = sprintf(contract::originFormat, port);
    bool samePlace = newOrigin == server.origin && !mainWindow.page.empty();
    server.origin = newOrigin;
    logger.printf("server ready on port %d after %s", port, durationText(std::chrono::steady_clock::now() - started));
    if (port != state.number("port")) {
        state.values["port"] = port;
        if (error err = state.save()) logger.printf("window file: %v", err);
    }
    markReady();
    if (smoke) smoke->ServerReady = true;
    ready->whenEnded([this, ended = std::weak_ptr(ready)] {
        if (auto server = ended.lock()) post([this, server] { serverEnded(server); });
    });

    if (browserMode) {
        browserReady();
        return;
    }
    if (moved && samePlace) return;
    std::string address = server.origin + (moved ? contract::dataSettingsPage : contract::appPage);
    // A web view whose browser exited before the server was ready is made again now.
    if (mainWebViewLost()) remakeWeb(mainWindow, address);
    else navigate(mainWindow, address);
}

void app::markReady() {
    if (!opts.dataDir.empty()) return;
    // A file that could not be read (held by another program a moment, a
    // read error) may still name the folder that holds the budget: written
    // over, that would be lost. It is left for the next start to read.
    if (locationUnread) {
        logger.line("location file left as it was: it could not be read at the start");
        return;
    }
    bool changed = false;
    if (!location.flag("ready") || location.text("dataDir").empty()) {
        location.values["dataDir"] = dataDir;
        location.values["ready"] = true;
        changed = true;
    }
    if (std::string previous = location.text("previous"); !previous.empty()) {
        int removed = cleanupPrevious(previous, dataDir);
        logger.printf("previous data folder emptied: %d files", removed);
        location.values.erase("previous");
        changed = true;
    }
    if (changed) {
        if (error err = location.save()) logger.printf("location file: %v", err);
    }
}

void app::serverEnded(const std::shared_ptr<serverProcess>& ended) {
    assertUiThread();
    if (ended != server.process || closing.begun || ended->isStopping()) return;
    auto outcome = ended->result();
    logger.printf("server ended on its own: code %d %s", outcome.exitCode, outcome.errorCode);
    if (outcome.exitCode == static_cast<long long>(contract::dataMovedExitCode)) {
        std::string from = dataDir;
        auto [reloaded, err] = loadLocation(opts.home);
        if (!err) location = std::move(reloaded);
        dataDir = location.dataDir(opts.home);
        logger.printf("data moved from %s to %s", from, dataDir);
        boot(true);
        return;
    }
    if (smoke) {
        smokeFail(sprintf("the server ended unexpectedly (code %d)", outcome.exitCode));
        return;
    }
    showCrash(outcome.tail);
}

void app::moveFailed(const std::string& dir, const std::string& code, const std::string& details) {
    std::string previous = location.text("previous");
    logger.printf("start from the new folder failed (%s); back to %s", code, previous);
    if (previous.empty()) {
        startFailed(dir, code, details);
        return;
    }
    location.values["dataDir"] = previous;
    location.values.erase("previous");
    if (error err = location.save()) logger.printf("location file: %v", err);
    dataDir = previous;
    if (!smoke) showMovedBack(dir, details);
    boot(true);
}

} // namespace kalnora
