#include "tarnfold/model/ManifestSignature.h"

#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/model/UpdateInfo.h"

namespace tarnfold
{

bool CManifestSignature::Verify(const wxString& signaturePath, const wxString& manifestPath)
{
    m_strRefusal.clear();
    m_verdict = CMinisign::VerifyFile(m_keys.GetKeys(), signaturePath, manifestPath);
    if (m_verdict.IsValid())
        return true;
    // A build whose key text does not parse verifies nothing: say why
    // rather than "no public key".
    m_strRefusal =
        m_keys.GetError().empty()
            ? m_verdict.Describe()
            : "the publisher keys built into this updater do not parse: " + m_keys.GetError();
    return false;
}

bool CManifestSignature::CheckContent(const CUpdateInfo& info, long long now)
{
    if (!m_verdict.IsValid())
    {
        m_strRefusal = "the signature was not verified";
        return false;
    }
    m_strRefusal = m_verdict.m_trustedComment.CheckBindings(
        static_cast<const char*>(info.GetNewVersion().utf8_str()), now);
    if (!m_strRefusal.empty())
        return false;
    wxString unchecked;
    if (!info.HasSha256ForEveryDownload(&unchecked))
    {
        m_strRefusal =
            "the file \"" + std::string(unchecked.utf8_str()) +
            "\" is downloaded without a sha256 digest, which a signed manifest must give";
        return false;
    }
    // The size bounds what a download and a decode may write.
    if (!info.HasSizeForEveryDownload(&unchecked))
    {
        m_strRefusal = "the file \"" + std::string(unchecked.utf8_str()) +
                       "\" is downloaded without a size, which a signed manifest must give";
        return false;
    }
    return true;
}

} // namespace tarnfold
