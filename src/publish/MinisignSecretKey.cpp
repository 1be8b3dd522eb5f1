/*
 * Reads, writes and uses a minisign Ed25519 secret key with libsodium. Parse decodes the key
 * file's second line and undoes the scrypt mask when the file is encrypted; it accepts the key
 * only when its BLAKE2b checksum and its public half both match. Generate makes a fresh key
 * instead. FileText lays the same fields out again, and the two export methods choose either no
 * mask or a mask derived from a password and a fresh salt. Signing needs a loaded key: it signs a
 * BLAKE2b-512 digest, then signs that signature together with the trusted comment. Secret bytes on
 * the stack live in CWiped buffers, and the member key is wiped in the destructor.
 */
#include "tarnfold/publish/MinisignSecretKey.h"

#include "tarnfold/core/MinisignText.h"

#include <sodium/core.h>
#include <sodium/crypto_generichash.h>
#include <sodium/crypto_pwhash_scryptsalsa208sha256.h>
#include <sodium/crypto_sign.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <cstring>

namespace tarnfold
{

namespace
{
// The two KDF bytes of the decoded line: the rest of the key is either scrypt-masked or stored in
// the clear.
const unsigned char KDF_SCRYPT[2] = {'S', 'c'};
const unsigned char KDF_NONE[2] = {0, 0};
const unsigned char CHECKSUM_BLAKE2B[2] = {'B', '2'};

constexpr size_t KEY_ID_BYTES = sizeof(MinisignKeyId);
constexpr size_t SALT_BYTES = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t CHECKSUM_BYTES = 32;
// The masked part of the line: key id, secret key and checksum, in that order.
constexpr size_t KEYNUM_SK_BYTES = KEY_ID_BYTES + CMinisignSecretKey::SECRET_BYTES + CHECKSUM_BYTES;
// The decoded second line holds the algorithm, KDF and checksum names, then the salt, then
// opslimit and memlimit as 8-byte little-endian numbers, then the masked part. Parse and FileText
// share these offsets, so the salt starts at 6 and the masked part at 22 + SALT_BYTES.
constexpr size_t SECRET_LINE_BYTES = 2 + 2 + 2 + SALT_BYTES + 8 + 8 + KEYNUM_SK_BYTES;
// Key files from elsewhere may ask for more than minisign's "sensitive"
// limits, but not without bound: the derivation runs on this machine.
constexpr unsigned long long MAX_OPSLIMIT =
    4ULL * crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr unsigned long long MAX_MEMLIMIT =
    4ULL * crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

using Digest = std::array<unsigned char, 64>;

// BLAKE2b-256 of "Ed" || key id || secret key: the secret key file's check.
std::array<unsigned char, CHECKSUM_BYTES> SecretChecksum(const MinisignKeyId& id,
                                                         const unsigned char* secret)
{
    std::array<unsigned char, CHECKSUM_BYTES> checksum;
    crypto_generichash_state state;
    // An unkeyed hash whose output length is the 32-byte checksum size.
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, CMinisignText::ALGORITHM_ED25519,
                              sizeof CMinisignText::ALGORITHM_ED25519);
    crypto_generichash_update(&state, id.data(), id.size());
    crypto_generichash_update(&state, secret, CMinisignSecretKey::SECRET_BYTES);
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    // The state has absorbed the secret key, so it is wiped before returning.
    sodium_memzero(&state, sizeof state);
    return checksum;
}

// Secret bytes on the stack, wiped when they go.
template <size_t N> struct CWiped
{
    // Zero-initialised; the destructor wipes it on every return path, including the early error
    // returns in Parse.
    std::array<unsigned char, N> m_bytes{};
    ~CWiped() { sodium_memzero(m_bytes.data(), m_bytes.size()); }
    unsigned char* data() { return m_bytes.data(); }
};

} // namespace

CMinisignSecretKey::~CMinisignSecretKey()
{
    // The key is wiped when the object goes, whether it was loaded or not.
    sodium_memzero(m_secret.data(), m_secret.size());
}

