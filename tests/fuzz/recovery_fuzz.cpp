// The recovery exchange: the server's output when asked for a working copy,
// its answer read as a copy, and the texts the dialog shows for it.
#include "property.h"
#include "contract.h"
#include "recover_format.h"
#include "text.h"

#include <cstring>

using namespace kalnora;
using namespace std::chrono;

namespace {

// The digits of a count as the dialogs group them, the group marks taken out.
std::string digitsOf(const std::string& text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) digits += text[i];
        else if (text[i] == ',' || text.compare(i, 2, "\xC2\xA0") == 0) i += text[i] == ',' ? 0 : 1;
        else break;
    }
    return digits;
}

void checkCountTexts(long long count) {
    for (lang language : {polish, english}) {
        std::string text = transactionsText(count, language);
        REQUIRE(digitsOf(text) == std::to_string(count));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output = fuzz::bytes(data, size);
    std::optional<std::string> answer = parseRecoverLine(output);
    if (answer) {
        REQUIRE(answer->find('\n') == std::string::npos);
        REQUIRE(output.find(std::string(contract::recoverMarker) + *answer) != std::string_view::npos);
    }

    auto [copy, err] = copyFromAnswer(answer ? std::string_view(*answer) : output);
    if (err) REQUIRE(!copy.has_value());
    if (copy) {
        REQUIRE(!copy->Name.empty());
        checkCountTexts(copy->Transactions);
        if (auto moment = parseRFC3339(copy->CreatedAt)) {
            year_month_day date{floor<days>(*moment)};
            hh_mm_ss time{*moment - floor<days>(*moment)};
            dateTime local{int(date.year()),        int(unsigned(date.month())),  int(unsigned(date.day())),
                           int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count())};
            for (lang language : {polish, english}) REQUIRE(!momentText(local, language).empty());
        }
    }

    // Any count at all, the extremes included.
    long long count = 0;
    if (size >= sizeof count) std::memcpy(&count, data, sizeof count);
    checkCountTexts(count);
    (void)parseRFC3339(output);
    return 0;
}
