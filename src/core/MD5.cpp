#include "tarnfold/core/MD5.h"

#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/Hex.h"

#include <wx/filefn.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace tarnfold
{

namespace
{
const unsigned char MD5_PADDING[64] = {0x80};

// Odd multipliers for a non-zero seed, one per chaining word.
constexpr uint32_t SEED_MULTIPLIER[4] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu};

inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

inline uint32_t LoadLe32(const unsigned char* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, sizeof v); // one unaligned load on little-endian machines
    return v;
#else
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
#endif
}
inline void StoreLe32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
#define MD5_STEP(f, a, b, c, d, x, s, ac) a = b + Rotl(a + f(b, c, d) + x + ac, s)

void MD5_Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

CMd5::CMd5(unsigned long seed) : m_nSeed(seed)
{
    Reset();
}

void CMd5::Reset()
{
    static constexpr uint32_t INITIAL[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    m_count[0] = m_count[1] = 0;
    for (int i = 0; i < 4; ++i)
        m_state[i] = INITIAL[i] + static_cast<uint32_t>(m_nSeed) * SEED_MULTIPLIER[i];
    std::memset(m_buffer, 0, sizeof m_buffer);
}

void CMd5::Update(const void* data, size_t size)
{
    // Add counts in 32 bits; larger pieces go in parts.
    constexpr size_t MAX_PART = 1u << 30;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < size;)
    {
        const size_t part = size - done < MAX_PART ? size - done : MAX_PART;
        Add(bytes + done, static_cast<unsigned int>(part));
        done += part;
    }
}

void CMd5::Add(const unsigned char* data, unsigned int length)
{
    unsigned int index = (m_count[0] >> 3) & 0x3F;
    const uint32_t bits = static_cast<uint32_t>(length) << 3;
    m_count[0] += bits;
    if (m_count[0] < bits)
        ++m_count[1];
    m_count[1] += static_cast<uint32_t>(length) >> 29;

    const unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen)
    {
        std::memcpy(m_buffer + index, data, partLen);
        MD5_Transform(m_state, m_buffer);
        // Whole blocks are digested straight from the caller's data.
        for (i = partLen; i + 63 < length; i += 64)
            MD5_Transform(m_state, data + i);
        index = 0;
    }
    std::memcpy(m_buffer + index, data + i, length - i);
}

wxString CMd5::Finish()
{
    unsigned char bits[8];
    StoreLe32(bits, m_count[0]);
    StoreLe32(bits + 4, m_count[1]);
    const unsigned int index = (m_count[0] >> 3) & 0x3F;
    const unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    Add(MD5_PADDING, padLen);
    Add(bits, 8);
    unsigned char digest[DIGEST_BYTES];
    for (int i = 0; i < 4; ++i)
        StoreLe32(digest + 4 * i, m_state[i]);
    Reset();
    return LowerHex(digest, sizeof digest);
}

wxString CMd5::OfFile(const wxString& path)
{
    if (!wxFileExists(path))
        return wxString();
    CMd5 digest;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.fn_str(), "rb"));
    if (file)
    {
        // Large unbuffered reads straight into one block: a big file costs
        // few system calls and no extra copy. A short read (end of file or an
        // error) ends the digest after its bytes are taken in.
        std::unique_ptr<unsigned char[]> block(new unsigned char[FILE_BLOCK_SIZE]);
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
        size_t got;
        do
        {
            got = std::fread(block.get(), 1, FILE_BLOCK_SIZE, file.get());
            digest.Update(block.get(), got);
        } while (got == FILE_BLOCK_SIZE);
    }
    return digest.Finish();
}

wxString CMd5::OfBytes(const void* data, size_t size)
{
    CMd5 digest;
    digest.Update(data, size);
    return digest.Finish();
}

} // namespace tarnfold
