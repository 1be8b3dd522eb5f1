// Minisign signatures (Ed25519, libsodium), as the `minisign` tool writes
// and reads them, so that publishers sign with that tool or ours and the
// updater checks against keys compiled into it.
//
// Formats (all base64 is the standard alphabet with padding; lines end with
// "\n", a "\r" before it is ignored):
//
//   public key   "untrusted comment: <text>"
//                base64("Ed" || key id (8) || Ed25519 public key (32))  -> "RW..."
//   signature    "untrusted comment: <text>"
//                base64(algorithm (2) || key id (8) || signature (64))
//                "trusted comment: <text>"
//                base64(global signature (64))
//   secret key   "untrusted comment: <text>"
//                base64("Ed" || kdf ("Sc" or two zero bytes) || "B2" ||
//                       salt (32) || opslimit (8, LE) || memlimit (8, LE) ||
//                       keynum_sk (104))
//
// The signature algorithm is "ED" (prehashed: Ed25519 over the BLAKE2b-512
// digest of the message, minisign's default) or "Ed" (legacy: Ed25519 over
// the message itself, `minisign -S -l`); the global signature is Ed25519 over
// signature (64) || the trusted comment's bytes, so the trusted comment cannot
// be changed without the secret key. keynum_sk is key id (8) || Ed25519 secret
// key (64) || BLAKE2b-256("Ed" || key id || secret key) (32); with kdf "Sc" it
// is XORed with scrypt (crypto_pwhash_scryptsalsa208sha256) of the password
// under the salt and limits stored beside it. The unencrypted form (`minisign
// -W`) has two zero kdf bytes; minisign leaves its salt, limits and checksum
// zero there, which is accepted.
//
// Everything here is pure computation on caller-owned objects (plus file
// reads in VerifyFile): safe on any thread. Secret key bytes are wiped when
// their object goes.
#pragma once

#include <wx/string.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

// Why a signature is refused. Each reason has its own text (StatusText),
// meant for the log.
enum EMinisignStatus
{
    MINISIGN_VALID = 0,
    MINISIGN_NO_KEYS,
    MINISIGN_SIGNATURE_UNREADABLE,
    MINISIGN_MESSAGE_UNREADABLE,
    MINISIGN_TOO_LARGE,
    MINISIGN_NO_UNTRUSTED_COMMENT,
    MINISIGN_TRUNCATED,
    MINISIGN_BAD_SIGNATURE_LINE,
    MINISIGN_UNKNOWN_ALGORITHM,
    MINISIGN_NO_TRUSTED_COMMENT,
    MINISIGN_BAD_GLOBAL_SIGNATURE_LINE,
    MINISIGN_TRAILING_TEXT,
    MINISIGN_UNKNOWN_KEY,
    MINISIGN_BAD_SIGNATURE,
    MINISIGN_BAD_TRUSTED_COMMENT,
    MINISIGN_STATUS_COUNT
};

using MinisignKeyId = std::array<unsigned char, 8>;

// A key id as minisign prints it: the 8 bytes read as a little-endian
// 64-bit number, 16 upper-case hex digits.
std::string MinisignKeyIdText(const MinisignKeyId& id);

class CMinisignPublicKey
{
public:
    static constexpr size_t KEY_BYTES = 32;

    // Parses the base64 line of a public key file ("RW..."), or the whole
    // file (an untrusted comment line, then that line). White space around
    // the text is ignored. False with the reason in error.
    static bool Parse(const std::string& text, CMinisignPublicKey& key, std::string& error);

    // The "RW..." line.
    std::string ToBase64() const;
    // The public key file as minisign writes it (comment line, key line).
    std::string ToFileText() const;

    const MinisignKeyId& GetKeyId() const { return m_keyId; }
    std::string GetKeyIdText() const { return MinisignKeyIdText(m_keyId); }
    const std::array<unsigned char, KEY_BYTES>& GetKey() const { return m_key; }

private:
    // The publisher's secret key (tarnfold/publish/MinisignSecretKey.h)
    // fills in its public half.
    friend class CMinisignSecretKey;
    MinisignKeyId m_keyId{};
    std::array<unsigned char, KEY_BYTES> m_key{};
};

// The public keys a signature may be made with (several: key rotation).
class CMinisignKeySet
{
public:
    // Keys separated by ';', each as CMinisignPublicKey::Parse takes a line;
    // white space around each and empty entries are skipped. False (and the
    // set empty) with the reason in error when one does not parse or two
    // share a key id.
    static bool Parse(const std::string& list, CMinisignKeySet& keys, std::string& error);

    // False when a key with the same id is held already.
    bool Add(const CMinisignPublicKey& key);
    // The key with that id, or null.
    const CMinisignPublicKey* Find(const MinisignKeyId& id) const;
    bool IsEmpty() const { return m_keys.empty(); }
    size_t GetCount() const { return m_keys.size(); }
    const CMinisignPublicKey& GetKey(size_t index) const { return m_keys[index]; }

private:
    std::vector<CMinisignPublicKey> m_keys;
};

// A trusted comment read as tab-separated fields; a field holding ':' is
// a key:value field (the key is the text before the first ':', the value
// the rest, both taken as they are). Fields without ':' (minisign's
// "hashed") are kept in the list but have no key.
class CTrustedComment
{
public:
    // Keys of the fields the publisher's tool writes and the updater reads.
    static constexpr const char* FIELD_TIMESTAMP = "timestamp";
    static constexpr const char* FIELD_FILE = "file";
    static constexpr const char* FIELD_VERSION = "version";
    static constexpr const char* FIELD_EXPIRES = "expires";
    // The channel of a manifest published on a channel other than the
    // default one; written after "version", before "expires".
    static constexpr const char* FIELD_CHANNEL = "channel";

