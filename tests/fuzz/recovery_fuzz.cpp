// The recovery exchange: the server's output when asked for a working copy,
// its answer read as a copy, and the texts the dialogs show for it.
//
// The output is built line by line (progress lines, marker lines with white
// space of every kind around them, look-alikes, CR LF endings); a model
// of the rules says which line answers: the first whose text, trimmed of
// white space at both ends, begins with the marker, the answer being the
// rest. The answer is "null" or an object the target encodes itself (keys in
// any letter case, unknown keys, values of every type, counts at the 64-bit
// edges, times built from fields); the model says whether it is a copy: a
// JSON object whose "name" (the exact key, else the first in another case)
// is a non-empty text, whose "createdAt" is a text and "transactions" a
// whole number within 64 bits, null counting as absent.
// Times are built from fields (leap days, offsets of both signs, fields out
// of range) and read as the instant a separate computation gives, or refused
// exactly when a field is out of range or the form is not RFC 3339's.
// The counts and dates are written as the dialogs' rules say.
#include "contract.h"
#include "generate.h"
#include "json_text.h"
#include "property.h"
#include "recover_format.h"
#include "space_model.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

constexpr std::string_view marker = "kalnora:recover:";

// ---- Which line answers ----

std::optional<std::string> answerOf(std::string_view output) {
    for (;;) {
        size_t feed = output.find('\n');
        std::string_view line = trimmed(output.substr(0, feed));
        if (line.starts_with(marker)) return std::string(line.substr(marker.size()));
        if (feed == std::string_view::npos) return std::nullopt;
        output.remove_prefix(feed + 1);
    }
}

std::string someSpace(source& in) {
    std::string out;
    while (in.chance(3)) out += in.coin() ? std::string(in.pick(whiteSpaces)) : std::string(" ");
    return out;
}

// ---- Times ----

struct timeFields {
    int year, month, day, hour, minute, second;
    int offsetSign, offsetHours, offsetMinutes; // sign 0: "Z"
};

bool leapYear(long long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Days from 0000-01-01 (a leap year) to the date, counted year by year's rule.
long long daysSinceYearZero(int year, int month, int day) {
    long long y = year;
    long long leapYearsBefore = y == 0 ? 0 : (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + 1;
    long long days = 365 * y + leapYearsBefore;
    for (int m = 1; m < month; ++m) days += daysInMonth(year, m);
    return days + day - 1;
}

// The instant in seconds since 1970-01-01 00:00 UTC, or none when a field is out of range.
std::optional<long long> instantOf(const timeFields& t) {
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) || t.hour > 23 ||
        t.minute > 59 || t.second > 59 || t.offsetHours > 23 || t.offsetMinutes > 59)
        return std::nullopt;
    long long days = daysSinceYearZero(t.year, t.month, t.day) - daysSinceYearZero(1970, 1, 1);
    long long offset = t.offsetSign * (t.offsetHours * 3600LL + t.offsetMinutes * 60LL);
    return days * 86400 + t.hour * 3600LL + t.minute * 60LL + t.second - offset;
}

std::string twoDigits(int n) { return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)}; }

struct builtTime {
    std::string text;
    std::optional<long long> instant; // none: not a time
};

builtTime buildTime(source& in) {
    timeFields t{};
    t.year = in.coin() ? in.pick({0, 1, 1600, 1900, 1970, 2000, 2024, 2025, 2100, 9999}) : in.inRange(0, 9999);
    // Fields out of range now and then; the bytes used up give fields in range.
    t.month = in.chance(8) ? in.pick({0, 13, 99}) : in.inRange(1, 12);
    t.day = in.chance(4) ? in.pick({0, 28, 29, 30, 31, 32}) : in.inRange(1, 28);
    t.hour = in.chance(8) ? in.pick({23, 24, 99}) : in.inRange(0, 23);
    t.minute = in.chance(8) ? in.pick({59, 60, 99}) : in.inRange(0, 59);
    t.second = in.chance(8) ? in.pick({59, 60, 61, 99}) : in.inRange(0, 59);
    t.offsetSign = in.pick({0, 1, -1});
    if (t.offsetSign != 0) {
        t.offsetHours = in.chance(8) ? in.pick({23, 24, 99}) : in.inRange(0, 14);
        t.offsetMinutes = in.chance(8) ? in.pick({59, 60, 99}) : in.pick({0, 30, 45, 15});
    }
    char year[8];
    std::snprintf(year, sizeof year, "%04d", t.year);
    builtTime out;
    out.text = std::string(year) + "-" + twoDigits(t.month) + "-" + twoDigits(t.day);
    bool wellFormed = true;
    switch (in.below(12)) {
    case 1: out.text += " "; wellFormed = false; break; // RFC 3339 allows a blank only by agreement
    case 2: out.text += "t"; break;
    default: out.text += "T";
    }
    out.text += twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
    switch (in.below(6)) {
    case 1: out.text += "." + std::string(1 + in.below(9), static_cast<char>('0' + in.below(10))); break;
    case 2: out.text += "."; wellFormed = false; break; // a fraction needs a digit
    default: break;
    }
    if (t.offsetSign == 0) {
        out.text += in.coin() ? "Z" : "z";
    } else {
        out.text += t.offsetSign > 0 ? "+" : "-";
        switch (in.below(10)) {
        case 1: out.text += twoDigits(t.offsetHours) + twoDigits(t.offsetMinutes); wellFormed = false; break;
        case 2: out.text += twoDigits(t.offsetHours); wellFormed = false; break;
        default: out.text += twoDigits(t.offsetHours) + ":" + twoDigits(t.offsetMinutes);
        }
    }
    if (in.chance(12)) {
        out.text += in.pick({" ", "Z", "x", "0"});
        wellFormed = false;
    }
    if (wellFormed) out.instant = instantOf(t);
    return out;
}

