// CSha256: the SHA-256 digest (libsodium) of bytes fed in pieces, so that a
// transfer can digest a file as its bytes arrive instead of reading it back.
// Digests are written as 64 lower-case hex digits.
//
// One object per digest, used on one thread; the static helpers may run on
// any thread.
#pragma once

#include <wx/string.h>

#include <sodium/crypto_hash_sha256.h>

#include <cstddef>

namespace tarnfold
{

class CSha256
{
public:
    static constexpr size_t DIGEST_BYTES = 32;
    static constexpr size_t HEX_LENGTH = 2 * DIGEST_BYTES;

    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;

    // Adds size bytes to the digest.
    void Update(const void* data, size_t size);
    // The digest of everything added since construction or the last
    // Finish/Reset (lower-case hex); the object then starts a new digest.
    wxString Finish();
    // Drops what was added so far.
    void Reset();

    // The digest of a whole regular file, read in blocks; empty when there
    // is no regular file at path or it cannot be read to its end.
    static wxString OfFile(const wxString& path);
    // The digest of size bytes in memory.
    static wxString OfBytes(const void* data, size_t size);
    // True for exactly 64 hex digits, either case.
    static bool IsHexDigest(const wxString& text);

private:
    crypto_hash_sha256_state m_state;
};

} // namespace tarnfold
