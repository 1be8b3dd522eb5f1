/*
 * Checks how CProgressWeight turns sizes into progress points, in bands of 10 to 50 points with 0
 * for empty or negative sizes. The same bands are reached through an int (OfSize), a 64-bit length
 * (OfLength), a file measured on disk at call time (OfFile) and an action (OfAction). Only a copy
 * scores, by its first path.
 */
#include "InstallFixture.h"

#include "tarnfold/install/ProgressWeight.h"
#include "tarnfold/model/Actions.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarnfold
{

using install_test::InstallTest;

namespace
{
// One size in bytes and the points it must score; the table pairs them at both edges of each band.
struct SizeCase
{
    long long size;
    int points;
};

// Both sides of every band boundary, and the 64-bit lengths of big files.
const SizeCase SIZE_CASES[] = {
    {-1, 0},
    {0, 0},
    {1, 10},
    {1048576, 10},
    {1048577, 20},
    {2621440, 20},
    {2621441, 30},
    {5242880, 30},
    {5242881, 40},
    {10485760, 40},
    {10485761, 50},
    {2147483647, 50},
    {4294967296LL + 5, 50},
    {-4294967296LL, 0},
};

class PointsBySize : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(PointsBySize, FollowsTheBands)
{
    const SizeCase c = GetParam();
    // Only sizes that fit an int go to OfSize, because the cast of 4294967296 + 5 would wrap;
    // OfLength gets every case.
    if (c.size >= INT32_MIN && c.size <= INT32_MAX)
    {
        EXPECT_EQ(CProgressWeight::OfSize(static_cast<int>(c.size)), c.points);
    }
    EXPECT_EQ(CProgressWeight::OfLength(c.size), c.points);
}

INSTANTIATE_TEST_SUITE_P(Bands, PointsBySize, ::testing::ValuesIn(SIZE_CASES));

using ProgressWeightTest = InstallTest;

TEST_F(ProgressWeightTest, PathIsMeasuredAsItIsNow)
{
    const std::string file = Path("f.bin");
    EXPECT_EQ(CProgressWeight::OfFile(wxString::FromUTF8(file)), 0) << "missing";
    tarnfold_test::WriteFile(file, "");
    EXPECT_EQ(CProgressWeight::OfFile(wxString::FromUTF8(file)), 0) << "empty";
    // truncate grows the empty file to one byte past 1048576, so the file moves from 0 points into
    // the 20-point band.
    ASSERT_EQ(::truncate(file.c_str(), 1048577), 0);
    EXPECT_EQ(CProgressWeight::OfFile(wxString::FromUTF8(file)), 20);
    EXPECT_EQ(CProgressWeight::OfFile(wxString::FromUTF8(m_dir.path())), 0)
        << "a folder is not a file";
}

TEST_F(ProgressWeightTest, OnlyCopiesCarryPoints)
{
    const wxString file = wxString::FromUTF8(Path("big.bin"));
    tarnfold_test::WriteFile(Path("big.bin"), "");
    // 3 * 1048576 = 3145728 bytes, which lies between 2621441 and 5242880, so the copy below must
    // score 30.
    ASSERT_EQ(::truncate(Path("big.bin").c_str(), 3 * 1048576), 0);
    const wxString missing = wxString::FromUTF8(Path("missing.bin"));

    CActionCopy copy(file, missing, true);
    // Same paths reversed: a copy whose first path is missing scores 0 even though its second path
    // exists, so the copy is weighed by its source.
    CActionCopy copyOfMissing(missing, file, true);
    CActionDelete remove(file, false);
    CActionChmod chmod(file, false);
    CActionDownload download(file, true);
    EXPECT_EQ(CProgressWeight::OfAction(&copy), 30);
    EXPECT_EQ(CProgressWeight::OfAction(&copyOfMissing), 0);
    EXPECT_EQ(CProgressWeight::OfAction(&remove), 0);
    EXPECT_EQ(CProgressWeight::OfAction(&chmod), 0);
    EXPECT_EQ(CProgressWeight::OfAction(&download), 0);
}
} // namespace

} // namespace tarnfold
