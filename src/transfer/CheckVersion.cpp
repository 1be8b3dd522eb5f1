#include "tarnfold/transfer/CheckVersion.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/core/Version.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/ManifestSignature.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Reachability.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include <cstdint>
#include <ctime>

namespace tarnfold
{

namespace
{
// Only the TCP connect is bounded; a slow server may take longer to answer.
constexpr long MANIFEST_CONNECT_TIMEOUT = 3;

std::string ToUtf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

void RemoveIfPresent(const wxString& path)
{
    wxLogNull quiet;
    if (wxFileExists(path))
        wxRemoveFile(path);
}
} // namespace

CCheckVersion::CCheckVersion(CUpdateInfo& info, const CUpdateDirectory& directory,
                             const CSettings& settings, const CUpdateKeys& keys,
                             const CProxy* proxy, CCurlShare* share, bool reinstall)
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(&info), m_pDirectory(&directory),
      m_pSettings(&settings), m_pProxy(proxy), m_pShare(share), m_bReinstall(reinstall),
      m_pKeys(&keys), m_transfer(this)
{
}

bool CCheckVersion::DownloadFile(wxString url, wxString destination, bool)
{
    m_transfer.SetProxy(m_pProxy);
    m_transfer.SetShare(m_pShare);
    // The reader refuses anything larger, so more is never worth storing.
    return m_transfer.Fetch(url, destination, MANIFEST_CONNECT_TIMEOUT, CTransfer::ProgressHook(),
                            static_cast<long long>(CUntrustedXml::MANIFEST_LIMITS.nMaxBytes));
}

void CCheckVersion::PostProgress(int percent, const wxString& status)
{
    // The value is only a pointer to the text; the application never reads it.
    m_strStatus = status;
    PostEventToParent(EVT_UPDATE_FILEPROGRESS, percent,
                      reinterpret_cast<std::uintptr_t>(m_strStatus.wx_str()));
}

wxThread::ExitCode CCheckVersion::Entry()
{
    if (TestDestroy())
        return ExitCodeOf(THREAD_SUCCEEDED);
    return m_bReinstall ? Reinstall() : CheckForUpdate();
}

wxThread::ExitCode CCheckVersion::Reinstall()
{
    const wxString stored = m_pDirectory->GetUpdateDirectory() + FILENAME_REINSTALL;
    const wxString storedSignature = CManifestSignature::SignaturePathFor(stored);
    // A stored update is used once: installed, discarded or refused for
    // good (an unusable manifest never becomes usable).
    struct CUsedOnce
    {
        const wxString& m_strManifest;
        const wxString& m_strSignature;
        ~CUsedOnce()
        {
            RemoveIfPresent(m_strManifest);
            RemoveIfPresent(m_strSignature);
        }
    } usedOnce{stored, storedSignature};
    // The current manifests first: the model holds one manifest at a time,
    // and the stored one is then read once, as always.
    std::vector<std::string> recalledNow;
    if (wxFileExists(stored))
        CurrentRecalls(recalledNow);
    m_pUpdateInfo->Clear();
    // The signature is checked before the stored manifest is even read.
    CManifestSignature signature(*m_pKeys);
    const bool keyed = m_pKeys->IsRequired();
    const bool verified = !keyed || signature.Verify(storedSignature, stored);
    if (keyed && verified)
        CLog::Get()->Log(wxString(FILENAME_REINSTALL) + " signature verified (key id " +
                         signature.GetVerdict().m_strKeyId + ")");
    const bool read = verified && m_pUpdateInfo->ReadFile(stored, true);
    if (!verified)
        return Refuse(FILENAME_REINSTALL, signature.GetRefusal());
    if (!read)
    {
        CLog::Get()->Log("analy updatefile.xml failed!");
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    // The user chose to wait: the expiry is not applied, the version is.
    if (keyed && !signature.CheckContent(*m_pUpdateInfo, CTrustedComment::NO_EXPIRY_CHECK))
        return Refuse(FILENAME_REINSTALL, signature.GetRefusal());
    CLog::Get()->Log("analy updatefile.xml successed!");
    const wxString installed = m_pSettings->GetAppVersion();
    const wxString version = m_pUpdateInfo->GetNewVersion();
    // Older only as a postponed recall of the installed version.
    const bool recall = IsRecalledBy(m_pUpdateInfo->GetReleaseTerms(), ToUtf8(installed)) &&
                        CompareVersions(version, installed) != 0;
    if (!recall && CompareVersions(version, installed) != 1)
    {
        CLog::Get()->Log("reinstall refused: the stored version " + version +
                         " is not newer than the installed " + installed);
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    CReleaseTerms current;
    current.m_vRecalled = recalledNow;
    if (IsRecalledBy(current, ToUtf8(version)))
    {
        CLog::Get()->Log("reinstall discarded: the publisher recalled the stored version " +
                         version);
        m_pUpdateInfo->Clear();
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    PostEventToParent(EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL);
    CLog::Get()->Log("Check Version Complete!");
    return ExitCodeOf(THREAD_SUCCEEDED);
}

bool CCheckVersion::CurrentRecalls(std::vector<std::string>& recalled)
{
    // The default channel and every followed one, in one batch: the
    // recall is in the manifest of the release to go back to, on the
    // channel the bad release came from.
    std::vector<std::string> channels{DEFAULT_CHANNEL};
    for (const std::string& channel : m_pSettings->GetChannels())
        channels.push_back(channel);
    const bool keyed = m_pKeys->IsRequired();
    const std::string defaultUrl(m_strManifestUrl.utf8_str());
    std::vector<CTransfer::CFetchJob> jobs;
    for (const std::string& channel : channels)
    {
        const wxString url = wxString::FromUTF8(ChannelManifestUrl(defaultUrl, channel));
        const wxString path = ChannelPath(channel);
        for (int signatureToo = 0; signatureToo <= (keyed ? 1 : 0); ++signatureToo)
        {
            CTransfer::CFetchJob job;
            job.m_strUrl = signatureToo ? url + CMinisign::SIGNATURE_SUFFIX : url;
            job.m_strDestination = signatureToo ? CManifestSignature::SignaturePathFor(path) : path;
            job.m_nMaxBytes =
                signatureToo ? static_cast<long long>(CMinisignSignature::MAX_FILE_BYTES)
                             : static_cast<long long>(CUntrustedXml::MANIFEST_LIMITS.nMaxBytes);
            // A file an earlier run left must never stand in for a failed fetch.
            RemoveIfPresent(job.m_strDestination);
            jobs.push_back(job);
        }
    }
    m_transfer.SetProxy(m_pProxy);
    m_transfer.SetShare(m_pShare);
    const bool fetched = m_transfer.FetchAll(jobs, MANIFEST_CONNECT_TIMEOUT);
    size_t consulted = 0;
    const size_t perChannel = keyed ? 2 : 1;
    for (size_t n = 0; fetched && n < channels.size(); ++n)
    {
        bool complete = true;
        for (size_t j = perChannel * n; j < perChannel * (n + 1); ++j)
            complete = complete && jobs[j].Succeeded();
        const wxString path = ChannelPath(channels[n]);
        CManifestSignature signature(*m_pKeys);
        m_pUpdateInfo->Clear();
        // Only a manifest that holds as a version check's would counts.
        if (!complete ||
            (keyed && !signature.Verify(CManifestSignature::SignaturePathFor(path), path)) ||
            !m_pUpdateInfo->ReadFile(path, false) ||
            (keyed &&
             !signature.CheckContent(*m_pUpdateInfo, static_cast<long long>(std::time(nullptr)))) ||
            m_pUpdateInfo->GetReleaseTerms().m_strChannel != channels[n])
            continue;
        ++consulted;
        const std::vector<std::string>& named = m_pUpdateInfo->GetReleaseTerms().m_vRecalled;
        recalled.insert(recalled.end(), named.begin(), named.end());
    }
    // Unreachable: the stored update stays installable. Its signature held
    // when the user postponed it, a recall that was published since reaches
    // the install at its next check (and moves it back), and a Reinstall
    // that waits for a network would leave every offline install on the old
    // version.
    if (consulted == 0)
        CLog::Get()->Log("reinstall: no current manifest could be consulted for a recall; the "
                         "stored update is installed");
    return consulted > 0;
}

wxThread::ExitCode CCheckVersion::ManifestFetchFailed(CTransfer::EFailure failure,
                                                      const wxString& why)
{
    if (failure == CTransfer::FAILURE_TOO_LARGE)
    {
        // What the reader would have said of it, had it been stored whole.
        CLog::Get()->Log(wxString::Format(
            "updatefile.xml is larger than %llu bytes",
            static_cast<unsigned long long>(CUntrustedXml::MANIFEST_LIMITS.nMaxBytes)));
        CLog::Get()->Log("analy updatefile.xml failed!");
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    CLog::Get()->Log("download updatefile.xml failed!");
    // Which request, and why: a 404 and a refused connection both end as
    // "server error".
    CLog::Get()->Log("request failed: " + m_strManifestUrl + " (" + why + ")");
    PostEventToParent(
        EVT_TASK_ERROR,
        failure == CTransfer::FAILURE_DISK_FULL ? ERROR_NODISKSPACE : ERROR_SERVERERROR, 0);
    return ExitCodeOf(THREAD_FAILED);
}

bool CCheckVersion::FetchSignature(const wxString& destination)
{
    m_transfer.SetProxy(m_pProxy);
    m_transfer.SetShare(m_pShare);
    return m_transfer.Fetch(m_strManifestUrl + CMinisign::SIGNATURE_SUFFIX, destination,
                            MANIFEST_CONNECT_TIMEOUT, CTransfer::ProgressHook(),
                            static_cast<long long>(CMinisignSignature::MAX_FILE_BYTES));
}

wxThread::ExitCode CCheckVersion::SignatureFetchFailed(const wxString& url,
                                                       CTransfer::EFailure failure, long status,
                                                       const wxString& why)
{
    CLog::Get()->Log("request failed: " + url + " (" + why + ")");
    // The server answered, and not with a signature: the manifest is
    // unsigned, never a server error.
    if (failure == CTransfer::FAILURE_TOO_LARGE ||
        (failure == CTransfer::FAILURE_TRANSFER && status != 0))
        return Refuse(FILENAME_MANIFEST, "its signature could not be fetched");
    PostEventToParent(
        EVT_TASK_ERROR,
        failure == CTransfer::FAILURE_DISK_FULL ? ERROR_NODISKSPACE : ERROR_SERVERERROR, 0);
    return ExitCodeOf(THREAD_FAILED);
}

wxThread::ExitCode CCheckVersion::Refuse(const wxString& name, const std::string& reason)
{
    CLog::Get()->Log(name + " refused: " + wxString::FromUTF8(reason));
    // Nothing of a refused manifest is used, whatever was read of it.
    m_pUpdateInfo->Clear();
    CLog::Get()->Log("analy updatefile.xml failed!");
    PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
    return ExitCodeOf(THREAD_FAILED);
}

wxThread::ExitCode CCheckVersion::CheckForUpdate()
{
    PostProgress(5, "Updater is connecting internet!");
    if (!CReachability::TestConnection(m_strConnectionTestHost))
    {
        PostEventToParent(EVT_TASK_ERROR, ERROR_NOCONNECTION, 0);
        return ExitCodeOf(THREAD_FAILED);
    }

    PostProgress(35, "Updater is downloading update file!");
    CLog::Get()->Log("now downloading updatefile.xml!");
    const wxString manifest = m_pDirectory->GetUpdaterTempDirectory() + FILENAME_MANIFEST;
    const bool keyed = m_pKeys->IsRequired();
    const wxString signaturePath = CManifestSignature::SignaturePathFor(manifest);
    const std::vector<std::string>& channels = m_pSettings->GetChannels();
    m_vCandidates.clear();
    m_vCandidatePaths.clear();
    m_vFetchedChannels.clear();
    if (!channels.empty())
    {
        ExitCode end = ExitCodeOf(THREAD_SUCCEEDED);
        if (!FetchChannels(channels, end))
            return end;
    }
    else if (!DownloadFile(m_strManifestUrl, manifest, false))
    {
        // A stop request is not a server error: end quietly.
        if (TestDestroy())
            return ExitCodeOf(THREAD_SUCCEEDED);
        return ManifestFetchFailed(m_transfer.GetFailure(), m_transfer.GetLastFailure());
    }
    CLog::Get()->Log("download updatefile.xml successed!");

    // Under publisher keys the manifest is not even read before its
    // signature was fetched and holds.
    CManifestSignature signature(*m_pKeys);
    if (keyed && channels.empty() && !FetchSignature(signaturePath))
        return TestDestroy()
                   ? ExitCodeOf(THREAD_SUCCEEDED)
                   : SignatureFetchFailed(m_strManifestUrl + CMinisign::SIGNATURE_SUFFIX,
                                          m_transfer.GetFailure(), m_transfer.GetLastStatus(),
                                          m_transfer.GetLastFailure());
    if (keyed && !signature.Verify(signaturePath, manifest))
        return Refuse(FILENAME_MANIFEST, signature.GetRefusal());
    if (keyed)
        CLog::Get()->Log(wxString(FILENAME_MANIFEST) + " signature verified (key id " +
                         signature.GetVerdict().m_strKeyId + ")");
    PostProgress(70, "Updater is analying update file!");

    if (!m_pUpdateInfo->ReadFile(manifest, false))
    {
        CLog::Get()->Log("analy updatefile.xml failed!");
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    if (keyed &&
        !signature.CheckContent(*m_pUpdateInfo, static_cast<long long>(std::time(nullptr))))
        return Refuse(FILENAME_MANIFEST, signature.GetRefusal());
    // Another channel's manifest at the default address is refused, signed
    // or not: the selection would never offer it either.
    const std::string& ownChannel = m_pUpdateInfo->GetReleaseTerms().m_strChannel;
    if (!ownChannel.empty())
        return Refuse(FILENAME_MANIFEST, "it is the manifest of the channel \"" + ownChannel +
                                             "\", at the default channel's address");
    CLog::Get()->Log("analy updatefile.xml successed!");

    if (m_pUpdateInfo->IsCheckSeparately() && channels.empty())
    {
        CheckVersionSeparately();
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_SUCCEEDED);
    }
    if (!m_pUpdateInfo->IsCheckSeparately())
        AddCandidate(DEFAULT_CHANNEL, manifest);
    for (const std::string& channel : m_vFetchedChannels)
        ReadChannelCandidate(channel, ChannelPath(channel));
    return Decide();
}

wxString CCheckVersion::ChannelPath(const std::string& channel) const
{
    return m_pDirectory->GetUpdaterTempDirectory() +
           wxString::FromUTF8(
               ChannelManifestUrl(std::string(wxString(FILENAME_MANIFEST).utf8_str()), channel));
}

void CCheckVersion::AddCandidate(const std::string& channel, const wxString& path)
{
    CReleaseCandidate candidate;
    candidate.m_strFetchedChannel = channel;
    candidate.m_strVersion = m_pUpdateInfo->GetNewVersion().utf8_str();
    candidate.m_terms = m_pUpdateInfo->GetReleaseTerms();
    m_vCandidates.push_back(candidate);
    m_vCandidatePaths.push_back(path);
}

bool CCheckVersion::FetchChannels(const std::vector<std::string>& channels, ExitCode& end)
{
    // Every manifest and signature in one batch: the channels cost no
    // round trip of their own (and the signatures none after their
    // manifests).
    const bool keyed = m_pKeys->IsRequired();
    const long long manifestCap = static_cast<long long>(CUntrustedXml::MANIFEST_LIMITS.nMaxBytes);
    const long long signatureCap = static_cast<long long>(CMinisignSignature::MAX_FILE_BYTES);
    std::vector<CTransfer::CFetchJob> jobs;
    auto add = [&jobs](const wxString& url, const wxString& path, long long cap)
    {
        // A file an earlier run left must never stand in for a failed fetch.
        RemoveIfPresent(path);
        CTransfer::CFetchJob job;
        job.m_strUrl = url;
        job.m_strDestination = path;
        job.m_nMaxBytes = cap;
        jobs.push_back(job);
    };
    const wxString manifest = m_pDirectory->GetUpdaterTempDirectory() + FILENAME_MANIFEST;
    add(m_strManifestUrl, manifest, manifestCap);
    if (keyed)
        add(m_strManifestUrl + CMinisign::SIGNATURE_SUFFIX,
            CManifestSignature::SignaturePathFor(manifest), signatureCap);
    const size_t perChannel = keyed ? 2 : 1;
    const std::string defaultUrl(m_strManifestUrl.utf8_str());
    for (const std::string& channel : channels)
    {
        const wxString url = wxString::FromUTF8(ChannelManifestUrl(defaultUrl, channel));
        add(url, ChannelPath(channel), manifestCap);
        if (keyed)
            add(url + CMinisign::SIGNATURE_SUFFIX,
                CManifestSignature::SignaturePathFor(ChannelPath(channel)), signatureCap);
    }
    m_transfer.SetProxy(m_pProxy);
    m_transfer.SetShare(m_pShare);
    if (!m_transfer.FetchAll(jobs, MANIFEST_CONNECT_TIMEOUT) || TestDestroy())
    {
        end = ExitCodeOf(THREAD_SUCCEEDED);
        return false;
    }
    if (!jobs[0].Succeeded())
    {
        end = ManifestFetchFailed(jobs[0].m_eFailure, jobs[0].m_strFailure);
        return false;
    }
    if (keyed && !jobs[1].Succeeded())
    {
        end = SignatureFetchFailed(jobs[1].m_strUrl, jobs[1].m_eFailure, jobs[1].m_nStatus,
                                   jobs[1].m_strFailure);
        return false;
    }
    for (size_t n = 0; n < channels.size(); ++n)
    {
        bool fetched = true;
        for (size_t j = perChannel * (n + 1); j < perChannel * (n + 2); ++j)
            if (!jobs[j].Succeeded())
            {
                CLog::Get()->Log("request failed: " + jobs[j].m_strUrl + " (" +
                                 jobs[j].m_strFailure + "): the channel " +
                                 wxString::FromUTF8(channels[n]) + " is left out");
                fetched = false;
            }
        if (fetched)
            m_vFetchedChannels.push_back(channels[n]);
    }
    return true;
}

bool CCheckVersion::ReadChannelCandidate(const std::string& channel, const wxString& path)
{
    const wxString name = wxString::FromUTF8(
        ChannelManifestUrl(std::string(wxString(FILENAME_MANIFEST).utf8_str()), channel));
    const bool keyed = m_pKeys->IsRequired();
    CManifestSignature signature(*m_pKeys);
    std::string why;
    m_pUpdateInfo->Clear();
    if (keyed && !signature.Verify(CManifestSignature::SignaturePathFor(path), path))
        why = signature.GetRefusal();
    else if (!m_pUpdateInfo->ReadFile(path, false))
        why = "it could not be read";
    else if (keyed &&
             !signature.CheckContent(*m_pUpdateInfo, static_cast<long long>(std::time(nullptr))))
        why = signature.GetRefusal();
    else if (m_pUpdateInfo->GetReleaseTerms().m_strChannel != channel)
        why = "it is the manifest of the channel \"" +
              m_pUpdateInfo->GetReleaseTerms().m_strChannel + "\", at the address of \"" + channel +
              "\"";
    else if (m_pUpdateInfo->IsCheckSeparately())
        why = "it asks for a separate check";
    if (!why.empty())
    {
        // One channel's fault never ends the run: its release is not offered.
        CLog::Get()->Log(name + " refused: " + wxString::FromUTF8(why));
        return false;
    }
    AddCandidate(channel, path);
    return true;
}

wxThread::ExitCode CCheckVersion::Decide()
{
    CSelectionInput input;
    input.m_strInstalled = m_pSettings->GetAppVersion().utf8_str();
    input.m_vFollowed = m_pSettings->GetChannels();
    input.m_vCandidates = m_vCandidates;
    input.m_facts = m_pChoice ? m_pChoice->m_facts : CSystemFacts::OfThisSystem();
    input.m_bUserAsked = m_pChoice && m_pChoice->m_bUserAsked;
    input.m_vSkipped = m_pSettings->GetSkippedVersions();
    input.m_vFailed = m_pSettings->GetFailedVersions();
    input.m_nNow = static_cast<long long>(std::time(nullptr));
    input.m_strInstallId = m_pSettings->GetInstallId();
    bool rollout = false;
    for (const CReleaseCandidate& candidate : m_vCandidates)
        rollout = rollout || !candidate.m_terms.m_vRollout.empty();
    // The identifier is made when a rollout first needs it: a run that
    // never meets one leaves the settings file as it was.
    if (rollout && input.m_strInstallId.empty() && m_pChoice && m_pChoice->m_pSettings)
        input.m_strInstallId = m_pChoice->m_pSettings->EnsureInstallId();
    const CSelection selection = SelectRelease(input);
    const bool plain = m_vCandidates.size() == 1 && m_vCandidates[0].m_terms.IsPlain();
    if (!plain)
        CLog::Get()->Log("release selection: " + wxString::FromUTF8(selection.Describe(input)));

    CReleaseChoice unused;
    CReleaseChoice& choice = m_pChoice ? *m_pChoice : unused;
    if (selection.m_nUnsupported >= 0)
    {
        choice.m_strUnsupportedVersion = m_vCandidates[selection.m_nUnsupported].m_strVersion;
        choice.m_strUnsupportedReason = selection.m_strUnsupportedReason;
    }
    if (selection.m_nOffered < 0)
    {
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_SUCCEEDED);
    }
    const wxString& chosen = m_vCandidatePaths[selection.m_nOffered];
    if (m_pUpdateInfo->GetPath() != chosen)
    {
        // Read and checked before; read again to become the run's manifest.
        m_pUpdateInfo->Clear();
        if (!m_pUpdateInfo->ReadFile(chosen, false))
        {
            CLog::Get()->Log("analy updatefile.xml failed!");
            PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
            return ExitCodeOf(THREAD_FAILED);
        }
    }
    const CReleaseCandidate& offered = m_vCandidates[selection.m_nOffered];
    choice.m_bCritical = selection.m_bCritical;
    choice.m_bMajorUpgrade = selection.m_bMajorUpgrade;
    choice.m_bRecall = selection.m_bRecall;
    choice.m_strChannel = offered.m_terms.m_strChannel;
    if (selection.m_bInformational)
    {
        // Nothing to download or install: the run ends as without an update.
        choice.m_bInformational = true;
        choice.m_strInfoVersion = offered.m_strVersion;
        choice.m_strInfoDescription = m_pUpdateInfo->GetIntroduction().utf8_str();
        choice.m_strInfoLink = offered.m_terms.m_strInfoLink;
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_SUCCEEDED);
    }
    choice.m_bOffered = true;
    PostProgress(100, "Updater is analying update file!");
    PostEventToParent(EVT_TASK_COMPLETE, TASK_CHECKVERSION, 0);
    CLog::Get()->Log("Check Version Complete!");
    return ExitCodeOf(THREAD_SUCCEEDED);
}

} // namespace tarnfold
