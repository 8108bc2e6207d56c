// Small Windows helpers: the core's forms of Windows structures converted
// to Windows' and back, and the theme setting read from the registry.
#include "placement.h"
#include "registry.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kalnora {
namespace {

using nlohmann::json;

// Stands in for the monitor check given to placementFromState. Accepting every rectangle keeps the
// result independent of the test machine's screens, even for a case such as the one with its left
// edge at -1700.
bool onAnyMonitor(const rect&) { return true; }

// What SetWindowPlacement is given: the structure's size, no flags, the
// normal position and how it shows, nothing else.
TEST(Placement, SavedPlacementBecomesTheWindowsStructure) {
    for (bool maximized : {false, true}) {
        SCOPED_TRACE(maximized);
        const rect normal{-10, 20, 800, 600};
        WINDOWPLACEMENT placement = winPlacement({normal, maximized});
        EXPECT_EQ(placement.length, sizeof(WINDOWPLACEMENT));
        EXPECT_EQ(placement.flags, 0u);
        EXPECT_EQ(placement.showCmd, maximized ? UINT(SW_SHOWMAXIMIZED) : UINT(SW_SHOWNORMAL));
        const RECT& r = placement.rcNormalPosition;
        EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{-10, 20, 800, 600}));
        const POINT& min = placement.ptMinPosition;
        const POINT& max = placement.ptMaxPosition;
        // The OR of the four coordinates is 0 only if each of them is 0, since a negative one
        // would leave bits set too.
        EXPECT_EQ(min.x | min.y | max.x | max.y, 0);
    }
}

// What GetWindowPlacement reports is saved and comes back as it was shown.
TEST(Placement, WindowsPlacementIsSavedAndShownAgainNormalOrMaximized) {
    struct testCase {
        UINT shownAs;
        RECT normal;
        bool maximized;
        UINT restoredAs; // a minimised window comes back normal
    };
    // The minimised row keeps its normal rectangle but loses its state: SW_SHOWMINIMIZED is saved
    // as maximized false, which can only come back as SW_SHOWNORMAL.
    const testCase cases[] = {
        {SW_SHOWNORMAL, {320, 90, 1600, 950}, false, SW_SHOWNORMAL},
        {SW_SHOWMAXIMIZED, {-1700, 40, -300, 900}, true, SW_SHOWMAXIMIZED},
        {SW_SHOWMINIMIZED, {10, 20, 810, 620}, false, SW_SHOWNORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shownAs);
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        placement.showCmd = c.shownAs;
        placement.rcNormalPosition = c.normal;
        json saved = placementJson(placementOf(placement));
        EXPECT_EQ(saved, json({{"left", c.normal.left},
                               {"top", c.normal.top},
                               {"right", c.normal.right},
                               {"bottom", c.normal.bottom},
                               {"maximized", c.maximized}}));

        // The saved object goes under the "placement" key because placementFromState is given a
        // whole state, not the bare rectangle. The assertion below must stop the test on an empty
        // result, as it is dereferenced next.
        auto restored = placementFromState(json{{"placement", saved}}, onAnyMonitor);
        ASSERT_TRUE(restored);
        WINDOWPLACEMENT shown = winPlacement(*restored);
        EXPECT_EQ(shown.showCmd, c.restoredAs);
        EXPECT_TRUE(EqualRect(&shown.rcNormalPosition, &c.normal));
    }
}

// The clock's fields as Windows gives them; the milliseconds never round a second up.
TEST(Logs, LocalTimeIsStampedToTheSecond) {
    SYSTEMTIME t{};
    t.wYear = 2024, t.wMonth = 3, t.wDay = 7, t.wHour = 5, t.wMinute = 9, t.wSecond = 4, t.wMilliseconds = 999;
    EXPECT_EQ(dateTimeOf(t), (dateTime{2024, 3, 7, 5, 9, 4}));
    // Single-digit fields are padded, so month 3 is written 03 and second 4 is written 04.
    EXPECT_EQ(stampLine(dateTimeOf(t), "server ready"), "2024/03/07 05:09:04 server ready\n");
}