bool CMinisignSecretKey::Generate()
{
    if (!CMinisignText::SodiumReady())
        return false;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // The key id is random, not derived from the key. The public key is not kept, because
    // libsodium's Ed25519 secret key holds it and GetPublicKey takes it from there.
    randombytes_buf(m_keyId.data(), m_keyId.size());
    m_bLoaded = crypto_sign_keypair(publicKey, m_secret.data()) == 0;
    return m_bLoaded;
}

CMinisignPublicKey CMinisignSecretKey::GetPublicKey() const
{
    CMinisignPublicKey key;
    key.m_keyId = m_keyId;
    // The result means something only once a key was generated or parsed.
    crypto_sign_ed25519_sk_to_pk(key.m_key.data(), m_secret.data());
    return key;
}

bool CMinisignSecretKey::IsEncrypted(const std::string& text)
{
    const std::vector<std::string> lines = CMinisignText::Lines(CMinisignText::Trim(text));
    unsigned char bytes[SECRET_LINE_BYTES];
    // Only the KDF bytes are looked at, and a line that cannot be decoded counts as not encrypted.
    const bool read =
        lines.size() >= 2 &&
        CMinisignText::FromBase64(CMinisignText::Trim(lines[1]), bytes, sizeof bytes) &&
        std::memcmp(bytes + 2, KDF_SCRYPT, 2) == 0;
    // The decoded line can hold a key in the clear, so it is wiped whatever the outcome.
    sodium_memzero(bytes, sizeof bytes);
    return read;
}

bool CMinisignSecretKey::Parse(const std::string& text, const std::string& password,
                               std::string& error)
{
    // Cleared first, so a failed parse leaves the object unusable for signing and export even if a
    // key was loaded before.
    m_bLoaded = false;
    if (!CMinisignText::SodiumReady())
    {
        error = "libsodium cannot start";
        return false;
    }
    const std::vector<std::string> lines = CMinisignText::Lines(CMinisignText::Trim(text));
    CWiped<SECRET_LINE_BYTES> file;
    if (lines.size() < 2 || !CMinisignText::StartsWith(lines[0], CMinisignText::UNTRUSTED_PREFIX) ||
        !CMinisignText::IsBlank(lines, 2) ||
        !CMinisignText::FromBase64(CMinisignText::Trim(lines[1]), file.data(), SECRET_LINE_BYTES))
    {
        error = "not a minisign secret key file";
        return false;
    }
    const unsigned char* bytes = file.data();
    const unsigned char* kdf = bytes + 2;
    const unsigned char* salt = bytes + 6;
    const unsigned long long opslimit = CMinisignText::LoadLittleEndian(salt + SALT_BYTES);
    const unsigned long long memlimit = CMinisignText::LoadLittleEndian(salt + SALT_BYTES + 8);
    // Points into the wiped buffer, so the unmasking below happens in place and is wiped with it.
    unsigned char* keynum = file.data() + SECRET_LINE_BYTES - KEYNUM_SK_BYTES;
    if (std::memcmp(bytes, CMinisignText::ALGORITHM_ED25519, 2) != 0 ||
        std::memcmp(bytes + 4, CHECKSUM_BLAKE2B, 2) != 0)
    {
        error = "unsupported secret key: not an Ed25519 key with a BLAKE2b checksum";
        return false;
    }
    const bool encrypted = std::memcmp(kdf, KDF_SCRYPT, 2) == 0;
    if (!encrypted && std::memcmp(kdf, KDF_NONE, 2) != 0)
    {
        error = "unsupported secret key encryption (neither scrypt nor none)";
        return false;
    }
    if (encrypted)
    {
        // Checked before the derivation, whose time and memory these numbers set; the limits of an
        // unencrypted file are neither checked nor used.
        if (opslimit > MAX_OPSLIMIT || memlimit > MAX_MEMLIMIT)
        {
            error = "the secret key asks for a key derivation beyond this tool's limits";
            return false;
        }
        CWiped<KEYNUM_SK_BYTES> mask;
        if (crypto_pwhash_scryptsalsa208sha256(mask.data(), KEYNUM_SK_BYTES, password.data(),
                                               password.size(), salt, opslimit,
                                               static_cast<size_t>(memlimit)) != 0)
        {
            error = "the key derivation failed (out of memory?)";
            return false;
        }
        // XOR with the derived mask is the same step FileText uses to mask, so it serves both to
        // encrypt and to decrypt.
        for (size_t i = 0; i < KEYNUM_SK_BYTES; ++i)
            keynum[i] ^= mask.data()[i];
    }
    MinisignKeyId id;
    std::memcpy(id.data(), keynum, KEY_ID_BYTES);
    const unsigned char* secret = keynum + KEY_ID_BYTES;
    const unsigned char* stored = secret + SECRET_BYTES;
    const auto checksum = SecretChecksum(id, secret);
    // minisign leaves the checksum of an unencrypted key zero.
    const bool checked = sodium_memcmp(checksum.data(), stored, CHECKSUM_BYTES) == 0 ||
                         (!encrypted && sodium_is_zero(stored, CHECKSUM_BYTES));
    if (!checked)
    {
        error = encrypted ? "wrong password (the decrypted key does not match its checksum)"
                          : "corrupt secret key (it does not match its checksum)";
        return false;
    }
    // The public half kept in the secret key must belong to its seed.
    CWiped<crypto_sign_SECRETKEYBYTES> rebuilt;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // Rebuilds the pair from the stored key's leading seed bytes; comparing the rebuilt key with
    // the stored one catches a stored public half that does not belong to the seed.
    crypto_sign_seed_keypair(publicKey, rebuilt.data(), secret);
    if (sodium_memcmp(rebuilt.data(), secret, SECRET_BYTES) != 0)
    {
        error = "corrupt secret key (its public half does not belong to it)";
        return false;
    }
    // Only now, after every check has passed, does the object take the new id and key.
    m_keyId = id;
    std::memcpy(m_secret.data(), secret, SECRET_BYTES);
    m_bLoaded = true;
    return true;
}

