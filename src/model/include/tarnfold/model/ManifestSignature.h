// CManifestSignature: whether a manifest may be used under the publisher
// keys an updater was built with (CUpdateKeys). Two steps, around the
// reading of the manifest:
//
// - Verify, before the manifest is read: the signature file is a valid
//   minisign signature by one of the keys over the exact bytes of the
//   manifest file, with a valid signature over its trusted comment;
// - CheckContent, once the manifest is read: the trusted comment's
//   bindings hold (its "version" equals the manifest's, its "expires" has
//   not passed, unless the expiry is not to be applied), and every file
//   with a download action carries a sha256 digest (MD5 alone cannot stand
//   behind a signature) and a size (which bounds its download and decode).
//   The trusted comment must give an "expires" field, and it may lie at
//   most MAX_DAYS_AHEAD days after now (the build's
//   TARNFOLD_MAX_SIGNATURE_DAYS, 90 unless set).
//
// A false leaves the reason, meant for the log, in GetRefusal. Reads files
// only; one object per check, used on one thread. The keys are not owned
// and must outlive the object.
#pragma once

#include "tarnfold/core/Minisign.h"

#include <wx/string.h>

#include <string>

namespace tarnfold
{

class CUpdateInfo;
class CUpdateKeys;

class CManifestSignature
{
public:
    static constexpr long long SECONDS_PER_DAY = 24 * 60 * 60;
    // The furthest ahead a signature's expiry may lie, in days.
    static const long long MAX_DAYS_AHEAD;

    explicit CManifestSignature(const CUpdateKeys& keys) : m_keys(keys) {}

    // Why the expiry of comment is not acceptable at now (seconds since
    // 1970, or CTrustedComment::NO_EXPIRY_CHECK: only its presence is
    // checked); empty when it is.
    static std::string CheckExpiry(const CTrustedComment& comment, long long now);

    // The signature file of a manifest file: its name followed by ".minisig".
    static wxString SignaturePathFor(const wxString& manifestPath)
    {
        return manifestPath + CMinisign::SIGNATURE_SUFFIX;
    }

    // Checks the signature at signaturePath against the bytes at
    // manifestPath. With keys that did not parse every signature is refused.
    bool Verify(const wxString& signaturePath, const wxString& manifestPath);
    // Checks what the signature binds info to (after a successful Verify);
    // now is seconds since 1970, or CTrustedComment::NO_EXPIRY_CHECK.
    // The trusted comment's channel must be the manifest's (none for the
    // default channel; see CTrustedComment::CheckChannel).
    bool CheckContent(const CUpdateInfo& info, long long now);

    // The outcome of the last Verify.
    const CMinisignVerdict& GetVerdict() const { return m_verdict; }
    // Why the last Verify or CheckContent failed; empty after a success.
    const std::string& GetRefusal() const { return m_strRefusal; }

private:
    const CUpdateKeys& m_keys;
    CMinisignVerdict m_verdict;
    std::string m_strRefusal;
};

} // namespace tarnfold
