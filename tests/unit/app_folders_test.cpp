// The folder the start-failure dialog opens: the data folder, or the nearest
// one above it that exists.
#include "app.h"
#include "files.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

using namespace kalnora::testing;

TEST(AppLogic, NearestFolderClimbsToOneThatExists) {
    tempFolder root;
    makeFolder(root / "a");
    writeFile(root / "a\\file.txt", "x");
    EXPECT_EQ(nearestFolder(root / "a"), root / "a");
    EXPECT_EQ(nearestFolder(root / "a\\b\\c"), root / "a");
    EXPECT_EQ(nearestFolder(root / "a\\file.txt"), root / "a") << "a file is no folder";
    EXPECT_EQ(nearestFolder("Q:\\gone\\data"), "Q:\\") << "a drive that is gone ends at its root";
}

} // namespace
} // namespace kalnora
