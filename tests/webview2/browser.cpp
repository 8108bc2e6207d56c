// Chromium behind the runtime: started through a bash lifeline, so that it
// ends with this process however the process ends, and reached over CDP.
#include "page.h"
#include "runtime.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <shlobj.h>

#include <sstream>

namespace kalnora::runtime {
namespace {

// The wrapper that bash runs: it connects back to our listener, starts the
// browser in its own process group, reports the DevTools port (0 when the
// browser ended first) and ends the group, TERM and then KILL, once the
// connection reaches its end, that is once this process is gone. Chromium
// writes DevToolsActivePort only for a port of its own choosing; a port asked
// for is read from its "DevTools listening on" line instead. Once the
// browser is up it removes the profile's singleton links: one points at a
// UNIX socket, and Wine's file queries on it block, so a Windows program
// could not even list (or delete) the user data folder.
constexpr char lifeline[] = R"bash(exec 2>/dev/null 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
log=$2; portFile=$3; shift 3
set -m
: >"$log"
"$@" >"$log" 2>&1 </dev/null &
browser=$!
{ cat <&3 >/dev/null; kill -TERM -- -$browser 2>/dev/null; sleep 5; kill -KILL -- -$browser 2>/dev/null; } &
port() {
  if [ -s "$portFile" ]; then head -n 1 "$portFile"
  else sed -n 's|^DevTools listening on ws://[^/]*:\([0-9][0-9]*\)/.*|\1|p' "$log" | head -n 1; fi
}
while kill -0 $browser 2>/dev/null && [ -z "$(port)" ]; do sleep 0.05; done
found=$(port)
echo "${found:-0}" >&3
rm -f "${portFile%/*}"/Singleton*
wait $browser
)bash";

std::vector<std::string> splitArguments(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string arg; in >> arg;) out.push_back(arg);
    return out;
}

struct socketCloser {
    SOCKET s = INVALID_SOCKET;
    ~socketCloser() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

bool readable(SOCKET s, int seconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{seconds, 0};
    return select(0, &set, nullptr, nullptr, &limit) == 1;
}

// Starts Chromium and gives the DevTools port; `lifelineSocket` stays open for
// the life of the process.
result<int> startBrowser(const std::vector<std::string>& browserArgs, const std::string& log,
                         const std::string& portFile, SOCKET& lifelineSocket) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    socketCloser listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener.s == INVALID_SOCKET || bind(listener.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.s, 1) != 0 || getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {0, error("the lifeline cannot listen", WSAGetLastError())};