    CTrustedComment() = default;
    explicit CTrustedComment(const std::string& text);

    const std::string& GetText() const { return m_strText; }
    // Every field in order: (key, value); a field without ':' has an empty
    // key and the whole field as value.
    const std::vector<std::pair<std::string, std::string>>& GetFields() const { return m_fields; }

    // How many key:value fields have this key.
    int Count(const std::string& key) const;
    // The value of the one field with this key; false when there is none
    // or more than one (a repeated field is ambiguous and trusted as neither).
    bool Get(const std::string& key, std::string& value) const;
    // The one field with this key as a plain decimal number (digits only,
    // no sign, at most 18 digits); false when absent, repeated or malformed.
    bool GetNumber(const std::string& key, long long& value) const;

    // Passed as now to CheckBindings: the expiry is not looked at (an
    // install the user postponed).
    static constexpr long long NO_EXPIRY_CHECK = -1;
    // Checks what a publisher's signature binds the manifest to: the
    // "version" field, when present, must equal version exactly; the
    // "expires" field, when present, must not lie before now (seconds
    // since 1970; unless now is NO_EXPIRY_CHECK). Either field repeated, or
    // "expires" that is no plain number, fails. Empty when everything
    // holds, else the reason (for the log).
    std::string CheckBindings(const std::string& version, long long now) const;
    // Checks the channel binding: a manifest of a channel other than the
    // default (channel not empty) must be signed with exactly one
    // "channel" field equal to it; the default channel's manifest must be
    // signed without one. Empty when it holds, else the reason.
    std::string CheckChannel(const std::string& channel) const;

    // Joins key:value fields with tabs. Keys must hold no ':' and neither
    // may hold a tab or a line break (not checked).
    static std::string Make(const std::vector<std::pair<std::string, std::string>>& fields);

private:
    std::string m_strText;
    std::vector<std::pair<std::string, std::string>> m_fields;
};

// A signature file's contents; Parse checks the form only.
class CMinisignSignature
{
public:
    enum EAlgorithm
    {
        ALGORITHM_LEGACY,    // "Ed": Ed25519 over the message
        ALGORITHM_PREHASHED, // "ED": Ed25519 over BLAKE2b-512 of the message
    };
    static constexpr size_t SIGNATURE_BYTES = 64;
    // Largest signature file read (minisign's comments are at most 1024 and
    // 8192 bytes).
    static constexpr size_t MAX_FILE_BYTES = 16 * 1024;

    // MINISIGN_VALID when text has a signature file's form; otherwise the
    // first thing wrong with it.
    static EMinisignStatus Parse(const std::string& text, CMinisignSignature& signature);
    // The file text (four lines, each ending with "\n").
    std::string ToFileText() const;

    EAlgorithm GetAlgorithm() const { return m_eAlgorithm; }
    const MinisignKeyId& GetKeyId() const { return m_keyId; }
    std::string GetKeyIdText() const { return MinisignKeyIdText(m_keyId); }
    const std::string& GetUntrustedComment() const { return m_strUntrustedComment; }
    const std::string& GetTrustedComment() const { return m_strTrustedComment; }

private:
    friend class CMinisign;
    // Signing (tarnfold/publish/MinisignSecretKey.h) fills in a signature.
    friend class CMinisignSecretKey;
    EAlgorithm m_eAlgorithm = ALGORITHM_PREHASHED;
    MinisignKeyId m_keyId{};
    std::array<unsigned char, SIGNATURE_BYTES> m_signature{};
    std::string m_strUntrustedComment;
    std::string m_strTrustedComment;
    std::array<unsigned char, SIGNATURE_BYTES> m_globalSignature{};
};

// The outcome of a verification.
struct CMinisignVerdict
{
    EMinisignStatus m_eStatus = MINISIGN_NO_KEYS;
    // The key id the signature names (once the file parsed), else empty.
    std::string m_strKeyId;
    // The trusted comment; set only for a valid signature.
    CTrustedComment m_trustedComment;
    // The algorithm of a valid signature.
    CMinisignSignature::EAlgorithm m_eAlgorithm = CMinisignSignature::ALGORITHM_PREHASHED;

    bool IsValid() const { return m_eStatus == MINISIGN_VALID; }
    // The status text, with the key id where it says something
    // ("signed by an unknown key (key id 0123456789ABCDEF)").
    std::string Describe() const;
};

class CMinisign
{
public:
    // A signature file's name is the signed file's name followed by this
    // (and its URL the signed file's URL).
    static constexpr const char* SIGNATURE_SUFFIX = ".minisig";
    // Largest message VerifyFile reads whole for a legacy ("Ed") signature;
    // a prehashed one is digested as a stream, whatever its size.
    static constexpr long long MAX_LEGACY_MESSAGE_BYTES = 64LL * 1024 * 1024;

    // The text of a status, without a key id.
    static const char* StatusText(EMinisignStatus status);

    // Checks that signatureText is a signature of message by one of keys
    // with a valid signature over its trusted comment.
    static CMinisignVerdict Verify(const CMinisignKeySet& keys, const std::string& signatureText,
                                   const std::string& message);
    // The same with the signature file (at most MAX_FILE_BYTES) and the
    // signed file read from disk.
    static CMinisignVerdict VerifyFile(const CMinisignKeySet& keys, const wxString& signaturePath,
                                       const wxString& messagePath);

    // BLAKE2b-512 of a file (the prehashed form's message); false when it
    // cannot be read to its end.
    static bool Blake2b512OfFile(const wxString& path, std::array<unsigned char, 64>& digest);

private:
    static CMinisignVerdict Check(const CMinisignKeySet& keys, const CMinisignSignature& signature,
                                  const unsigned char* signedBytes, size_t size);
};

} // namespace tarnfold
