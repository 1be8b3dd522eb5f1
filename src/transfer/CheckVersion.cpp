#include "tarnfold/transfer/CheckVersion.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/core/Utility.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/ConnectionTest.h"

#include <wx/filefn.h>

#include <cstdint>

namespace
{
// Only the TCP connect is bounded; a slow server may take longer to answer.
constexpr long MANIFEST_CONNECT_TIMEOUT = 3;
} // namespace

CCheckVersion::CCheckVersion(bool reinstall)
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(CUpdateInfo::Get()),
      m_pDirectory(CUpdateDirectory::Get()), m_pUtility(CUtility::Get()),
      m_pSettings(CSettings::Get()), m_bReinstall(reinstall), m_transfer(this)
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
        return reinterpret_cast<ExitCode>(0);
    return m_bReinstall ? Reinstall() : CheckForUpdate();
}

wxThread::ExitCode CCheckVersion::Reinstall()
{
    const wxString stored = m_pDirectory->GetUpdateDirectory() + FILENAME_REINSTALL;
    // A stored update is used once: installed, or refused for good (an
    // unusable manifest never becomes usable).
    const bool read = m_pUpdateInfo->ReadFile(stored, true);
    if (wxFileExists(stored))
        wxRemoveFile(stored);
    if (!read)
    {
        CLog::Get()->Log("analy updatefile.xml failed!");
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
        return reinterpret_cast<ExitCode>(1);
    }
    CLog::Get()->Log("analy updatefile.xml successed!");
    const wxString installed = m_pSettings->GetAppVersion();
    if (m_pUtility->CompareVersions(m_pUpdateInfo->GetNewVersion(), installed) != 1)
    {
        CLog::Get()->Log("reinstall refused: the stored version " + m_pUpdateInfo->GetNewVersion() +
                         " is not newer than the installed " + installed);
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return reinterpret_cast<ExitCode>(1);
    }
    PostEventToParent(EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL);
    CLog::Get()->Log("Check Version Complete!");
    return reinterpret_cast<ExitCode>(0);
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
        return reinterpret_cast<ExitCode>(1);
    }
    CLog::Get()->Log("download updatefile.xml failed!");
    // Which request, and why: a 404 and a refused connection both end as
    // "server error".
    CLog::Get()->Log("request failed: " + m_strManifestUrl + " (" + m_transfer.GetLastFailure() +
                     ")");
    PostEventToParent(
        EVT_TASK_ERROR,
        failure == CTransfer::FAILURE_DISK_FULL ? ERROR_NODISKSPACE : ERROR_SERVERERROR, 0);
    return reinterpret_cast<ExitCode>(1);
}

wxThread::ExitCode CCheckVersion::CheckForUpdate()
{
    PostProgress(5, "Updater is connecting internet!");
    if (!CConnectionTest::TestConnection(m_strConnectionTestHost, 2))
    {
        PostEventToParent(EVT_TASK_ERROR, ERROR_NOCONNECTION, 0);
        return reinterpret_cast<ExitCode>(1);
    }

    PostProgress(35, "Updater is downloading update file!");
    CLog::Get()->Log("now downloading updatefile.xml!");
    const wxString manifest = m_pDirectory->GetUpdaterTempDirectory() + FILENAME_MANIFEST;
    if (!DownloadFile(m_strManifestUrl, manifest, false))
    {
        // A stop request is not a server error: end quietly.
        if (TestDestroy())
            return reinterpret_cast<ExitCode>(0);
        return ManifestFetchFailed();
    }
    CLog::Get()->Log("download updatefile.xml successed!");
    PostProgress(70, "Updater is analying update file!");

    if (!m_pUpdateInfo->ReadFile(manifest, false))
    {
        CLog::Get()->Log("analy updatefile.xml failed!");
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
        return reinterpret_cast<ExitCode>(1);
    }
    CLog::Get()->Log("analy updatefile.xml successed!");

    const bool newer = m_pUpdateInfo->IsCheckSeparately()
                           ? CheckVersionSeparately()
                           : m_pUtility->CompareVersions(m_pUpdateInfo->GetNewVersion(),
                                                         m_pSettings->GetAppVersion()) == 1;
    if (!newer)
    {
        PostEventToParent(EVT_TASK_ERROR, ERROR_NONEWVERSION, 0);
        return reinterpret_cast<ExitCode>(0);
    }
    PostProgress(100, "Updater is analying update file!");
    PostEventToParent(EVT_TASK_COMPLETE, TASK_CHECKVERSION, 0);
    CLog::Get()->Log("Check Version Complete!");
    return reinterpret_cast<ExitCode>(0);
}
