// SHA-256 of bytes fed in pieces and of whole files.
#include "TestSupport.h"

#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/Sha256.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
const char EMPTY[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char ABC[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// FIPS 180-2's two-block message.
const char TWO_BLOCKS_TEXT[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char TWO_BLOCKS[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

// Deterministic test bytes: each one is the low eight bits of (i * 131) ^ (i >> 9). For example, i
// = 2 gives 262, stored as 6, and i = 512 gives 67072 ^ 1, stored as 1.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}
} // namespace

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(CSha256::OfBytes("", 0), EMPTY);
    EXPECT_EQ(CSha256::OfBytes("abc", 3), ABC);
    EXPECT_EQ(CSha256::OfBytes(TWO_BLOCKS_TEXT, sizeof TWO_BLOCKS_TEXT - 1), TWO_BLOCKS);
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest)
{
    const std::string bytes = Pattern(3 * FILE_BLOCK_SIZE + 5);
    const wxString whole = CSha256::OfBytes(bytes.data(), bytes.size());
    // Sizes 63, 64 and 65 fall just under, on and just over the 64-byte SHA-256 block, so Update
    // must carry partial blocks between calls.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(16384 + 3)})
    {
        CSha256 digest;
        for (size_t at = 0; at < bytes.size(); at += piece)
            digest.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(digest.Finish(), whole) << piece;
    }
    // Finish starts a new digest; Reset drops what was fed.
    CSha256 digest;
    digest.Update("abc", 3);
    EXPECT_EQ(digest.Finish(), ABC);
    // The first Finish left the digest empty, so finishing again yields the digest of no input.
    EXPECT_EQ(digest.Finish(), EMPTY);
    digest.Update("xyz", 3);
    digest.Reset();
    digest.Update("abc", 3);
    EXPECT_EQ(digest.Finish(), ABC);
}

TEST(Sha256, FileDigest)
{
    TempDir dir;
    // One byte past two file blocks, so the file size is not a whole number of blocks.
    const std::string bytes = Pattern(2 * FILE_BLOCK_SIZE + 1);
    WriteFile(dir / "big", bytes);
    WriteFile(dir / "empty", "");
    WriteFile(dir / "abc", "abc");
    EXPECT_EQ(CSha256::OfFile(dir / "big"), CSha256::OfBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(CSha256::OfFile(dir / "empty"), EMPTY);
    EXPECT_EQ(CSha256::OfFile(dir / "abc"), ABC);
    // OfFile reports a failure as an empty string rather than a digest: here for a missing path,
    // and below for a folder and an empty path.
    EXPECT_EQ(CSha256::OfFile(dir / "missing"), "");
    EXPECT_EQ(CSha256::OfFile(dir.path()), "") << "a folder is no file";
    EXPECT_EQ(CSha256::OfFile(""), "");
}

TEST(Sha256, HexDigestForm)
{
    EXPECT_TRUE(CSha256::IsHexDigest(ABC));
    EXPECT_TRUE(CSha256::IsHexDigest(wxString(ABC).Upper()));
    // Only exactly 64 hex digits in either case pass: one fewer, one more, or a non-hex letter at
    // the right length is refused.
    EXPECT_FALSE(CSha256::IsHexDigest(wxString(ABC).Mid(1)));
    EXPECT_FALSE(CSha256::IsHexDigest(wxString(ABC) + "0"));
    EXPECT_FALSE(CSha256::IsHexDigest(wxString(ABC).Mid(1) + "g"));
    EXPECT_FALSE(CSha256::IsHexDigest(""));
}

} // namespace tarnfold
