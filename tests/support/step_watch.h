// A long run outside CTest (the benchmark, the soak) told step by step what
// it does: each step is printed as progress, and a step that runs past its
// limit (a wait that never ends, a loop on a state that can no longer change)
// ends the run with a message that names it, after ending every process the
// run started, instead of leaving it silent.
#pragma once

#include "win32.h"

#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalnora::testing {

class stepWatch {
public:
    // `program` prefixes every line; a stuck step ends the process with `stuckCode`.
    explicit stepWatch(std::string program, unsigned stuckCode = 3)
        : program_(std::move(program)), stuckCode_(stuckCode), thread_([this] { watch(); }) {}
    ~stepWatch() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    stepWatch(const stepWatch&) = delete;
    stepWatch& operator=(const stepWatch&) = delete;

    // Starts a step: printed at once, and given `limit` to end, that is, until
    // the next step begins or the watch is left.
    void begin(std::string step, std::chrono::seconds limit) {
        say(step);
        {
            std::lock_guard lock(mu_);
            step_ = std::move(step);
            limit_ = limit;
            deadline_ = std::chrono::steady_clock::now() + limit;
            ++generation_;
        }
        changed_.notify_all();
    }

    // A line of progress that starts no step of its own.
    void say(const std::string& text) const {
        std::fputs((program_ + ": " + text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }

private:
    void watch() {
        std::unique_lock lock(mu_);
        while (!done_) {
            if (generation_ == 0) {
                changed_.wait(lock);
                continue;
            }
            unsigned long long seen = generation_;
            if (changed_.wait_until(lock, deadline_, [&] { return done_ || generation_ != seen; })) continue;
            say("stuck: \"" + step_ + "\" did not end within " + std::to_string(limit_.count()) +
                " s; ending the run and every process it started");
            endProcessTree(GetCurrentProcessId());
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), stuckCode_);
        }
    }

    // Ends the processes that this one started, and theirs, the deepest first.
    static void endProcessTree(DWORD root) {
        std::vector<PROCESSENTRY32W> all;
        uniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
            all.push_back(entry);
        auto endChildrenOf = [&](auto& self, DWORD parent, int depth) -> void {
            if (depth > 8) return; // a reused process id cannot make this loop
            for (const PROCESSENTRY32W& p : all) {
                if (p.th32ParentProcessID != parent || p.th32ProcessID == root) continue;
                self(self, p.th32ProcessID, depth + 1);
                if (uniqueHandle child{OpenProcess(PROCESS_TERMINATE, FALSE, p.th32ProcessID)})
                    TerminateProcess(child.get(), 1);
            }
        };
        endChildrenOf(endChildrenOf, root, 0);
    }

    const std::string program_;
    const unsigned stuckCode_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string step_;
    std::chrono::seconds limit_{0};
    std::chrono::steady_clock::time_point deadline_;
    unsigned long long generation_ = 0;
    bool done_ = false;
    std::thread thread_; // last: it starts once everything above is made
};

} // namespace kalnora::testing