std::string CMinisignSecretKey::FileText(const unsigned char kdf[2], const unsigned char* salt,
                                         unsigned long long opslimit, unsigned long long memlimit,
                                         const unsigned char* mask) const
{
    CWiped<SECRET_LINE_BYTES> file;
    unsigned char* out = file.data();
    std::memcpy(out, CMinisignText::ALGORITHM_ED25519, 2);
    std::memcpy(out + 2, kdf, 2);
    std::memcpy(out + 4, CHECKSUM_BLAKE2B, 2);
    std::memcpy(out + 6, salt, SALT_BYTES);
    CMinisignText::StoreLittleEndian(out + 6 + SALT_BYTES, opslimit);
    CMinisignText::StoreLittleEndian(out + 6 + SALT_BYTES + 8, memlimit);
    // Fields go in the order Parse reads them. The checksum is computed over the clear key before
    // masking, which is why Parse checks it after unmasking.
    unsigned char* keynum = out + SECRET_LINE_BYTES - KEYNUM_SK_BYTES;
    std::memcpy(keynum, m_keyId.data(), KEY_ID_BYTES);
    std::memcpy(keynum + KEY_ID_BYTES, m_secret.data(), SECRET_BYTES);
    const auto checksum = SecretChecksum(m_keyId, m_secret.data());
    std::memcpy(keynum + KEY_ID_BYTES + SECRET_BYTES, checksum.data(), CHECKSUM_BYTES);
    if (mask)
        for (size_t i = 0; i < KEYNUM_SK_BYTES; ++i)
            keynum[i] ^= mask[i];
    const std::string comment = mask ? "encrypted" : "unencrypted";
    return std::string(CMinisignText::UNTRUSTED_PREFIX) + "minisign " + comment + " secret key " +
           MinisignKeyIdText(m_keyId) + "\n" + CMinisignText::ToBase64(out, SECRET_LINE_BYTES) +
           "\n";
}

