#include "tarnfold/model/ManifestSignature.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/model/UpdateInfo.h"

#include <ctime>

namespace tarnfold
{

const long long CManifestSignature::MAX_DAYS_AHEAD = TARNFOLD_MAX_SIGNATURE_DAYS;

namespace
{
// What a publisher runs to sign the manifest again.
const char SIGN_AGAIN[] = "tarnfold-manifest sign --secret-key FILE updatefile.xml";

// "2026-12-17 23:05 UTC"
std::string UtcDate(long long seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    char text[32] = "";
    if (::gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// The key ids the updater takes signatures from, "A, B".
std::string KnownIds(const CMinisignKeySet& keys)
{
    std::string ids;
    for (size_t i = 0; i < keys.GetCount(); ++i)
        ids += (i ? ", " : "") + keys.GetKey(i).GetKeyIdText();
    return ids;
}
} // namespace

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
    // Which keys would have done, and what to run.
    if (m_keys.GetError().empty() && m_verdict.m_eStatus == MINISIGN_UNKNOWN_KEY)
        m_strRefusal += "; this updater knows the key ids " + KnownIds(m_keys.GetKeys()) +
                        ": sign with one of those keys (" + SIGN_AGAIN +
                        ") or build the updater with the signing key too";
    return false;
}

// A signature without an expiry, or one for longer than the build allows,
// would let an old signed manifest be replayed to keep installs on it. A
// postponed install (NO_EXPIRY_CHECK) was checked when it was fetched, but
// still needs an expiry.
std::string CManifestSignature::CheckExpiry(const CTrustedComment& comment, long long now)
{
    long long expires = 0;
    if (comment.Count(CTrustedComment::FIELD_EXPIRES) == 0)
        return "the signature gives no expiry (expires:), which a signed manifest must give";
    if (now == CTrustedComment::NO_EXPIRY_CHECK ||
        !comment.GetNumber(CTrustedComment::FIELD_EXPIRES, expires))
        return std::string();
    const long long limit = MAX_DAYS_AHEAD * SECONDS_PER_DAY;
    if (expires - now <= limit)
        return std::string();
    return "the signature expires " + std::to_string(expires - now) +
           " seconds from now, further ahead than the " + std::to_string(MAX_DAYS_AHEAD) +
           " days this updater accepts (expires:" + std::to_string(expires) + ")";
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
    long long expires = 0;
    if (!m_strRefusal.empty() && now != CTrustedComment::NO_EXPIRY_CHECK &&
        m_verdict.m_trustedComment.GetNumber(CTrustedComment::FIELD_EXPIRES, expires) &&
        expires < now)
        m_strRefusal += "; it expired on " + UtcDate(expires) + ": sign the manifest again (" +
                        SIGN_AGAIN + ")";
    if (m_strRefusal.empty())
        m_strRefusal = m_verdict.m_trustedComment.CheckChannel(info.GetReleaseTerms().m_strChannel);
    if (!m_strRefusal.empty())
        return false;
    m_strRefusal = CheckExpiry(m_verdict.m_trustedComment, now);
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
