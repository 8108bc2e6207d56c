/*
 * Finds the browser's WebSocket address with a plain HTTP GET, upgrades a second GET to that
 * socket, and then matches JSON answers to commands by their id. A sender stores its callback in
 * pending_ before the text goes out, and whoever takes the entry out again runs it: the reader on
 * an answer, the sender when sending fails, or end() when the connection is over. mu_ guards the
 * two maps and their counters, while sendMu_ only keeps sends apart. Callbacks and listeners run
 * with neither lock held, so they may send commands themselves.
 */
#include "cdp_client.h"

#include "win32.h"

#include <winhttp.h>

#include <future>
#include <vector>

namespace kalnora::cdp {
namespace {

// Closes the handle on every early return; a handle that must outlive the scope is taken out with
// std::exchange, which leaves null here.
struct internetHandle {
    HINTERNET h = nullptr;
    ~internetHandle() {
        if (h) WinHttpCloseHandle(h);
    }
};

error httpError(const char* what) {
    // Read before the strings are built, since an allocation may change the thread's last error.
    DWORD code = GetLastError();
    return error(std::string(what) + " failed: winhttp error " + std::to_string(code), code);
}

// Opens a GET request on the port; the caller sends it.
error openRequest(int port, const std::string& path, internetHandle& session, internetHandle& connection,
                  internetHandle& request) {
    session.h = WinHttpOpen(L"kalnora-test-cdp", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) return httpError("WinHttpOpen");
    connection.h = WinHttpConnect(session.h, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
    if (!connection.h) return httpError("WinHttpConnect");
    request.h = WinHttpOpenRequest(connection.h, L"GET", utf16(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!request.h) return httpError("WinHttpOpenRequest");
    return {};
}

} // namespace

result<std::string> httpGet(int port, const std::string& path) {
    internetHandle session, connection, request;
    if (error e = openRequest(port, path, session, connection, request)) return {{}, e};
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return {{}, httpError("WinHttpSendRequest")};
    if (!WinHttpReceiveResponse(request.h, nullptr)) return {{}, httpError("WinHttpReceiveResponse")};
    std::string body;
    for (;;) {
        char buffer[8192];
        DWORD read = 0;
        if (!WinHttpReadData(request.h, buffer, sizeof buffer, &read)) return {{}, httpError("WinHttpReadData")};
        // A successful read of zero bytes is how WinHTTP marks the end of the body.
        if (read == 0) break;
        body.append(buffer, read);
    }
    return {body, {}};
}

result<std::shared_ptr<client>> client::connect(int port) {
    auto [version, err] = httpGet(port, "/json/version");
    if (err) return {{}, err};
    // With exceptions off, text that is not JSON gives a discarded value; that is no object, so it
    // ends in the same error as a missing address.
    json info = json::parse(version, nullptr, false);
    std::string address = info.is_object() ? info.value("webSocketDebuggerUrl", "") : "";
    auto pathStart = address.find('/', address.find("//") + 2);
    if (address.find("//") == std::string::npos || pathStart == std::string::npos)
        return {{}, error("no browser target on DevTools port " + std::to_string(port))};

    internetHandle session, connection, request;
    if (error e = openRequest(port, address.substr(pathStart), session, connection, request)) return {{}, e};
    // Has to be set before the request is sent, because it makes WinHTTP ask for the upgrade in
    // this GET.
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
        return {{}, httpError("WinHttpSetOption")};
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return {{}, httpError("WinHttpSendRequest")};
    if (!WinHttpReceiveResponse(request.h, nullptr)) return {{}, httpError("WinHttpReceiveResponse")};
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request.h, 0);
    if (!socket) return {{}, httpError("WinHttpWebSocketCompleteUpgrade")};

    std::shared_ptr<client> c(new client());
    // The client owns these two from here on, and the null left behind keeps the local handles
    // from closing them on return. The request handle is closed, as the upgraded socket has its
    // own.
    c->session_ = std::exchange(session.h, nullptr);
    c->connection_ = std::exchange(connection.h, nullptr);
    c->socket_ = socket;
    c->reader_ = std::thread([self = c] { self->readLoop(); });
    return {c, {}};
}

void client::close() {
    if (!gone_) WinHttpWebSocketShutdown(socket_, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
}

client::~client() {
    // The reader holds the client: this runs on the reader once the connection has ended.
    if (socket_) WinHttpCloseHandle(socket_);
    if (reader_.joinable()) {
        // A thread cannot join itself, and destroying a joinable std::thread ends the process, so
        // the reader detaches itself here.
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();
        } else {
            reader_.join();
        }
    }
    if (connection_) WinHttpCloseHandle(connection_);
    if (session_) WinHttpCloseHandle(session_);
}

void client::readLoop() {
    std::string message;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD read = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        DWORD status = WinHttpWebSocketReceive(socket_, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &type);
        if (status != ERROR_SUCCESS || type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) break;
        message.append(buffer.data(), read);
        // A message larger than the 65536-byte buffer, or one sent in pieces, arrives as
        // fragments: 150000 bytes take at least three receives. Only the last piece has a
        // non-fragment type, so the text is parsed once it is whole.
        if (type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE)
            continue;
        json parsed = json::parse(message, nullptr, false);
        message.clear();
        if (parsed.is_object()) dispatch(parsed);
    }
    end();
}

void client::dispatch(const json& message) {
    if (message.contains("id")) {
        callback done;
        {
            std::lock_guard lock(mu_);
            auto it = pending_.find(message["id"].get<long long>());
            if (it == pending_.end()) return;
            // Moved out under the lock but run after it: a callback that sends would otherwise
            // lock mu_ a second time on this thread.
            done = std::move(it->second);
            pending_.erase(it);
        }
        reply r;
        if (message.contains("error")) {
            r.err = error(message["error"].value("message", std::string("protocol error")));
        } else {
            r.result = message.value("result", json::object());
        }
        if (done) done(r);
        return;
    }
    event e{message.value("method", ""), message.value("params", json::object()), message.value("sessionId", "")};
    std::map<int, listener> listeners;
    {
        std::lock_guard lock(mu_);
        // A copy, so that a listener may call listen or unlisten without disturbing the loop
        // below.
        listeners = listeners_;
    }
    for (auto& [id, l] : listeners) l(e);
}

void client::end() {
    // Set before the lock is taken. A send that still saw false has put its entry in pending_
    // before the swap and is failed here; a later one sees true and fails by itself. No callback
    // is left waiting.
    gone_ = true;
    std::map<long long, callback> pending;
    std::map<int, listener> listeners;
    {
        std::lock_guard lock(mu_);
        pending.swap(pending_);
        listeners = listeners_;
    }
    for (auto& [id, done] : pending) {
        if (done) done(reply{{}, error("the browser is gone")});
    }
    for (auto& [id, l] : listeners) l(event{"Client.gone", json::object(), ""});
}

void client::send(const std::string& method, json params, const std::string& session, callback done) {
    json message = {{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    long long id;
    {
        std::lock_guard lock(mu_);
        if (gone_) {
            // Real ids start at 1, so 0 can stand for a command that was never registered.
            id = 0;
        } else {
            id = nextId_++;
            // Registered before sending, because the answer may reach the reader before the send
            // call returns.
            pending_[id] = std::move(done);
        }
    }
    if (id == 0) {
        if (done) done(reply{{}, error("the browser is gone")});
        return;
    }
    message["id"] = id;
    std::string text = message.dump();
    DWORD status;
    {
        std::lock_guard lock(sendMu_);
        status = WinHttpWebSocketSend(socket_, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, text.data(),
                                      static_cast<DWORD>(text.size()));
    }
    if (status != ERROR_SUCCESS) {
        callback failed;
        {
            std::lock_guard lock(mu_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return; // the reader already failed it
            failed = std::move(it->second);
            pending_.erase(it);
        }
        if (failed) failed(reply{{}, error("sending to the browser failed", status)});
    }
}

// Must not run on the reader thread, in a callback or listener: the answer is delivered there, so
// the wait could only run out.
reply client::call(const std::string& method, json params, const std::string& session,
                   std::chrono::milliseconds limit) {
    // Shared with the callback, which stays in pending_ after a timeout; a late answer then still
    // finds a live promise to set.
    auto answer = std::make_shared<std::promise<reply>>();
    auto future = answer->get_future();
    send(method, std::move(params), session, [answer](const reply& r) { answer->set_value(r); });
    if (future.wait_for(limit) != std::future_status::ready) return {{}, error(method + ": no answer in time")};
    return future.get();
}

int client::listen(listener l) {
    std::lock_guard lock(mu_);
    int id = nextListener_++;
    listeners_[id] = std::move(l);
    return id;
}

void client::unlisten(int id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
}

} // namespace kalnora::cdp
