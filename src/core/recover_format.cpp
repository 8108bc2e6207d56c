/*
 * Reads a recovery answer out of program output and builds the texts shown about it. The output is
 * first searched for its marked line, and the rest of that line is then read as JSON into a
 * record. Times are parsed to a UTC moment, while the display and folder names take a local time
 * the caller has already converted. Malformed input comes back as an empty optional or an error
 * value, not as an exception from the parsing.
 */
#include "recover_format.h"

#include "contract.h"
#include "format.h"
#include "path_rules.h"

#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kalnora {

namespace {

using namespace std::chrono;

// Reads `width` decimal digits at `at` and moves past them.
std::optional<int> digitsAt(std::string_view s, size_t& at, size_t width) {
    // `at` must not be past the end, or this unsigned subtraction would wrap; the callers only
    // move it over characters already read.
    if (s.size() - at < width) return std::nullopt;
    int value = 0;
    for (size_t end = at + width; at < end; ++at) {
        if (s[at] < '0' || s[at] > '9') return std::nullopt;
        value = value * 10 + (s[at] - '0');
    }
    return value;
}

// Takes one of the characters at `at` and moves past it.
bool charAt(std::string_view s, size_t& at, std::string_view choices) {
    // A failed match leaves `at` where it was, which lets the parser try optional parts such as
    // the fraction.
    if (at >= s.size() || choices.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

using json = nlohmann::ordered_json;

// The value for a field: its key exactly, else the first key that differs
// from it only in letter case; null when there is none.
const json& fieldValue(const json& object, const std::string& key) {
    // Static because a reference to it is returned; a default-constructed value is null, so a
    // missing field reads like an explicit null.
    static const json absent;
    if (auto exact = object.find(key); exact != object.end()) return *exact;
    for (const auto& item : object.items())
        if (sameIgnoringCase(item.key(), key)) return item.value();
    return absent;
}

// Fields are read as a typed JSON decoder fills a record: null leaves the
// field as it is, a value of another type fails the whole answer.
bool readText(const json& value, std::string& field) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    field = value.get<std::string>();
    return true;
}

bool readInteger(const json& value, long long& field) {
    if (value.is_null()) return true;
    // Tested first because is_number_integer() is also true for unsigned values, and one above
    // LLONG_MAX would not survive the conversion.
    if (value.is_number_unsigned()) {
        if (value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return false;
        field = static_cast<long long>(value.get<unsigned long long>());
        return true;
    }
    if (!value.is_number_integer()) return false; // fractions and exponents included
    field = value.get<long long>();
    return true;
}

} // namespace

std::optional<std::string> parseRecoverLine(std::string_view output) {
    constexpr std::string_view marker = contract::recoverMarker;
    while (!output.empty()) {
        size_t feed = output.find('\n');
        std::string_view line = trimSpace(output.substr(0, feed));
        if (line.starts_with(marker)) return std::string(line.substr(marker.size()));
        output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
    }
    return std::nullopt;
}

result<std::optional<recoverable>> copyFromAnswer(std::string_view answer) {
    // The answer for no copy must match exactly and is taken before parsing; other JSON that is
    // not an object ends in the error below.
    if (answer == contract::recoverNone) return {};
    json object = json::parse(answer, nullptr, false); // discarded, not thrown, when it is not JSON
    recoverable copy;
    // The object test must come first, as the lookups need an object. A missing time or count
    // keeps its default, but an empty name fails the answer.
    if (object.is_object() && readText(fieldValue(object, "name"), copy.Name) &&
        readText(fieldValue(object, "createdAt"), copy.CreatedAt) &&
        readInteger(fieldValue(object, "transactions"), copy.Transactions) && !copy.Name.empty())
        return {std::move(copy), {}};
    return {std::nullopt, errorf("an answer that is not a copy: %s", answer)};
}

std::optional<sys_seconds> parseRFC3339(std::string_view text) {
    size_t at = 0;
    auto number = [&](size_t width) { return digitsAt(text, at, width); };
    auto take = [&](std::string_view choices) { return charAt(text, at, choices); };

    auto y = number(4);
    if (!y || !take("-")) return std::nullopt;
    auto mo = number(2);
    if (!mo || !take("-")) return std::nullopt;
    auto d = number(2);
    if (!d || !take("Tt")) return std::nullopt;
    auto h = number(2);
    if (!h || !take(":")) return std::nullopt;
    auto mi = number(2);
    if (!mi || !take(":")) return std::nullopt;
    auto s = number(2);
    if (!s) return std::nullopt;
    if (take(".")) { // at least one digit; a display in minutes needs none of them
        size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    minutes offset{0};
    if (!take("Zz")) {
        // The sign is looked at before take() moves past it.
        bool behind = at < text.size() && text[at] == '-';
        if (!take("+-")) return std::nullopt;
        auto oh = number(2);
        if (!oh || !take(":")) return std::nullopt;
        auto om = number(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (behind ? -1 : 1) * (hours(*oh) + minutes(*om));
    }
    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // Rejects trailing text, dates such as 30 February, and a leap second written as 60.
    if (at != text.size() || !date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted: 13:07 at +01:00 becomes
    // 12:07 UTC.
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
}

std::string momentText(const dateTime& local, lang language) {
    // The language value indexes the table directly, so its rows must stay in the order of the
    // enumeration.
    const char* name = local.month >= 1 && local.month <= 12 ? monthNames[language][local.month - 1] : "?";
    return fmt::format("{} {} {}, {:02}:{:02}", local.day, name, local.year, local.hour, local.minute);
}

std::string transactionsText(long long count, lang language) {
    bool english = language != polish;
    std::string digits = std::to_string(count);
    std::string text;
    // Polish groups digits only from five up, so 1234 stays whole there but is "1,234" in English.
    // Negative counts are never grouped.
    if (count >= (english ? 1000 : 10000)) {
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) text += english ? "," : "\xC2\xA0";
            text += digits[i];
        }
    } else {
        text = digits;
    }
    if (english) return text + (count == 1 ? " transaction" : " transactions");
    // Negated as unsigned, since negating the lowest long long would overflow.
    unsigned long long magnitude = count < 0 ? 0 - static_cast<unsigned long long>(count) : count;
    unsigned lastDigit = magnitude % 10, lastTwo = magnitude % 100;
    if (count == 1) return text + " transakcja";
    // So 22 takes "transakcje", while 12 and 112 take "transakcji", as does 21.
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14)) return text + " transakcje";
    return text + " transakcji";
}

std::string oldDataName(std::string_view dir, const dateTime& now, lang language,
                        const std::function<bool(const std::string&)>& taken) {
    // Cleaning drops a trailing separator, so the suffix extends the folder's own name: "C:\data\"
    // gives "C:\data-old-version-2025-03-05", a sibling and not a child.
    std::string base = cleanPath(dir) + (language == polish ? "-stara-wersja-" : "-old-version-") +
                       fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day);
    if (!taken(base)) return base;
    // Numbering starts at 2 because the bare name counts as the first; the loop ends only when
    // `taken` returns false.
    for (int n = 2;; ++n)
        if (std::string name = sprintf("%s-%d", base, n); !taken(name)) return name;
}

} // namespace kalnora