void checkTime(source& in) {
    builtTime t = buildTime(in);
    show("time", printable(t.text));
    auto read = parseRFC3339(t.text);
    if (!t.instant) {
        REQUIRE(!read, "a time with a field out of range, or not in RFC 3339's form, is none");
        return;
    }
    REQUIRE(read.has_value(), "an RFC 3339 time with every field in range reads");
    show("instant", std::to_string(*t.instant));
    show("read", std::to_string(read->time_since_epoch().count()));
    REQUIRE(read->time_since_epoch().count() == *t.instant,
            "a time names the instant of its date and clock less its offset from UTC");
}

// ---- The answer ----

struct answerValue {
    std::string text;
    enum { string, whole, other, null } kind;
    std::string string_;
    std::optional<long long> count; // a whole number that fits 64 bits
};

answerValue anyAnswerValue(source& in, const char* key) {
    switch (in.below(6)) {
    case 0:
    case 1: {
        std::string s = std::string_view(key) == "createdAt" && in.coin()
                            ? buildTime(in).text
                            : utf8Text(in, {"kalnora-auto-20250305-130700-000.sqlite", "", "before-1.8.0.sqlite",
                                            "zł \"x\"", "2025-03-05T13:07:00Z"});
        return {jsonStringFor(in, s), answerValue::string, s};
    }
    case 2: {
        static const char* const literals[] = {"9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                               "-9223372036854775809", "18446744073709551615", "0", "-0"};
        std::string literal = in.coin() ? std::string(in.pick(literals)) : std::to_string(in.edgyInteger());
        errno = 0;
        long long n = std::strtoll(literal.c_str(), nullptr, 10);
        answerValue v{literal, answerValue::whole};
        if (errno == 0) v.count = n;
        return v;
    }
    case 3: return {"null", answerValue::null};
    default: return {in.pick({"1.5", "1e3", "3.0", "true", "false", "[]", "{}", "[\"a\"]", "{\"name\":\"x\"}"}), answerValue::other};
    }
}

struct builtAnswer {
    std::string text;
    std::optional<recoverable> copy; // none: not a copy
};

builtAnswer buildAnswer(source& in) {
    static const char* const fields[] = {"name", "createdAt", "transactions"};
    std::vector<std::pair<std::string, answerValue>> members;
    std::vector<std::pair<std::string, std::string>> written;
    for (size_t n = in.below(6); n > 0; --n) {
        bool known = in.below(4) > 0;
        const char* field = in.pick(fields);
        std::string key = known ? in.recased(field) : std::string(in.pick({"size", "names", "created", "", "NAME "}));
        bool taken = false;
        for (const auto& [k, v] : members) taken |= k == key;
        if (taken) continue; // the same key twice is no server's answer
        answerValue value = anyAnswerValue(in, field);
        written.emplace_back(jsonStringFor(in, key), value.text);
        members.emplace_back(key, value);
    }
    builtAnswer out{jsonObject(in, written, true), std::nullopt}; // the server writes it on one line

    // Each field's value: its key exactly, else the first in another case.
    auto valueOf = [&](std::string_view field) -> const answerValue* {
        for (const auto& [key, value] : members)
            if (key == field) return &value;
        for (const auto& [key, value] : members)
            if (asciiLowerOf(key) == asciiLowerOf(field)) return &value;
        return nullptr;
    };
    recoverable copy;
    const answerValue* name = valueOf("name");
    const answerValue* createdAt = valueOf("createdAt");
    const answerValue* transactions = valueOf("transactions");
    auto isText = [](const answerValue* v) { return !v || v->kind == answerValue::null || v->kind == answerValue::string; };
    if (!isText(name) || !isText(createdAt)) return out;
    if (transactions && transactions->kind != answerValue::null && !transactions->count) return out;
    if (name && name->kind == answerValue::string) copy.Name = name->string_;
    if (createdAt && createdAt->kind == answerValue::string) copy.CreatedAt = createdAt->string_;
    if (transactions && transactions->count) copy.Transactions = *transactions->count;
    if (!copy.Name.empty()) out.copy = copy;
    return out;
}

void checkExchange(source& in) {
    // The answer, and the output around it.
    builtAnswer answer;
    switch (in.below(5)) {
    case 0: answer = {"null", std::nullopt}; break;
    case 1: answer = {in.pick({"done", "", " null", "NULL", "\"a\"", "[]"}), std::nullopt}; break;
    default: answer = buildAnswer(in);
    }
    std::string output;
    for (size_t lines = in.below(6); lines > 0; --lines) {
        switch (in.below(5)) {
        case 0: output += someSpace(in) + std::string(marker) + answer.text + someSpace(in); break;
        case 1: output += in.pick({"kalnora:recover", "Kalnora:recover:null", "log kalnora:recover:done",
                                   "kalnora :recover:x", "\xE2\x80\x8Bkalnora:recover:x", "\xEF\xBB\xBFkalnora:recover:x"});
                break;
        case 2: output += someSpace(in) + std::string(marker) + in.pick({"done", "null", " null", ""}) + someSpace(in); break;
        default: {
            std::string progress = in.text(30);
            std::erase(progress, '\n');
            output += progress;
        }
        }
        output += in.below(3) == 0 ? "\r\n" : "\n";
    }
    if (in.coin()) output += someSpace(in) + std::string(marker) + answer.text; // a last line without a line feed
    show("output", printable(output));

    std::optional<std::string> want = answerOf(output);
    std::optional<std::string> read = parseRecoverLine(output);
    REQUIRE(read.has_value() == want.has_value(), "the output answers when a line, trimmed, begins with the marker");
    if (!want) return;
    show("answer", printable(*want));
    REQUIRE(*read == *want, "the first marker line answers, with the rest of the trimmed line");

    auto [copy, err] = copyFromAnswer(*read);
    if (*read == "null") {
        REQUIRE(!copy && !err, "null: no copy opens, and that is no error");
        return;
    }
    if (*read != answer.text) return; // another line answered: what it says is the model's no more
    if (!answer.copy) {
        REQUIRE(!copy && err, "an object without a name, or a field of the wrong type, is not a copy");
        REQUIRE(err.message() == "an answer that is not a copy: " + answer.text, "the refusal quotes the answer");
        return;
    }
    REQUIRE(copy && !err, "an object with a non-empty name, and fields of their types, is a copy");
    REQUIRE(copy->Name == answer.copy->Name && copy->CreatedAt == answer.copy->CreatedAt &&
                copy->Transactions == answer.copy->Transactions,
            "each field from its key exactly, else from the first key in another case; null leaves it empty");
}

// ---- The dialogs' texts ----

std::string groupedDigits(long long count, lang language) {
    std::string digits = std::to_string(count);
    bool grouped = language == english ? count >= 1000 : count >= 10000;
    if (!grouped) return digits;
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        size_t right = digits.size() - i; // digits from here to the end
        if (i > 0 && right % 3 == 0) out += language == english ? "," : "\xC2\xA0";
        out += digits[i];
    }
    return out;
}

