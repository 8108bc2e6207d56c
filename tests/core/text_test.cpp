#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace kalnora {
namespace {

// The keys other parts of the program (and the server's error codes) name.
const std::set<std::string> allKeys = {
    "starting", "updatingData", "startTitle", "data-older", "data-newer", "data-update-failed", "data-damaged",
    "recover", "recoverFoundTitle", "recoverFound", "recoverApply", "recoverNoneTitle", "recoverNone", "startEmpty",
    "recoverFailedTitle", "recoverFailed", "startFresh", "freshFailedTitle", "freshFailed", "back",
    "data-not-writable", "data-in-use", "no-space", "unknown", "missing", "missingTitle", "retry", "openFolder",
    "close", "startNew", "details", "webviewTitle", "webviewText", "openBrowser", "getWebview", "browserTitle",
    "browserText", "browserAgain", "quit", "crashTitle", "crashText", "restart", "unsavedTitle", "unsavedText",
    "unsavedBack", "unsavedDiscard", "movedBackTitle", "movedBack", "pickFolder", "pickSecondCopyFolder",
    "unresponsiveTitle", "unresponsiveText", "unresponsiveWait", "unresponsiveReload",
};

std::multiset<std::string> placeholdersIn(const std::string& text) {
    static const std::regex placeholder(R"(\{[a-z]+\})");
    std::multiset<std::string> found;
    for (std::sregex_iterator i(text.begin(), text.end(), placeholder), end; i != end; ++i) found.insert(i->str());
    return found;
}

TEST(Text, InterfaceLanguageIsPolishForEveryPolishLanguageId) {
    const std::pair<unsigned, lang> cases[] = {
        {0x0415, polish},  // Polish (Poland): the usual id, with its sublanguage
        {0x0015, polish},  // Polish without a sublanguage
        {0x0815, polish},  // any other sublanguage of Polish
        {0x0409, english}, // English (United States)
        {0x0809, english}, // English (United Kingdom)
        {0x0405, english}, // Czech
        {0x0419, english}, // Russian
        {0x0416, english}, // Portuguese (Brazil): its low bits differ from Polish by the sublanguage
        {0x0000, english}, // neutral
        {0x7C15, polish},  // the highest sublanguage bits
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(languageFor(id), want) << std::hex << id;
}

TEST(Text, TableHoldsEveryKeyInBothLanguages) {
    std::set<std::string> keys;
    for (const auto& [key, wording] : texts()) {
        SCOPED_TRACE(key);
        keys.insert(key);
        EXPECT_FALSE(wording.pl.empty());
        EXPECT_FALSE(wording.en.empty());
        // Both wordings take the same values and split into the same parts.
        EXPECT_EQ(placeholdersIn(wording.pl), placeholdersIn(wording.en));
        EXPECT_EQ(std::count(wording.pl.begin(), wording.pl.end(), '\n'),
                  std::count(wording.en.begin(), wording.en.end(), '\n'));
    }
    EXPECT_EQ(keys, allKeys);
}

TEST(Text, SayGivesTheWordingWithItsValues) {
    struct {
        lang language;
        std::string key;
        std::initializer_list<std::string_view> pairs;
        std::string want;
    } cases[] = {
        {english, "missing", {"dir", "D:\\Kalnora"},
         "Kalnora cannot find the budget in the folder D:\\Kalnora. If it is an external drive, connect it and try again."},
        {polish, "missing", {"dir", "D:\\Kalnora"},
         "Kalnora nie znajduje budżetu w folderze D:\\Kalnora. Jeśli to dysk zewnętrzny, podłącz go i spróbuj ponownie."},
        {polish, "details", {}, "Szczegóły"},
        {english, "details", {}, "Details"},
        {static_cast<lang>(7), "details", {}, "Details"},
        {polish, "starting", {}, "Kalnora uruchamia się…"},
        {english, "recover", {},
         "Restore the latest automatic copy\nKalnora checks the copies and shows the day of the newest one that works "
         "before changing anything."},
        {polish, "recover", {},
         "Przywróć ostatnią kopię automatyczną\nKalnora sprawdzi kopie i pokaże, z którego dnia jest najnowsza sprawna, "
         "zanim coś zmieni."},
        {polish, "startFresh", {"name", "data-stara-wersja-2025-03-05"},
         "Zacznij od nowa, stare dane zostaną obok\nFolder ze starym budżetem zmieni nazwę na "
         "„data-stara-wersja-2025-03-05”, powstanie pusty budżet. Wyciągi wczytasz ponownie."},
        {english, "recoverNone", {},
         "The \"backups\" subfolder has no copy Kalnora can open. You can start with an empty budget and later load a "
         "full copy from a USB stick in Settings › Backups and data."},
        {english, "recoverFound", {"date", "5 Mar 2025, 14:07", "count", "1,234 transactions"},
         "The copy from 5 Mar 2025, 14:07: 1,234 transactions. Load again the statements you loaded after that — "
         "nothing is doubled. The damaged file is kept beside it under another name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(say(c.language, c.key, c.pairs), c.want);
    }
}

TEST(Text, SayFillsPlaceholdersPairByPair) {
    constexpr const char* unknownStart = "Coś poszło nie tak podczas uruchamiania. Twoje dane nie zostały zmienione. "
                                         "Szczegóły są niżej i w pliku ";
    struct {
        const char* name;
        const char* key;
        std::initializer_list<std::string_view> pairs;
        std::string want;
    } cases[] = {
        {"no pairs", "unknown", {}, std::string(unknownStart) + "{log}."},
        // The text holds {dir} and {log}: the value put in for {dir} brings a {log}, which the later pair fills.
        {"a later pair fills a placeholder an earlier value brought", "data-update-failed",
         {"dir", "D:\\Dane {log}", "log", "C:\\logs\\server.log"},
         "Kalnora nie zdołało przenieść danych z folderu D:\\Dane C:\\logs\\server.log do tej wersji. Dane nie zostały "
         "zmienione, a kopia sprzed aktualizacji jest w podfolderze „backups”. Wersja używana wcześniej otworzy je jak "
         "dotąd. Napisz do nas przez stronę Kalnora i dołącz plik C:\\logs\\server.log."},
        {"an earlier pair never fills what a later value brings", "data-update-failed",
         {"log", "C:\\logs\\server.log", "dir", "D:\\{log}"},
         "Kalnora nie zdołało przenieść danych z folderu D:\\{log} do tej wersji. Dane nie zostały zmienione, a kopia "
         "sprzed aktualizacji jest w podfolderze „backups”. Wersja używana wcześniej otworzy je jak dotąd. Napisz do "
         "nas przez stronę Kalnora i dołącz plik C:\\logs\\server.log."},
        {"a value holding its own placeholder is put in once", "unknown", {"log", "{log}{log}"},
         std::string(unknownStart) + "{log}{log}."},
        {"every occurrence is filled", "unknown", {"log", "{dir} / {dir}", "dir", "D:"}, std::string(unknownStart) + "D: / D:."},
        {"a trailing name is ignored", "unknown", {"log", "x", "log"}, std::string(unknownStart) + "x."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(say(polish, c.key, c.pairs), c.want);
    }
}

TEST(Text, SayOfAnUnknownKeyIsEmpty) {
    for (lang language : {polish, english}) {
        EXPECT_EQ(say(language, "data-unheard-of"), "");
        EXPECT_EQ(say(language, "", {"dir", "C:\\"}), "");
    }
}

} // namespace
} // namespace kalnora
