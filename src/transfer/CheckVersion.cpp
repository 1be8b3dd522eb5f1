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
    // The signature is checked before the stored manifest is even read.
    CManifestSignature signature(*m_pKeys);
    const bool keyed = m_pKeys->IsRequired();
    const bool verified = !keyed || signature.Verify(storedSignature, stored);
    if (keyed && verified)
        CLog::Get()->Log(wxString(FILENAME_REINSTALL) + " signature verified (key id " +
                         signature.GetVerdict().m_strKeyId + ")");
    const bool read = verified && m_pUpdateInfo->ReadFile(stored, true);
    // A stored update is used once: installed, or refused for good (an
    // unusable manifest never becomes usable).
    RemoveIfPresent(stored);
    RemoveIfPresent(storedSignature);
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
    if (CompareVersions(m_pUpdateInfo->GetNewVersion(), installed) != 1)
    {
        CLog::Get()->Log("reinstall refused: the stored version " + m_pUpdateInfo->GetNewVersion() +
                         " is not newer than the installed " + installed);
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    PostEventToParent(EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL);
    CLog::Get()->Log("Check Version Complete!");
    return ExitCodeOf(THREAD_SUCCEEDED);
}

wxThread::ExitCode CCheckVersion::ManifestFetchFailed()
{
    const CTransfer::EFailure failure = m_transfer.GetFailure();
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
    CLog::Get()->Log("request failed: " + m_strManifestUrl + " (" + m_transfer.GetLastFailure() +
                     ")");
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

wxThread::ExitCode CCheckVersion::SignatureFetchFailed()
{
    const CTransfer::EFailure failure = m_transfer.GetFailure();
    CLog::Get()->Log("request failed: " + m_strManifestUrl + CMinisign::SIGNATURE_SUFFIX + " (" +
                     m_transfer.GetLastFailure() + ")");
    // The server answered, and not with a signature: the manifest is
    // unsigned, never a server error.
    if (failure == CTransfer::FAILURE_TOO_LARGE ||
        (failure == CTransfer::FAILURE_TRANSFER && m_transfer.GetLastStatus() != 0))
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
    if (!DownloadFile(m_strManifestUrl, manifest, false))
    {
        // A stop request is not a server error: end quietly.
        if (TestDestroy())
            return ExitCodeOf(THREAD_SUCCEEDED);
        return ManifestFetchFailed();
    }
    CLog::Get()->Log("download updatefile.xml successed!");

    // Under publisher keys the manifest is not even read before its
    // signature was fetched and holds.
    const bool keyed = m_pKeys->IsRequired();
    const wxString signaturePath = CManifestSignature::SignaturePathFor(manifest);
    CManifestSignature signature(*m_pKeys);
    if (keyed && !FetchSignature(signaturePath))
        return TestDestroy() ? ExitCodeOf(THREAD_SUCCEEDED) : SignatureFetchFailed();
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
    CLog::Get()->Log("analy updatefile.xml successed!");

    const bool newer =
        m_pUpdateInfo->IsCheckSeparately()
            ? CheckVersionSeparately()
            : CompareVersions(m_pUpdateInfo->GetNewVersion(), m_pSettings->GetAppVersion()) == 1;
    if (!newer)
    {
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return ExitCodeOf(THREAD_SUCCEEDED);
    }
    PostProgress(100, "Updater is analying update file!");
    PostEventToParent(EVT_TASK_COMPLETE, TASK_CHECKVERSION, 0);
    CLog::Get()->Log("Check Version Complete!");
    return ExitCodeOf(THREAD_SUCCEEDED);
}

} // namespace tarnfold
