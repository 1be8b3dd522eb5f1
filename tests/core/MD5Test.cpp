/*
 * Tests CMd5 against the RFC 1321 reference vectors and checks that splitting input over many
 * Update calls changes nothing. It pins the seeded variant to known answers and to its starting
 * chaining words. It also compares digests from OfFile with in-memory digests and with the md5sum
 * tool.
 */
#include "TestSupport.h"

#include "tarnfold/core/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Hashes the whole buffer in one Update call; the default seed 0 gives plain MD5, as the first
// seeded case confirms.
std::string Digest(const std::string& data, unsigned long seed = 0)
{
    CMd5 digest(seed);
    digest.Update(data.data(), data.size());
    return digest.Finish().ToStdString();
}
} // namespace

TEST(MD5, Rfc1321TestSuite)
{
    struct
    {
        const char* input;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : suite)
        EXPECT_EQ(Digest(c.input), c.digest) << '"' << c.input << '"';
}

TEST(MD5, PiecewiseUpdatesEqualOneUpdate)
{
    std::string data(1000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data)
        ch = static_cast<char>(rng());
    const std::string whole = Digest(data);
    // MD5 works in 64-byte blocks, so pieces of 63, 64, 65 and 127 bytes leave the internal buffer
    // partly filled, exactly full or spilling over between calls.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 999u})
    {
        CMd5 digest;
        for (size_t at = 0; at < data.size(); at += piece)
            digest.Update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(digest.Finish().ToStdString(), whole) << "pieces of " << piece;
    }
}

// A seed adds seed times a per-word odd multiplier (mod 2^32) to RFC 1321's
// initial words. The digests below come from an independent implementation
// of RFC 1321 started from those words, not from this code.
TEST(MD5, SeededDigestsMatchKnownAnswers)
{
    // 200 bytes make three full 64-byte blocks plus a partial one, so the seed's effect is checked
    // beyond the first block.
    const std::string a200(200, 'a');
    struct
    {
        unsigned long seed;
        std::string input;
        const char* digest;
    } cases[] = {
        {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {1, "", "67c2b2da202a6744f5f05e0a3ca01936"},
        {1, "abc", "eb5f8a825513fefe6604e28a4e26ce34"},
        {2, "abc", "b98e71fc8082620073a11361badc105c"},
        {5, "abc", "dfb5b6b85b861668f7fe4ad46dfdd019"},
        {5, a200, "fd157b2b6665c2a2cd2c1249ef3231d5"},
        {0xFFFFFFFFul, "abc", "7b1ae6702cd5a9d8261aaa17954c929d"},
        // Only the seed's low 32 bits count (the sum is taken mod 2^32).
        {0x100000001ul, "abc", "eb5f8a825513fefe6604e28a4e26ce34"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Digest(c.input, c.seed), c.digest)
            << "seed " << c.seed << ", " << c.input.size() << " bytes";

    // GetChainingWords exposes the four starting words before any Update, so the seed arithmetic
    // is checked apart from the hashing itself.
    const CMd5 seeded(5);
    EXPECT_EQ(seeded.GetChainingWords()[0], 0x7e5a8376u);
    EXPECT_EQ(seeded.GetChainingWords()[1], 0x8d689fdcu);
    EXPECT_EQ(seeded.GetChainingWords()[2], 0x6638442fu);
    EXPECT_EQ(seeded.GetChainingWords()[3], 0xd75aec61u);
}

TEST(MD5, FileDigest)
{
    TempDir dir;
    // Sizes just under, at and over 2048, plus 0, 4096 and 100000, check that reading a file gives
    // the same digest as hashing its bytes in memory.
    struct
    {
        size_t size;
    } cases[] = {{0}, {1}, {2047}, {2048}, {2049}, {4096}, {100000}};
    for (const auto& c : cases)
    {
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            data[i] = static_cast<char>(i * 31 + 7);
        const std::string path = dir / ("f" + std::to_string(c.size));
        WriteFile(path, data);
        EXPECT_EQ(CMd5::OfFile(path).ToStdString(), Digest(data)) << c.size;
    }
}

TEST(MD5, MissingFileHasNoDigest)
{
    EXPECT_EQ(CMd5::OfFile("/nonexistent/file"), "");
}

TEST(MD5, MatchesMd5sumOnAFewMebibytes)
{
    TempDir dir;
    const std::string path = dir / "random.bin";
    // 5242887 is 5 MiB plus 7 bytes, so the final block is partial and needs padding.
    ASSERT_EQ(Shell("head -c 5242887 /dev/urandom > '" + path + "'"), 0);
    ASSERT_EQ(Shell("md5sum '" + path + "' | cut -c1-32 > '" + dir / "sum" + "'"), 0);
    // md5sum prints the hex digest before the file name; cut keeps the 32 hex characters and ends
    // the line with a newline, hence the appended "\n".
    EXPECT_EQ(CMd5::OfFile(path).ToStdString() + "\n", ReadFile(dir / "sum"));
}

} // namespace tarnfold
