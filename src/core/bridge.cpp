/*
 * Translates between JSON text and the launcher's side of the page bridge. Incoming text is parsed
 * into an ordered document, and each key is matched to a setter whose fill overload checks the
 * value's type; one misfit rejects the whole message. Outgoing replies carry the id of the call
 * they answer. The script given to pages is the other end: it numbers calls, keeps their resolvers
 * until the reply arrives, and answers the host's probe, ping and close check.
 */
#include "bridge.h"

#include "format.h"

#include <limits>

namespace kalnora {

namespace {

using json = nlohmann::ordered_json;

// Fills one field from a JSON value; false when the value's type does not fit.
bool fill(std::string& field, const json& v) {
    // Null counts as an absent key in all the overloads: the field keeps what it had and the
    // message stays valid.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    field = v.get<std::string>();
    return true;
}

bool fill(bool& field, const json& v) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    field = v.get<bool>();
    return true;
}

bool fill(long long& field, const json& v) {
    if (v.is_null()) return true;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // forms need a branch. The value 9223372036854775808 is one past the limit and is refused
    // below, as is 1.0, which is stored as a floating-point number.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        field = v.get<long long>();
        return true;
    }
    if (v.is_number_unsigned() && v.get<unsigned long long>() <= std::numeric_limits<long long>::max()) {
        field = static_cast<long long>(v.get<unsigned long long>());
        return true;
    }
    return false;
}

bool fill(double& field, const json& v) {
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    field = v.get<double>();
    return true;
}

} // namespace

std::optional<bridgeMessage> decodeBridgeMessage(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    bridgeMessage m;
    using setter = bool (*)(bridgeMessage&, const json&);
    static const std::pair<std::string_view, setter> fields[] = {
        {"type", [](bridgeMessage& b, const json& v) { return fill(b.Type, v); }},
        {"id", [](bridgeMessage& b, const json& v) { return fill(b.ID, v); }},
        {"method", [](bridgeMessage& b, const json& v) { return fill(b.Method, v); }},
        {"start", [](bridgeMessage& b, const json& v) { return fill(b.Start, v); }},
        {"purpose", [](bridgeMessage& b, const json& v) { return fill(b.Purpose, v); }},
        {"file", [](bridgeMessage& b, const json& v) { return fill(b.File, v); }},
        {"dirty", [](bridgeMessage& b, const json& v) { return fill(b.Dirty, v); }},
        {"ready", [](bridgeMessage& b, const json& v) { return fill(b.Ready, v); }},
        {"title", [](bridgeMessage& b, const json& v) { return fill(b.Title, v); }},
        {"path", [](bridgeMessage& b, const json& v) { return fill(b.Path, v); }},
        {"lang", [](bridgeMessage& b, const json& v) { return fill(b.Lang, v); }},
        {"scale", [](bridgeMessage& b, const json& v) { return fill(b.Scale, v); }},
    };
    // Each key of the document, in its order, goes to the field it names.
    for (const auto& [key, value] : document.items()) {
        setter target = nullptr;
        for (const auto& [name, set] : fields)
            if (key == name) target = set;
        // Runs only when no exact name matched, so "ID" can still fill the id. If a document holds
        // both "id" and "ID", both reach the same field and the later one wins, which is why the
        // document keeps its order.
        for (const auto& [name, set] : fields)
            if (!target && sameIgnoringCase(key, name)) target = set;
        // An unknown key has no setter and is skipped; a known key with a wrong type drops the
        // message, including the fields already filled.
        if (target && !target(m, value)) return std::nullopt;
    }
    return m;
}

std::string hostReply(long long id, const nlohmann::json& value) {
    // The ordered type keeps type, id and value in this sequence, and invalid UTF-8 in the value
    // is replaced rather than thrown.
    nlohmann::ordered_json reply{{"type", "host-reply"}, {"id", id}, {"value", value}};
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The script does nothing without the WebView2 host object or when kalnoraDesktop already exists,
// so a second run in one document adds no second listener. A call's promise settles only when a
// reply with its id arrives, so the host has to answer refused calls too. The waiting entry is
// deleted before it settles, and a repeated reply is ignored.
const char* pageScript() {
    // The close check sends a cancelable beforeunload event and reports the page as dirty if a
    // handler prevented it. The probe tests every 250 ms and reports once the page is ready or
    // more than 30 seconds have passed, with the ready flag telling which.
    return R"js((function () {
  "use strict";
  var host = window.chrome && window.chrome.webview;
  if (!host || window.kalnoraDesktop) return;
  var waiting = new Map();
  var nextId = 1;
  function post(message) { host.postMessage(JSON.stringify(message)); }
  function text(value) { return value ? String(value) : ""; }
  function call(message, settle) {
    var id = nextId++;
    return new Promise(function (resolve) {
      waiting.set(id, function (value) { settle(resolve, value); });
      post(Object.assign({ type: "call", id: id }, message));
    });
  }
  function ready() {
    var root = document.getElementById("root");
    return !!root && root.firstElementChild !== null && document.getElementById("startup") === null;
  }
  function probe() {
    var asked = Date.now();
    (function test() {
      var r = ready();
      if (r || Date.now() - asked > 30000) {
        post({ type: "probe-result", ready: r, title: document.title, path: location.pathname,
               lang: document.documentElement.lang, scale: window.devicePixelRatio });
        return;
      }
      setTimeout(test, 250);
    })();
  }
  host.addEventListener("message", function (event) {
    var message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (typeof message !== "object" || message === null) return;
    if (message.type === "host-reply") {
      var settle = waiting.get(message.id);
      if (!settle) return;
      waiting.delete(message.id);
      settle("value" in message ? message.value : null);
    } else if (message.type === "host-close-check") {
      var check = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(check);
      post({ type: "close-state", dirty: check.defaultPrevented });
    } else if (message.type === "host-probe") {
      probe();
    } else if (message.type === "host-ping") {
      post({ type: "ping-result" });
    }
  });
  Object.defineProperty(window, "kalnoraDesktop", {
    value: Object.freeze({
      pickFolder: function (start, purpose) {
        return call({ method: "pickFolder", start: text(start), purpose: text(purpose) },
                    function (resolve, value) { resolve(value); });
      },
      installUpdate: function (path) {
        return call({ method: "installUpdate", file: text(path) }, function (resolve, value) {
          resolve(typeof value === "object" && value !== null ? value : { ok: false, error: "updateLaunchFailed" });
        });
      }
    }),
    writable: false, configurable: false, enumerable: false
  });
})();)js";
}

} // namespace kalnora
