/*
 * Gives the update tests their signed files, trusted roots and links, and runs the application's
 * own update flow in a real window for the host mode. The host builds the app from its arguments,
 * sets the hook that runs after an installer's check if the environment asks for one, and then
 * issues the phases one at a time. Control passes through the message loop: the last reply of a
 * phase posts the next phase, and the loop's end yields the exit code. The hook and the counters
 * must be in place before the first phase is issued.
 */
#include "update_support.h"

#include "app.h"
#include "bridge.h"
#include "files.h"
#include "format.h"
#include "paths.h"
#include "update.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <wincrypt.h>

#include <functional>

namespace kalnora::testing {

// Without the variable the test is marked failed but goes on, with a path that has no folder
// before the backslash.
std::string signedPath(const std::string& name) {
    const wchar_t* folder = _wgetenv(L"KALNORA_TEST_SIGNED");
    if (!folder) ADD_FAILURE() << "KALNORA_TEST_SIGNED is not set";
    return utf8(folder ? folder : L"") + "\\" + name;
}

std::string thumbprintOf(const std::string& certificate) {
    return std::string(trimSpace(readFile(signedPath(certificate + ".thumbprint"))));
}

void trustTestRoots() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store, nullptr) << systemMessage(GetLastError());
    // The stray SHA-1 root stays untrusted: a chain to it must be refused.
    for (const char* root : {"root.der", "sha1-root.der"}) {
        std::string der = readFile(signedPath(root));
        EXPECT_FALSE(der.empty()) << root;
        // Replacing an existing entry lets a repeated run succeed when the root is already in the
        // store.
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr))
            << root << ": " << systemMessage(GetLastError());
    }
    CertCloseStore(store, 0);
}

std::optional<std::string> linkUnavailable(const std::string& link, const std::string& target) {
    error err = makeLink(link, target);
    if (!err) return std::nullopt;
    if (underWine() || err.systemCode() != ERROR_PRIVILEGE_NOT_HELD) ADD_FAILURE() << err.message();
    return err.message();
}

namespace {

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has a first element even without a separator.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

void appendLine(const std::string& path, const std::string& line) {
    uniqueHandle out(CreateFileW(utf16(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text = line + "\n";
    DWORD written = 0;
    if (out) WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

int hostMain(const std::vector<std::string>& args) {
    if (args.size() < 3) return 64;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::string& home = args[0];
    std::string logDir = joinPath(home, "logs");
    if (error err = createFolders(logDir)) return 1;
    options opts;
    opts.home = home;
    app a(opts, english, instanceKey(home), logger(rotatingLog(joinPath(logDir, "launcher.log"))), logDir);
    a.dataDir = cleanPath(args[1]);
    a.state.path = joinPath(home, windowFileName);
    setCurrentApp(&a);
    if (!a.createWindow(true)) return 70;

    // What happens between an installer's check and its start, made certain.
    if (std::string retarget = getEnv("KALNORA_TEST_RETARGET_AFTER_CHECK"); !retarget.empty()) {
        std::vector<std::string> parts = split(retarget, '|');
        // The hook runs after this block has ended, so it holds copies of both paths.
        afterInstallerCheck = [link = parts[0], target = parts.size() > 1 ? parts[1] : ""] {
            if (error err = makeLink(link, target)) {
                appendLine(joinPath(link, "..\\retarget-failed.txt"), err.message());
                ExitProcess(71);
            }
        };
    }
    // Set after the link hook, so when both variables are given this one replaces it.
    if (!getEnv("KALNORA_TEST_CLOSE_AFTER_CHECK").empty()) {
        // Handed over just before the check's result, from the same thread: the shutdown begins first.
        afterInstallerCheck = [&a] { a.post([&a] { a.beginClose(); }); };
    }

    std::vector<std::vector<std::string>> phases;
    for (size_t i = 2; i < args.size(); ++i) phases.push_back(split(args[i], '|'));
    std::string replies = joinPath(home, "replies.jsonl");
    size_t phase = 0;
    size_t pending = 0;
    long long nextId = 1;
    // Captures the locals by reference, itself included; they stay alive because the loop runs
    // inside this function.
    std::function<void()> issue = [&] {
        if (phase == phases.size()) {
            // Nothing was started: end as the launcher ends without a server.
            if (!a.closing.begun) a.finish();
            return;
        }
        const std::vector<std::string>& requests = phases[phase++];
        // The full count is set before the first request, so a reply that came at once could not
        // end the phase early.
        pending = requests.size();
        for (const std::string& path : requests)
            a.installUpdate(
                [&](const std::string& text) {
                    nlohmann::json answer{{"reply", nlohmann::json::parse(text, nullptr, false)},
                                          {"closing", a.closing.begun}};
                    appendLine(replies, answer.dump());
                    // For the phases "a|b" and "c", pending goes 2, 1, 0 and "c" is then posted;
                    // its reply posts the call that finds no phase left. Posting lets the current
                    // reply return first.
                    if (--pending == 0) a.post(issue);
                },
                nextId++, path);
    };
    issue();
    a.loop();
    return a.closing.exitCode;
}

} // namespace kalnora::testing
