// The process tests' entry; also runs as the "other copy" these tests start.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--other-copy") == 0)
        return kalnora::testing::otherCopyMain(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--record-opened") == 0) return kalnora::testing::recordOpened(argv[2]);
    kalnora::testing::registerOpenRecorder();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
