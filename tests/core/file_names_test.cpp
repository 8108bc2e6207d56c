// The launcher's and the server's files, recognised by their names alone.
#include "file_names.h"
#include "format.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

// Each recogniser looks at the name alone, so no file has to exist. The data and backup checks get
// their lower-casing function from the caller, which is why mixed-case names pass there; the
// installer checks take no such function and match case exactly.
TEST(Cleanup, FilesAreRecognisedByName) {
    // What follows "foundation.sqlite" decides: a "-wal", "-shm" or ".old" tail still counts as
    // data, while "foundation.sqlite2" is another file. A ".move-" name needs its ".sqlite.tmp"
    // ending, and text before "foundation" rules a name out.
    const std::pair<const char*, bool> dataFiles[] = {
        {"foundation.sqlite", true},     {"Foundation.SQLite", true},      {"foundation.sqlite-wal", true},
        {"foundation.sqlite-shm", true}, {"foundation.sqlite.old", true},  {".move-7.sqlite.tmp", true},
        {".write-test-42", true},        {"FOUNDATION.SQLITE-WAL", true},  {"foundation.db", false},
        {"notes.txt", false},            {"foundation.sqlite2", false},    {".move-7.db", false},
        {"my foundation.sqlite", false},
    };
    for (const auto& [name, want] : dataFiles) EXPECT_EQ(isDataFile(name, asciiLower), want) << name;

    const std::pair<const char*, bool> backupFiles[] = {
        {".state.json", true},           {".STATE.JSON", true},            {".state-3.json", true},
        {"kalnora-daily.sqlite", true},  {"before-update.sqlite", true},   {".hidden.sqlite", true},
        {"KALNORA-Daily.SQLite.gz", true}, {"before-update.db", false},    {"kalnora-daily.zip", false},
        {"state.json", false},           {"daily.sqlite", false},          {".state-3.txt", false},
    };
    for (const auto& [name, want] : backupFiles) EXPECT_EQ(isBackupFile(name, asciiLower), want) << name;

    struct updateCase {
        const char* name;
        bool installer, update;
    };
    // The first two version parts may have up to three digits and the last up to four, so
    // 1.123.1234 passes while 1234.0.0, 1.1234.0 and 1.0.12345 fail. One lower-case ".part" after
    // a full installer name makes an update file that is not an installer.
    const updateCase updates[] = {
        {"Kalnora-1.8.0-setup.exe", true, true},
        {"Kalnora-12.0.1234-setup.exe", true, true},
        {"Kalnora-1.8.0-setup.exe.part", false, true},
        {"kalnora-1.8.0-setup.exe", false, false},
        {"Kalnora-1.8.0-setup.exe.PART", false, false},
        {"Kalnora-1.8.0-setup.exe.part.part", false, false},
        {"Kalnora-1.8-setup.exe", false, false},
        {"Kalnora-1234.0.0-setup.exe", false, false},
        {"Kalnora-1.0.12345-setup.exe", false, false},
        {"Kalnora-1.1234.0-setup.exe", false, false},
        {"Kalnora-1.123.1234-setup.exe", true, true},
        {"Kalnora--1.0.0-setup.exe", false, false},
        {"Kalnora-1.8.0-Setup.exe", false, false},
        {"Kalnora-1.8.0-setup.exe ", false, false},
        {"Kalnora-1.8.0-setup.exe\\x", false, false},
        {"Kalnora-\xD9\xA1.8.0-setup.exe", false, false}, // an Arabic-Indic digit
        {"notes.txt", false, false},
    };
    for (const auto& c : updates) {
        EXPECT_EQ(isInstallerName(c.name), c.installer) << c.name;
        EXPECT_EQ(isUpdateFile(c.name), c.update) << c.name;
    }
}

TEST(Cleanup, InstallerCopyFoldersAreRecognisedByName) {
    // The prefix must be followed by exactly 16 lower-case hexadecimal digits: 15, 17, a "g" or
    // upper-case letters are refused.
    const std::pair<const char*, bool> folders[] = {
        {"Kalnora-update-0123456789abcdef", true},   {"Kalnora-update-0123456789ABCDEF", false},
        {"Kalnora-update-0123456789abcde", false},   {"Kalnora-update-0123456789abcdef0", false},
        {"kalnora-update-0123456789abcdef", false},  {"Kalnora-update-0123456789abcdeg", false},
        {"Kalnora-update-", false},                  {"Kalnora-1.8.0-setup.exe", false},
    };
    for (const auto& [name, want] : folders) EXPECT_EQ(isInstallerCopyFolder(name), want) << name;
}

} // namespace
} // namespace kalnora
