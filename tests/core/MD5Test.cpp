#include "TestSupport.h"

#include "tarnfold/core/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace tarnfold_test;

namespace
{
std::string Hex(const unsigned char digest[16])
{
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
    {
        s += HEX[digest[i] >> 4];
        s += HEX[digest[i] & 15];
    }
    return s;
}

std::string Digest(const std::string& data, unsigned long seed = 0)
{
    MD5_CTX ctx;
    MD5Init(&ctx, seed);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()),
              static_cast<unsigned>(data.size()));
    MD5Final(&ctx);
    return Hex(ctx.digest);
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
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 999u})
    {
        MD5_CTX ctx;
        MD5Init(&ctx, 0);
        for (size_t at = 0; at < data.size(); at += piece)
        {
            const size_t n = std::min(piece, data.size() - at);
            MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data() + at),
                      static_cast<unsigned>(n));
        }
        MD5Final(&ctx);
        EXPECT_EQ(Hex(ctx.digest), whole) << "pieces of " << piece;
    }
}

TEST(MD5, SeedChangesTheInitialState)
{
    EXPECT_EQ(Digest("abc", 0), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_NE(Digest("abc", 1), Digest("abc", 0));
    EXPECT_NE(Digest("abc", 1), Digest("abc", 2));
    EXPECT_EQ(Digest("abc", 5), Digest("abc", 5));
}

TEST(MD5, FileDigestAndByteCount)
{
    TempDir dir;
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
        MD5_CTX ctx;
        EXPECT_EQ(md5file(path, 0, &ctx), c.size);
        EXPECT_EQ(Hex(ctx.digest), Digest(data)) << c.size;
    }
}

TEST(MD5, MissingFileReadsAsEmpty)
{
    MD5_CTX ctx;
    EXPECT_EQ(md5file("/nonexistent/file", 0, &ctx), 0u);
    EXPECT_EQ(Hex(ctx.digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, MatchesMd5sumOnAFewMebibytes)
{
    TempDir dir;
    const std::string path = dir / "random.bin";
    ASSERT_EQ(Shell("head -c 5242887 /dev/urandom > '" + path + "'"), 0);
    ASSERT_EQ(Shell("md5sum '" + path + "' | cut -c1-32 > '" + dir / "sum" + "'"), 0);
    MD5_CTX ctx;
    EXPECT_EQ(md5file(path, 0, &ctx), 5242887u);
    EXPECT_EQ(Hex(ctx.digest) + "\n", ReadFile(dir / "sum"));
}
