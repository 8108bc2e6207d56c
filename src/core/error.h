// Errors are values: an empty `error` means success. Both are [[nodiscard]]:
// a dropped error is a finding, or a drop made explicit with its reason. A few program-wide
// errors are recognised by identity (their kind), also after wrapping.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kalnora {

// A program-wide error whose whole text is a bare code ("path", "updateBusy").
struct errorKind {
    const char* code;
};

class [[nodiscard]] error {
public:
    error() = default;
    explicit error(std::string message, unsigned long systemCode = 0)
        : info_(std::make_shared<const info>(info{std::move(message), nullptr, systemCode})) {}
    error(const errorKind& kind) // NOLINT: a kind converts to its error implicitly
        : info_(std::make_shared<const info>(info{kind.code, &kind, 0})) {}

    explicit operator bool() const { return info_ != nullptr; }
    const std::string& message() const {
        static const std::string none = "<nil>";
        return info_ ? info_->message : none;
    }
    // True when this error, or the error it wraps, is of that kind.
    bool is(const errorKind& kind) const { return info_ && info_->kind == &kind; }
    // The Windows error code behind this error, 0 when there is none.
    unsigned long systemCode() const { return info_ ? info_->systemCode : 0; }

    // A new error with its own text that keeps the identity of `inner`.
    static error wrap(const error& inner, std::string message) {
        error e;
        e.info_ = std::make_shared<const info>(
            info{std::move(message), inner.info_ ? inner.info_->kind : nullptr, inner.systemCode()});
        return e;
    }

private:
    struct info {
        std::string message;
        const errorKind* kind;
        unsigned long systemCode;
    };
    std::shared_ptr<const info> info_;
};

// A value and the error that came with it.
template <class T>
struct [[nodiscard]] result {
    T value{};
    error err;
};

} // namespace kalnora