std::string nounFor(long long count, lang language) {
    if (language == english) return count == 1 ? " transaction" : " transactions";
    if (count == 1) return " transakcja";
    std::string digits = std::to_string(count);
    int last = digits.back() - '0';
    int lastTwo = digits.size() >= 2 && digits[digits.size() - 2] != '-' ? std::stoi(digits.substr(digits.size() - 2)) : last;
    if (last >= 2 && last <= 4 && !(lastTwo >= 12 && lastTwo <= 14)) return " transakcje";
    return " transakcji";
}

void checkTexts(source& in) {
    long long count = in.edgyInteger();
    if (in.coin()) count = in.pick({0LL, 1LL, 2LL, 4LL, 5LL, 11LL, 12LL, 14LL, 21LL, 22LL, 112LL, 999LL, 1000LL, 9999LL,
                                    10000LL, 12345LL, 1000000LL, -1LL, -2LL, -1000LL});
    show("count", std::to_string(count));
    for (lang language : {polish, english}) {
        REQUIRE(transactionsText(count, language) == groupedDigits(count, language) + nounFor(count, language),
                "a count in digits (grouped in threes from 1,000 in English and 10 000 in Polish) and the noun its last digits ask for");
    }

    static constexpr const char* months[2][12] = {
        {"sty", "lut", "mar", "kwi", "maj", "cze", "lip", "sie", "wrz", "pa\xC5\xBA", "lis", "gru"},
        {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}};
    dateTime local{in.inRange(1, 9999), in.inRange(1, 12), in.inRange(1, 31), in.inRange(0, 23), in.inRange(0, 59),
                   in.inRange(0, 59)};
    for (lang language : {polish, english}) {
        std::string want = std::to_string(local.day) + " " + months[language][local.month - 1] + " " +
                           std::to_string(local.year) + ", " + twoDigits(local.hour) + ":" + twoDigits(local.minute);
        REQUIRE(momentText(local, language) == want, "a date as day, month's short name, year, and hour:minute");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output = bytes(data, size);
    newCase();
    show("output", printable(output));
    std::optional<std::string> want = answerOf(output);
    REQUIRE(parseRecoverLine(output) == want, "the first line that, trimmed, begins with the marker answers");
    (void)copyFromAnswer(want ? std::string_view(*want) : output);
    (void)parseRFC3339(output);

    source in(data, size);
    newCase();
    checkExchange(in);
    newCase();
    checkTime(in);
    newCase();
    checkTexts(in);
    return 0;
}