// The theme value written for real into the current user's registry, and the
// previous state put back afterwards.
class Theme : public ::testing::Test {
protected:
    static constexpr const wchar_t* valueName = L"AppsUseLightTheme";

    void SetUp() override {
        std::string personalize = personalizeKeyPath;
        // The parent key's path is everything before the last backslash.
        themesPath_ = utf16(personalize.substr(0, personalize.rfind('\\')));
        personalizePath_ = utf16(personalize);
        // Both checks must come before RegCreateKeyExW, which also creates missing parents. Made
        // later, they would find both keys present, and TearDown would leave behind keys that the
        // test had created.
        themesExisted_ = exists(themesPath_);
        personalizeExisted_ = exists(personalizePath_);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, personalizePath_.c_str(), 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        key_.reset(key);
        DWORD size = 0;
        // The first query passes no buffer and learns only the type and size; the second fills a
        // buffer of that size.
        if (RegQueryValueExW(key_.get(), valueName, nullptr, &previousType_, nullptr, &size) == ERROR_SUCCESS) {
            previous_.emplace(size);
            RegQueryValueExW(key_.get(), valueName, nullptr, &previousType_, previous_->data(), &size);
        }
    }

    void TearDown() override {
        if (previous_)
            RegSetValueExW(key_.get(), valueName, 0, previousType_, previous_->data(),
                           static_cast<DWORD>(previous_->size()));
        else RegDeleteValueW(key_.get(), valueName);
        // The handle is closed first because Windows removes a deleted key only once its last
        // handle is closed. The child then goes before its parent, as RegDeleteKeyW refuses a key
        // that still has subkeys.
        key_.reset();
        if (!personalizeExisted_) RegDeleteKeyW(HKEY_CURRENT_USER, personalizePath_.c_str());
        if (!themesExisted_) RegDeleteKeyW(HKEY_CURRENT_USER, themesPath_.c_str());
    }

    static bool exists(const std::wstring& path) {
        HKEY key = nullptr;
        bool found = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
        registryKey owned(key);
        return found;
    }

    registryKey key_;

private:
    std::wstring themesPath_, personalizePath_;
    bool themesExisted_ = false, personalizeExisted_ = false;
    DWORD previousType_ = 0;
    // Empty when the value did not exist, so TearDown deletes it. A value that existed with no
    // data is an empty vector instead, and is written back.
    std::optional<std::vector<BYTE>> previous_;
};

// Copies the value's bytes as they lie in memory. A string literal binds as an array, so its
// terminator is included: L"0" gives four bytes on Windows, two for the digit and two for the
// null.
template <class T>
std::vector<BYTE> bytesOf(const T& value) {
    std::vector<BYTE> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST_F(Theme, DarkOnlyForAnIntegerZero) {
    struct testCase {
        const char* name;
        std::optional<DWORD> type; // nothing: no value
        std::vector<BYTE> data;
        bool dark;
    };
    // Two rows guard against shortcuts. 0x100000000 has four zero low bytes, so reading only a
    // DWORD's worth would wrongly report dark. The binary row holds the same bytes as DWORD 0, so
    // only the type tells them apart.
    const testCase cases[] = {
        {"DWORD 0", REG_DWORD, bytesOf(DWORD{0}), true},
        {"DWORD 1", REG_DWORD, bytesOf(DWORD{1}), false},
        {"QWORD 0", REG_QWORD, bytesOf(0ULL), true},
        {"QWORD with only high bits", REG_QWORD, bytesOf(0x100000000ULL), false},
        {"text \"0\"", REG_SZ, bytesOf(L"0"), false},
        {"four zero bytes of binary", REG_BINARY, bytesOf(DWORD{0}), false},
        {"missing", std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the type and data left by the one before. The missing case therefore
        // has to delete the value, or the binary row's would still be there.
        if (c.type)
            ASSERT_EQ(RegSetValueExW(key_.get(), valueName, 0, *c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                      ERROR_SUCCESS);
        else RegDeleteValueW(key_.get(), valueName);
        EXPECT_EQ(systemUsesDarkApps(), c.dark);
    }
}

} // namespace
} // namespace kalnora
