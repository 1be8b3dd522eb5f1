// CMd5: the MD5 message digest (RFC 1321) of bytes fed in pieces, with an
// optional seed; the same shape as CSha256. Digests are written as 32
// lower-case hex digits. MD5 names a manifest's files and a journal's
// plan; it guards against damage, not against an attacker (SHA-256 and the
// signatures do that).
//
// One object per digest, used on one thread; the static helpers may run on
// any thread.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

namespace tarnfold
{

class CMd5
{
public:
    static constexpr size_t DIGEST_BYTES = 16;
    static constexpr size_t HEX_LENGTH = 2 * DIGEST_BYTES;

    // Seed 0 gives RFC 1321's initial state; another seed adds seed times a
    // per-word odd multiplier to each initial word (mod 2^32).
    explicit CMd5(unsigned long seed = 0);

    // Adds size bytes to the digest.
    void Update(const void* data, size_t size);
    // The digest of everything added since construction or the last
    // Finish/Reset (lower-case hex); the object then starts a new digest
    // with the same seed.
    wxString Finish();
    // Drops what was added so far.
    void Reset();
    // The chaining words A, B, C, D as they stand: right after
    // construction or Reset, the seeded initial words.
    const uint32_t* GetChainingWords() const { return m_state; }

    // The digest of the whole file at path, read in blocks; empty when no
    // file exists there. A read error ends the digest at the bytes read.
    static wxString OfFile(const wxString& path);
    // The digest of size bytes in memory.
    static wxString OfBytes(const void* data, size_t size);

private:
    void Add(const unsigned char* data, unsigned int length);

    unsigned long m_nSeed;
    uint32_t m_count[2];        // message length in bits, low word first (mod 2^64)
    uint32_t m_state[4];        // chaining values A, B, C, D
    unsigned char m_buffer[64]; // the block being filled
};

} // namespace tarnfold