bool CMinisignSecretKey::ToEncryptedFileText(const std::string& password, EKdfCost cost,
                                             std::string& text) const
{
    if (!m_bLoaded || !CMinisignText::SodiumReady())
        return false;
    const bool sensitive = cost == KDF_SENSITIVE;
    // KDF_SENSITIVE picks libsodium's sensitive limits and any other cost the interactive ones.
    // Both lie within MAX_OPSLIMIT and MAX_MEMLIMIT, so Parse accepts what this writes.
    const unsigned long long opslimit =
        sensitive ? crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE
                  : crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
    const unsigned long long memlimit =
        sensitive ? crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE
                  : crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
    unsigned char salt[SALT_BYTES];
    // A fresh salt on each call means two exports of one key under one password give different
    // files.
    randombytes_buf(salt, sizeof salt);
    CWiped<KEYNUM_SK_BYTES> mask;
    if (crypto_pwhash_scryptsalsa208sha256(mask.data(), KEYNUM_SK_BYTES, password.data(),
                                           password.size(), salt, opslimit,
                                           static_cast<size_t>(memlimit)) != 0)
        return false;
    text = FileText(KDF_SCRYPT, salt, opslimit, memlimit, mask.data());
    return true;
}

std::string CMinisignSecretKey::ToUnencryptedFileText() const
{
    // Without a KDF the salt and limits are unused and written as zeros; an unloaded key gives an
    // empty text.
    const unsigned char salt[SALT_BYTES] = {};
    return m_bLoaded ? FileText(KDF_NONE, salt, 0, 0, nullptr) : std::string();
}

bool CMinisignSecretKey::SignDigest(const std::array<unsigned char, 64>& digest,
                                    const std::string& trustedComment,
                                    CMinisignSignature& signature) const
{
    // The trusted comment must stay on one line and within MAX_TRUSTED_COMMENT_BYTES. When it does
    // not, or no key is loaded, signature is left untouched.
    if (!m_bLoaded || trustedComment.find_first_of("\r\n") != std::string::npos ||
        trustedComment.size() > MAX_TRUSTED_COMMENT_BYTES)
        return false;
    signature.m_eAlgorithm = CMinisignSignature::ALGORITHM_PREHASHED;
    signature.m_keyId = m_keyId;
    signature.m_strUntrustedComment = "signature from secret key " + MinisignKeyIdText(m_keyId);
    signature.m_strTrustedComment = trustedComment;
    // The first signature covers the 64-byte digest, not the message itself, which is the
    // prehashed form.
    crypto_sign_detached(signature.m_signature.data(), nullptr, digest.data(), digest.size(),
                         m_secret.data());
    // The global signature covers the first signature followed by the trusted comment, so the
    // comment cannot be changed without the key.
    std::string global(reinterpret_cast<const char*>(signature.m_signature.data()),
                       signature.m_signature.size());
    global += trustedComment;
    crypto_sign_detached(signature.m_globalSignature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         m_secret.data());
    return true;
}

bool CMinisignSecretKey::Sign(const std::string& message, const std::string& trustedComment,
                              CMinisignSignature& signature) const
{
    // Hashes the whole message in memory, whereas SignFile hashes a file.
    return CMinisignText::SodiumReady() &&
           SignDigest(CMinisignText::Blake2b512(message), trustedComment, signature);
}

bool CMinisignSecretKey::SignFile(const wxString& path, const std::string& trustedComment,
                                  CMinisignSignature& signature) const
{
    Digest digest;
    // The digest comes from CMinisign::Blake2b512OfFile, and signing happens only when that read
    // succeeds.
    return CMinisign::Blake2b512OfFile(path, digest) &&
           SignDigest(digest, trustedComment, signature);
}

} // namespace tarnfold