    std::vector<std::string> args = {"-c", lifeline, "lifeline", std::to_string(ntohs(address.sin_port)), log, portFile};
    args.insert(args.end(), browserArgs.begin(), browserArgs.end());
    std::wstring line = utf16(commandLine("Z:\\bin\\bash", args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return {0, error("bash cannot be started: " + systemMessage(GetLastError()))};
    uniqueHandle process(pi.hProcess), thread(pi.hThread);

    if (!readable(listener.s, 60)) return {0, error("the browser's lifeline never called back")};
    SOCKET connection = accept(listener.s, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return {0, error("the lifeline cannot be accepted")};
    socketCloser kept{connection};
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        if (!readable(connection, 60)) return {0, error("the browser reported no DevTools port")};
        char buffer[64];
        int n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return {0, error("the browser's lifeline ended")};
        answer.append(buffer, n);
    }
    int port = std::atoi(answer.c_str());
    if (port <= 0) return {0, error("the browser ended at its start; see " + log)};
    lifelineSocket = std::exchange(kept.s, INVALID_SOCKET);
    return {port, {}};
}

// Browser-level events: auto-attached targets and the routing of page events.
void onBrowserEvent(browserHost* host, const cdp::event& e) {
    if (e.method == "Target.attachedToTarget") {
        const json& info = e.params["targetInfo"];
        std::string session = e.params.value("sessionId", "");
        std::string target = info.value("targetId", "");
        bool waiting = e.params.value("waitingForDebugger", false);
        if (info.value("type", "") == "page" && !info.value("openerId", "").empty()) {
            // A new window of a page: its requests fail and the window
            // closes (see onPopupEvent). A first request sent before this
            // attach arrives is not held back.
            {
                std::lock_guard lock(host->mu);
                host->popups[session] = target;
            }
            json pattern = {{"urlPattern", "*"}, {"requestStage", "Request"}};
            host->cdp->send("Fetch.enable", {{"patterns", json::array({pattern})}}, session,
                            [host, session, target](const cdp::reply&) {
                                host->cdp->send("Runtime.runIfWaitingForDebugger", json::object(), session);
                                // A window without a request (about:blank) closes as well.
                                host->cdp->send("Target.closeTarget", {{"targetId", target}});
                            });
            return;
        }
        if (info.value("type", "") == "page" && waiting) {
            std::lock_guard lock(host->mu);
            host->waiting[target] = session;
            host->attached.notify_all();
            return;
        }
        if (waiting) host->cdp->send("Runtime.runIfWaitingForDebugger", json::object(), session);
        return;
    }
    if (e.method == "Fetch.requestPaused") {
        bool popup;
        {
            std::lock_guard lock(host->mu);
            popup = host->popups.contains(e.session);
        }
        if (popup) {
            host->cdp->send("Fetch.failRequest", {{"requestId", e.params["requestId"]}, {"errorReason", "Aborted"}},
                            e.session);
            return;
        }
    }
    if (e.method == "Target.detachedFromTarget") {
        std::lock_guard lock(host->mu);
        host->popups.erase(e.params.value("sessionId", ""));
    }
    if (e.method == "Client.gone") {
        std::vector<std::shared_ptr<page>> all;
        {
            std::lock_guard lock(host->mu);
            for (auto& [session, p] : host->pages) {
                if (auto alive = p.lock()) all.push_back(alive);
            }
        }
        for (auto& p : all) p->deliver(e);
        return;
    }
    if (e.session.empty()) return;
    std::shared_ptr<page> target;
    {
        std::lock_guard lock(host->mu);
        auto it = host->pages.find(e.session);
        if (it != host->pages.end()) target = it->second.lock();
    }
    if (target) target->deliver(e);
}

std::mutex browsersMu;
// Kept for the life of the process (never freed: threads may use them to the end).
std::map<std::wstring, browserHost*>* browsers = new std::map<std::wstring, browserHost*>();

} // namespace

std::string browserHost::waitForSession(const std::string& targetId, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    attached.wait_for(lock, limit, [&] { return waiting.contains(targetId); });
    auto it = waiting.find(targetId);
    if (it == waiting.end()) return "";
    std::string session = it->second;
    waiting.erase(it);
    return session;
}

void browserHost::route(const std::string& session, std::weak_ptr<page> p) {
    std::lock_guard lock(mu);
    pages[session] = std::move(p);
}

void browserHost::unroute(const std::string& session) {
    std::lock_guard lock(mu);
    pages.erase(session);
}

result<browserHost*> browserFor(const std::wstring& userDataFolder, const std::string& additionalArguments) {
    // One start at a time: a second environment on the same folder waits for
    // the first one's browser and shares it.
    std::lock_guard lock(browsersMu);
    std::wstring key = userDataFolder;
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    auto it = browsers->find(key);
    if (it != browsers->end() && !it->second->cdp->gone()) return {it->second, {}};

    std::wstring profile = userDataFolder + L"\\EBWebView";
    SHCreateDirectoryExW(nullptr, profile.c_str(), nullptr);
    std::wstring portFile = profile + L"\\DevToolsActivePort";
    DeleteFileW(portFile.c_str());
    std::string profileUnix = unixPath(profile);
    if (profileUnix.empty()) return {nullptr, error("no Unix path for " + utf8(profile))};

    // No tab of its own (--no-startup-window): the real runtime's browser shows
    // nothing until a host asks for a controller, and a tab would start a
    // renderer that no web view uses, a second of processor time here. Nor
    // any browser interface: every page here is a browser window of its own
    // (surface.h), whose address bar would make its popup's pages in a
    // renderer of their own soon after, about half a second of processor time
    // while the host's first page loads; the real runtime has no address bar.
    constexpr std::string_view disableFeatures = "--disable-features=";
    std::string disabled = "WebUIOmniboxPopup,WebUIOmniboxAimPopup";
    bool portAsked = false;
    std::vector<std::string> extras;
    for (const std::string& extra : splitArguments(additionalArguments)) {
        // A port asked for replaces the runtime's own choice: Chromium would not take a second one.
        portAsked = portAsked || extra.starts_with("--remote-debugging-port=");
        // The features a host disables are joined to the runtime's own, every
        // list of them, where Chromium would take only the last one
        // (AdditionalBrowserArguments: "the features are the union of the
        // specified features and built-in features",
        // https://learn.microsoft.com/dotnet/api/microsoft.web.webview2.core.corewebview2environmentoptions.additionalbrowserarguments).
        if (extra.starts_with(disableFeatures)) disabled.append(",").append(extra, disableFeatures.size());
        else extras.push_back(extra);
    }
    std::vector<std::string> args = {"/usr/bin/chromium", "--headless", "--no-startup-window", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run", "--no-default-browser-check",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-popup-blocking", std::string(disableFeatures) + disabled};
    if (!portAsked) args.push_back("--remote-debugging-port=0");
    args.push_back("--user-data-dir=" + profileUnix);
    args.insert(args.end(), extras.begin(), extras.end());

    SOCKET lifelineSocket = INVALID_SOCKET;
    auto [port, err] = startBrowser(args, profileUnix + "/chromium.log", profileUnix + "/DevToolsActivePort", lifelineSocket);
    if (err) return {nullptr, err};
    auto [cdp, connectErr] = cdp::client::connect(port);
    if (connectErr) {
        closesocket(lifelineSocket);
        return {nullptr, connectErr};
    }
    auto* host = new browserHost();
    host->cdp = cdp;
    host->port = port;
    host->userDataFolder = utf8(userDataFolder);
    host->args.assign(args.begin() + 1, args.end());
    cdp->listen([host](const cdp::event& e) { onBrowserEvent(host, e); });
    cdp::reply attach = cdp->call("Target.setAutoAttach",
                                  {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    if (attach.err) return {nullptr, attach.err};
    // Downloads go into the user data folder, never into the Linux user's own folder.
    cdp->send("Browser.setDownloadBehavior",
              {{"behavior", "allow"}, {"downloadPath", profileUnix + "/Downloads"}, {"eventsEnabled", true}});
    (*browsers)[key] = host; // the lifeline socket stays open until the process ends
    journal({{"browser", {{"port", port}, {"args", host->args}, {"userDataFolder", host->userDataFolder}}}});
    return {host, {}};
}

} // namespace kalnora::runtime
