/*
 * Checks that FileSize gives a file's byte count, or NO_FILE_SIZE for a missing path or a folder,
 * and that CMd5::OfFile gives a file's hex MD5, or an empty string when the file is missing.
 */
#include "TestSupport.h"

#include "tarnfold/core/FileSize.h"
#include "tarnfold/core/MD5.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

TEST(FileSize, SizeAndDigestOfAFile)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "abc", "abc");
    EXPECT_EQ(FileSize(dir / "missing"), NO_FILE_SIZE);
    EXPECT_EQ(FileSize(dir / "empty"), 0);
    EXPECT_EQ(FileSize(dir / "abc"), 3);
    EXPECT_EQ(FileSize(dir.path()), NO_FILE_SIZE); // a folder is no file

    EXPECT_EQ(CMd5::OfFile(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CMd5::OfFile(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CMd5::OfFile(dir / "missing"), "");
}

TEST(FileSize, FileOfFourGibibytesMeasuresRight)
{
    TempDir dir;
    // 4294967297 is 2^32 + 1, so a size held in 32 bits would come out as 1.
    ASSERT_EQ(Shell("truncate -s 4294967297 '" + dir / "big" + "'"), 0);
    EXPECT_EQ(FileSize(dir / "big"), 4294967297LL);
}

} // namespace tarnfold
