// CReleaseSigner: the publisher's side of signed updates. Generates a
// minisign-compatible key pair (the secret key file readable by its owner
// only, scrypt-encrypted under a password unless asked otherwise), loads a
// secret key, and signs a manifest the way the updater checks it: a
// prehashed minisign signature in "<manifest>.minisig" whose trusted
// comment binds the manifest's version and an expiry time:
//
//   timestamp:<now>\tfile:<manifest's name>\tversion:<v>\texpires:<now + days>
//
// and, for a manifest of a channel other than the default, the channel
// after the version: ...\tversion:<v>\tchannel:<name>\texpires:...
//
// (seconds since 1970). Signing reads the manifest with the updater's own
// reader first and refuses one it rejects, or one where a file to download
// has no sha256 (the updater refuses such a manifest under a key).
//
// For the tool process and its tests; one operation at a time, on one thread.
#pragma once

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <wx/string.h>

#include <string>

namespace tarnfold
{

// Where the password of a secret key comes from.
struct CPasswordSource
{
    // The first line of this file (without its line end); empty: asked at
    // the terminal (/dev/tty), without echo.
    wxString m_strFile;

    // The password; with confirm, a terminal asks twice. False with the
    // reason in error (no file, no terminal, the two answers differ).
    bool Read(const wxString& prompt, bool confirm, std::string& password, wxString& error) const;
};

struct CKeyFiles
{
    wxString m_strPublic;
    wxString m_strSecret;
    bool m_bEncrypted = true;
    CMinisignSecretKey::EKdfCost m_eCost = CMinisignSecretKey::KDF_SENSITIVE;
    bool m_bOverwrite = false; // replace existing key files
};

class CReleaseSigner
{
public:
    // A signature valid for longer than the updaters built alongside accept
    // (TARNFOLD_MAX_SIGNATURE_DAYS) would be refused by every one of them.
    static constexpr int MAX_VALID_DAYS = TARNFOLD_MAX_SIGNATURE_DAYS;
    static constexpr int DEFAULT_VALID_DAYS = MAX_VALID_DAYS < 30 ? MAX_VALID_DAYS : 30;
    static constexpr long long SECONDS_PER_DAY = 24 * 60 * 60;
    static constexpr const char* SIGNATURE_SUFFIX = CMinisign::SIGNATURE_SUFFIX;
    // Mode of the secret key file.
    static constexpr int SECRET_KEY_MODE = 0600;

    // Writes a new key pair: the public key file (minisign's form) and the
    // secret key file (mode 0600; encrypted under a password from password
    // unless files.m_bEncrypted is false). Refuses to replace existing
    // files unless m_bOverwrite. publicKey: the new public key.
    static bool GenerateKeys(const CKeyFiles& files, const CPasswordSource& password,
                             CMinisignPublicKey& publicKey, wxString& error);
    // Reads a secret key file, asking password for it when it is encrypted.
    static bool LoadSecretKey(const wxString& path, const CPasswordSource& password,
                              CMinisignSecretKey& key, wxString& error);

    // The trusted comment of a manifest signed at now (seconds since 1970).
    // channel: the manifest's; empty for the default channel (no field).
    static std::string TrustedComment(const wxString& fileName, const wxString& version,
                                      const std::string& channel, long long now, int validDays);
    // Signs the manifest at path into path + SIGNATURE_SUFFIX (through a
    // draft and a rename), valid for validDays (1 to MAX_VALID_DAYS) from now.
    // False, with nothing written, when the manifest is refused.
    static bool SignManifest(const wxString& path, const CMinisignSecretKey& key, int validDays,
                             long long now, wxString& error);

    // Writes text to path through a draft and a rename; with mode, the
    // file gets exactly that mode.
    static bool WriteTextFile(const wxString& path, const std::string& text, int mode,
                              wxString& error);
};

} // namespace tarnfold
