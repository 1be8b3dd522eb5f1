// MD5 message digest (RFC 1321) with an optional seed, and a whole-file
// digest. Pure functions over a caller-owned context; safe on any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>

struct MD5_CTX
{
    uint32_t count[2];        // message length in bits, low word first (mod 2^64)
    uint32_t state[4];        // chaining values A, B, C, D
    unsigned char buffer[64]; // the block being filled
    unsigned char digest[16]; // valid after MD5Final
};

extern const unsigned char MD5_PADDING[64];

// Seed 0 gives RFC 1321's initial state; another seed adds seed times a
// per-word odd multiplier to each initial word (mod 2^32).
void MD5Init(MD5_CTX* ctx, unsigned long seed = 0);
void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int length);
void MD5Final(MD5_CTX* ctx);
void MD5_Transform(uint32_t state[4], const unsigned char block[64]);

// Digests the whole file at path into ctx; returns the bytes read. A file
// that cannot be opened reads as empty; a read error stops the digest there.
unsigned long long md5file(wxString path, unsigned long seed, MD5_CTX* ctx);
