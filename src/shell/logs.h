// Log files: opened once with a single rotation, written a whole line at a
// time under a lock, and silently discarded when they cannot be opened.
#pragma once

#include "date_time.h"
#include "error.h"
#include "format.h"
#include "win32.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kalnora {

// A destination for log output; implementations are safe for concurrent use.
class writer {
public:
    virtual ~writer() = default;
    virtual error write(std::string_view bytes) = 0;
};

// Accepts and drops everything: the log that could not be opened.
class discardWriter final : public writer {
public:
    error write(std::string_view) override { return {}; }
};

// An open file written under a lock, one call per write.
class lockedWriter final : public writer {
public:
    explicit lockedWriter(uniqueHandle file) : w_(std::move(file)) {}
    error write(std::string_view bytes) override;

private:
    std::mutex mu_;
    uniqueHandle w_;
};

// Logs grow past this many bytes before they are rotated at the next opening.
inline constexpr long long logRotateBytes = 1'048'576;

// Opens a log for appending, first renaming a file larger than 1 MiB to
// path + ".1". Never fails: a log that cannot be opened discards.
std::shared_ptr<writer> rotatingLog(const std::string& path);

// The launcher's logger: each message becomes one stamped line, one write.
class logger {
public:
    explicit logger(std::shared_ptr<writer> out = std::make_shared<discardWriter>()) : out_(std::move(out)) {}

    template <class... A>
    void printf(std::string_view format, const A&... args) const {
        line(sprintf(format, args...));
    }
    void line(std::string_view message) const;

private:
    std::shared_ptr<writer> out_;
};

} // namespace kalnora
