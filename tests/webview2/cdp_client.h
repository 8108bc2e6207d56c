// A client of a browser's DevTools protocol over WinHTTP's WebSocket: one
// connection to the browser, commands with an optional flat session, events
// dispatched on the reader thread. Any receive error means the browser is gone.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalnora::cdp {

using json = nlohmann::json;

// A command's answer: its result, or the protocol's (or the connection's) error.
struct reply {
    json result;
    error err;
};

// An event: its method, parameters and the session it came from (empty for the browser).
struct event {
    std::string method;
    json params;
    std::string session;
};

class client : public std::enable_shared_from_this<client> {
public:
    using callback = std::function<void(const reply&)>;
    using listener = std::function<void(const event&)>;

    // Connects to the browser's own target of the DevTools port on 127.0.0.1.
    static result<std::shared_ptr<client>> connect(int port);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Sends a command and waits for its answer, at most `limit`.
    reply call(const std::string& method, json params = json::object(), const std::string& session = {},
               std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Sends a command; `done` (optional) runs on the reader thread with the answer.
    void send(const std::string& method, json params = json::object(), const std::string& session = {},
              callback done = {});

    // Every event goes to every listener, on the reader thread, in order. The
    // listener is called with method "Client.gone" once the connection ends.
    int listen(listener l);
    // Removes a listener. A call already under way on the reader may still finish.
    void unlisten(int id);

    // Asks the browser to close the connection; the client ends once it has
    // (the reader holds the client until then).
    void close();

    bool gone() const { return gone_; }

private:
    client() = default;
    void readLoop();
    void dispatch(const json& message);
    void end();

    void* session_ = nullptr; // WinHTTP handles
    void* connection_ = nullptr;
    void* socket_ = nullptr;
    std::mutex sendMu_;
    std::mutex mu_; // pending commands and listeners
    std::map<long long, callback> pending_;
    std::map<int, listener> listeners_;
    long long nextId_ = 1;
    int nextListener_ = 1;
    std::atomic<bool> gone_{false};
    std::thread reader_;
};

// GET of a path on the DevTools port: the body, or an error.
result<std::string> httpGet(int port, const std::string& path);

} // namespace kalnora::cdp
