// CMinisignSecretKey: a minisign secret key for the publisher's tools:
// generation, its file (encrypted or not, the formats in
// tarnfold/core/Minisign.h) and signing. The updater itself only verifies
// (Minisign.h) and carries none of this.
//
// Pure computation on the object (plus a file read in SignFile): one
// object per thread. Owns the key bytes and wipes them on destruction.
#pragma once

#include "tarnfold/core/Minisign.h"

#include <wx/string.h>

#include <array>
#include <string>

namespace tarnfold
{

class CMinisignSecretKey
{
public:
    // Cost of the password-based key derivation of an encrypted key file:
    // libsodium's scrypt "sensitive" limits (1 GiB, seconds; minisign's
    // default) or "interactive" ones (16 MiB, milliseconds).
    enum EKdfCost
    {
        KDF_SENSITIVE,
        KDF_INTERACTIVE,
    };
    static constexpr size_t SECRET_BYTES = 64;
    // Longest trusted comment Sign writes (minisign reads up to 8 KiB lines).
    static constexpr size_t MAX_TRUSTED_COMMENT_BYTES = 4096;

    CMinisignSecretKey() = default;
    ~CMinisignSecretKey();
    CMinisignSecretKey(const CMinisignSecretKey&) = delete;
    CMinisignSecretKey& operator=(const CMinisignSecretKey&) = delete;

    // A fresh key pair with a random key id.
    bool Generate();

    // True when text is a secret key file whose key is password-encrypted.
    static bool IsEncrypted(const std::string& text);
    // Reads a secret key file. An encrypted one is decrypted with password
    // (ignored for an unencrypted one); a wrong password shows as a
    // checksum mismatch. False with the reason in error.
    bool Parse(const std::string& text, const std::string& password, std::string& error);
    // The key file encrypted under password (scrypt with the given cost).
    bool ToEncryptedFileText(const std::string& password, EKdfCost cost, std::string& text) const;
    // The key file without encryption (as `minisign -W` writes it, with
    // the checksum filled in).
    std::string ToUnencryptedFileText() const;

    bool IsLoaded() const { return m_bLoaded; }
    CMinisignPublicKey GetPublicKey() const;

    // Signs message in the prehashed ("ED") form with the trusted comment
    // (one line: no "\n" or "\r"). False when the comment is not one line
    // or longer than MAX_TRUSTED_COMMENT_BYTES.
    bool Sign(const std::string& message, const std::string& trustedComment,
              CMinisignSignature& signature) const;
    // The same over a file, digested as a stream.
    bool SignFile(const wxString& path, const std::string& trustedComment,
                  CMinisignSignature& signature) const;

private:
    bool SignDigest(const std::array<unsigned char, 64>& digest, const std::string& trustedComment,
                    CMinisignSignature& signature) const;
    std::string FileText(const unsigned char kdf[2], const unsigned char* salt,
                         unsigned long long opslimit, unsigned long long memlimit,
                         const unsigned char* mask) const;

    bool m_bLoaded = false;
    MinisignKeyId m_keyId{};
    std::array<unsigned char, SECRET_BYTES> m_secret{};
};

} // namespace tarnfold
