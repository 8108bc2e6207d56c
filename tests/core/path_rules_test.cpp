// The lexical path rules: cleaning, joining, parts of paths, and whether one
// folder holds another, on forms already cleaned and lower-cased.
#include "path_rules.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

TEST(Paths, CleanFollowsTheWindowsRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {".", "."},
        {"C:", "C:."},
        {"C:\\", "C:\\"},
        {"C:/Users//user/./Budget/", "C:\\Users\\user\\Budget"},
        {"D:\\Budget\\..\\Kalnora", "D:\\Kalnora"},
        {"C:\\..\\..\\x", "C:\\x"},
        {"c:\\abc\\def\\..\\..", "c:\\"},
        {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
        {"a\\..\\..\\b", "..\\b"},
        {"../../abc", "..\\..\\abc"},
        {"abc/./../def", "def"},
        {"abc/def/..", "abc"},
        {"/", "\\"},
        {"/a/b/../c/", "\\a\\c"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
        {"\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
        {"\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"\\\\?\\C:\\x\\..\\..", "\\\\?\\C:\\"},
        {"\\\\.\\C:\\a\\..\\..\\bar", "\\\\.\\C:\\bar"},
        {"\\\\.\\UNC\\host\\share\\a\\..\\..", "\\\\.\\UNC\\host\\share\\"},
        // A relative path never becomes one with a volume.
        {"a/../c:", ".\\c:"},
        {"a/../c:/a", ".\\c:\\a"},
        {"foo:bar", "foo:bar"},
        {"/a/../?" "?/a", "\\.\\??\\a"}, // "??/" would be a trigraph
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(cleanPath(path), want) << "path " << path;
}

TEST(Paths, AbsoluteMeansDriveAndRootOrShare) {
    const std::pair<const char*, bool> cases[] = {
        {"C:\\x", true},           {"c:/x", true},       {"C:\\", true},
        {"C:", false},             {"C:x", false},       {"\\x", false},
        {"/x", false},             {"x", false},         {"..\\x", false},
        {"", false},               {"1:\\x", false},     {"\\\\server\\share\\x", true},
        {"//server/share", true},  {"\\\\?\\C:\\x", true}, {"\\\\.\\pipe\\x", true},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(isAbsolutePath(path), want) << "path " << path;
}

TEST(Paths, JoinAndParentGiveCleanPaths) {
    struct joinCase {
        const char *a, *b, *want;
    };
    const joinCase joins[] = {
        {"C:\\Users\\user\\AppData\\Local", "Kalnora", "C:\\Users\\user\\AppData\\Local\\Kalnora"},
        {"", "Kalnora", "Kalnora"},
        {"", "", ""},
        {"home", "", "home"},
        {"C:\\", "data", "C:\\data"},
        {"C:", "data", "C:data"},
        {"C:\\home\\", "\\logs", "C:\\home\\logs"},
        {"C:\\home", "/logs/", "C:\\home\\logs"},
        {"home", "..\\x", "x"},
        {"\\", "??\\a", "\\.\\??\\a"},
    };
    for (const auto& c : joins) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

    const std::pair<const char*, const char*> parents[] = {
        {"C:\\a\\b", "C:\\a"},
        {"C:/x/Kalnora.exe", "C:\\x"},
        {"C:\\a", "C:\\"},
        {"C:\\", "C:\\"},
        {"a\\b\\", "a\\b"},
        {"a", "."},
        {"\\\\host\\share\\a", "\\\\host\\share\\"},
        {"\\\\host\\share", "\\\\host\\share"},
    };
    for (const auto& [path, want] : parents) EXPECT_EQ(parentPath(path), want) << "path " << path;
}

// The relation of two forms as the shell's `within` hands them over:
// cleaned and lower-cased (the file-system's part of it, Windows' own form
// of a path and its letter case, is tested with the shell).
TEST(Paths, WithinIsWorkedOutOnTheTextAlone) {
    struct testCase {
        const char *parent, *child;
        bool want;
    };
    const testCase cases[] = {
        {"c:\\users\\user\\onedrive", "c:\\users\\user\\onedrive\\budget", true},
        {"c:\\users\\user\\onedrive", "c:\\users\\user\\onedrivex", false},
        {"c:\\a", "c:\\a", true},
        {"c:\\a", "d:\\a", false},
        {"c:\\a", "c:\\b", false},
        {"c:\\a\\b", "c:\\a", false},
        {"c:\\", "c:\\anything", true},
        {"c:\\users\\łukasz", "c:\\users\\łukasz\\x", true},
        {"\\\\server\\share", "\\\\server\\share\\x", true},
        {"\\\\server\\share", "\\\\server\\other\\x", false},
        {"c:\\a", "a", false},   // one rooted, one not
        {"c:", "c:x", true},       // a drive's current folder holds what is relative to it
        {"a", "a\\b", true},
        {"..\\a", "..\\a\\b", true},
        {"..\\a", "b", false},
        {"a", "b\\..\\..\\a", false}, // not cleaned: a way that climbs out
        {"a", "a\\c:\\x", false},    // the way there looks absolute
        {".", "x", true},
        {".", "..\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lexicallyWithin(c.parent, c.child), c.want) << c.parent << " holds " << c.child;
}

TEST(Paths, OnlyDrivePathsAreLocal) {
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Budget", true},         {"c:/Budget", true},      {"C:\\", true},
        {"C:Budget", false},          {"\\Budget", false},      {"Budget", false},
        {"", false},                  {"\\\\server\\share\\Budget", false},
        {"//server/share/Budget", false}, {"\\/server/share/Budget", false},
        {"\\\\?\\E:\\Budget", false}, {"\\\\.\\E:\\Budget", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(isLocalPath(path), want) << "path " << path;
}

// The key of a home folder's form; the shell's instanceKey gives each home
// folder that form first (the same values are pinned there).
TEST(HomeFolder, InstanceKeyIsTheHashOfTheForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"c:\\budget", "55bf1de5"},
        {".", "2b0c98f1"},
        {"c:\\users\\łódź", "ed75bc08"},
        {"", "811c9dc5"}, // the hash's starting value
    };
    for (const auto& [form, want] : cases) EXPECT_EQ(instanceKeyOf(form), want) << "form " << form;
}

} // namespace
} // namespace kalnora
