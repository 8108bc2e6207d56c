// The update tests' entry; also the host of the update flow (--host).
#include "update_support.h"

#include <gtest/gtest.h>

#include <shellapi.h>

int main(int argc, char** argv) {
    // The host's arguments are paths: read them as UTF-16.
    int count = 0;
    std::vector<std::string> args;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) args.push_back(kalnora::utf8(wide[i]));
        LocalFree(wide);
    }
    if (args.size() >= 2 && args[1] == "--host") return kalnora::testing::hostMain({args.begin() + 2, args.end()});
    ::testing::InitGoogleTest(&argc, argv);
    // Before any test; a failure here fails the run.
    struct trustRoots : ::testing::Environment {
        void SetUp() override { kalnora::testing::trustTestRoots(); }
    };
    ::testing::AddGlobalTestEnvironment(new trustRoots);
    return RUN_ALL_TESTS();
}
