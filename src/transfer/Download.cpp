#include "tarnfold/transfer/Download.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/core/Utility.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace
{
constexpr long PROBE_CONNECT_TIMEOUT = 2;
constexpr long FILE_CONNECT_TIMEOUT = 3;

// Shared by every transfer of every download task of the process; only one
// download task runs at a time.
struct ProgressCounters
{
    long long m_nLastNow = 0; // bytes received at the previous call
    int m_nStalledCalls = 0;  // consecutive calls without new bytes
    int m_nCallsSinceText = 0;
};
ProgressCounters g_counters;

// A download replaces files that a stored update (reinstall.xml) would
// install: that update is stale from here on.
void RemoveStoredUpdate(const CUpdateDirectory& directory)
{
    const wxString stored = directory.GetUpdateDirectory() + FILENAME_REINSTALL;
    wxLogNull quiet;
    if (wxFileExists(stored) && wxRemoveFile(stored))
        CLog::Get()->Log("reinstall.xml removed: a new download replaces the stored update");
    const wxString signature = stored + CMinisign::SIGNATURE_SUFFIX;
    if (wxFileExists(signature))
        wxRemoveFile(signature);
}

// The destination must still lie inside the update directory (the manifest
// was read a while ago); its folder is made now, not when it was read.
bool PrepareDestination(const CUpdateDirectory& directory, const wxString& destination)
{
    if (!CPathConfinement::ForDownloads(directory).Allows(destination))
    {
        CLog::Get()->Log("download destination outside the update folder: " + destination);
        return false;
    }
    const size_t slash = destination.rfind('/');
    return slash != wxString::npos &&
           CPathRules::MakeFolders(destination.Left(slash + 1),
                                   CUpdateDirectory::PRIVATE_FOLDER_MODE);
}
} // namespace

CDownload::CDownload(CUpdateClient* client)
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(CUpdateInfo::Get()),
      m_pDirectory(CUpdateDirectory::Get()), m_pClient(client), m_transfer(this)
{
}

void CDownload::ResetProgressCounters()
{
    g_counters = ProgressCounters();
}

void CDownload::OnExit()
{
    std::printf("exit download thread\n");
    std::fflush(stdout);
}

wxThread::ExitCode CDownload::Entry()
{
    if (TestDestroy())
        return reinterpret_cast<ExitCode>(0);
    RemoveStoredUpdate(*m_pDirectory);
    CLog::Get()->Log("get download file size");
    if (!InitDownloads() || m_iTotalSize <= 0)
    {
        if (TestDestroy())
            return reinterpret_cast<ExitCode>(0);
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILENOTFOUND, 0);
        return reinterpret_cast<ExitCode>(1);
    }

    CLog::Get()->Log("begin downlading");
    while (m_iCurrentFile < m_iFileCount - 1)
    {
        ++m_iCurrentFile;
        bool fetched = false;
        try
        {
            fetched = StartDownload(0);
        }
        catch (const std::exception&)
        {
            PostEventToParent(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 1);
            return reinterpret_cast<ExitCode>(0);
        }
        if (!fetched)
        {
            // A stop request ends the task quietly; the application asked for it.
            if (TestDestroy())
                return reinterpret_cast<ExitCode>(0);
            PostEventToParent(EVT_TASK_ERROR, m_bDiskFull ? ERROR_NODISKSPACE : ERROR_FILENOTFOUND,
                              0);
            return reinterpret_cast<ExitCode>(1);
        }
    }
    PostEventToParent(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 0);
    return reinterpret_cast<ExitCode>(0);
}

bool CDownload::InitDownloads()
{
    m_iFileCount = 0;
    m_iTotalSize = 0;
    m_iCurrentFile = -1;
    m_Files.clear();
    try
    {
        for (int f = 0; f < m_pUpdateInfo->GetFileCount(); ++f)
        {
            const CFileData* file = m_pUpdateInfo->GetFileData(f);
            if (!file->IsUpdateFile())
                continue;
            for (int a = 0; a < file->GetActionCount(); ++a)
            {
                const auto* action = ActionAs<CActionDownload>(file->GetAction(a));
                if (!action)
                    continue;
                long long size = CTransfer::NO_SIZE;
                wxString url;
                // Only a failed probe (-1) moves on to the next location; a
                // size of 0 ends the search and the file is skipped.
                for (int l = 0;
                     l < action->GetDownloadLocationCount() && size == CTransfer::NO_SIZE; ++l)
                {
                    url = action->GetDownloadLocation(l);
                    size = GetFileSize(url);
                    if (TestDestroy())
                        return false;
                    if (size == CTransfer::NO_SIZE)
                        CLog::Get()->Log("size probe failed: " + url + " (" +
                                         m_transfer.GetLastFailure() + ")");
                    if (!IsLinkUp())
                    {
                        PostEventToParent(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
                        return false;
                    }
                }
                if (size <= 0)
                    continue;
                m_Files.push_back({file->GetName(), file->GetFullPath(), url,
                                   action->GetDownloadDestination(), file->GetFileHash(), size,
                                   file->GetSize(), file->GetSha256()});
                ++m_iFileCount;
                m_iTotalSize += size;
            }
        }
    }
    catch (const std::exception&)
    {
        return false;
    }
    return m_iFileCount > 0;
}

long long CDownload::GetFileSize(wxString url)
{
    m_transfer.SetProxy(m_pProxy);
    return m_transfer.Probe(url, PROBE_CONNECT_TIMEOUT);
}

bool CDownload::DownloadFile(wxString url, wxString destination, bool)
{
    m_transfer.SetProxy(m_pProxy);
    return m_transfer.Fetch(url, destination, FILE_CONNECT_TIMEOUT,
                            [this](long long total, long long now)
                            { return OnProgress(total, now); });
}

long long CDownload::GetSizeCap(const CEntry& entry)
{
    // The manifest's own size, where it gives one, caps as well.
    if (entry.m_nManifestSize >= 0 && entry.m_nManifestSize < entry.m_nSize)
        return entry.m_nManifestSize;
    return entry.m_nSize;
}

bool CDownload::StartDownload(int)
{
    const CEntry& entry = m_Files[m_iCurrentFile];
    m_strStatus = CUpdateDirectory::ExtractFileName(entry.m_strName);
    m_bDiskFull = false;
    if (!PrepareDestination(*m_pDirectory, entry.m_strDestination))
        return false;
    // The bytes lie in a draft until their digest matched: a failed,
    // cut-off or wrong file never takes the destination's name, where an
    // install could copy it. The draft goes with its object otherwise.
    CFileReplacement draft(entry.m_strDestination);
    m_transfer.SetProxy(m_pProxy);
    const bool fetched = m_transfer.Fetch(
        entry.m_strUrl, draft, FILE_CONNECT_TIMEOUT,
        [this](long long total, long long now) { return OnProgress(total, now); },
        GetSizeCap(entry));
    if (!fetched)
    {
        m_bDiskFull = m_transfer.GetFailure() == CTransfer::FAILURE_DISK_FULL;
        if (!TestDestroy())
            CLog::Get()->Log("request failed: " + entry.m_strUrl + " (" +
                             m_transfer.GetLastFailure() + ")");
        return false;
    }
    if (!entry.m_strHash.empty() &&
        !CUtility::Get()->GetFileMD5Hash(draft.GetDraft()).IsSameAs(entry.m_strHash, false))
    {
        CLog::Get()->Log("MD5 differs from the manifest's: " + entry.m_strUrl);
        return false;
    }
    // Checked after the whole file is in; a streaming digest can replace it.
    if (!entry.m_strSha256.empty() &&
        !CUtility::Get()->GetFileSha256Hash(draft.GetDraft()).IsSameAs(entry.m_strSha256, false))
    {
        CLog::Get()->Log("SHA-256 differs from the manifest's: " + entry.m_strUrl);
        return false;
    }
    if (!draft.Commit(CFileReplacement::SYNC_NONE))
    {
        m_bDiskFull = draft.IsDiskFull();
        return false;
    }
    CountFinishedFile();
    return true;
}

bool CDownload::IsLinkUp() const
{
    return m_pClient && m_pClient->is_connected();
}

void CDownload::SendProgress(long long done, long long total)
{
    m_nLastSentDone = done;
    if (m_pClient)
        m_pClient->Send(wxString::Format(PROGRESS_FORMAT, done, total));
}

// A finished file's bytes are counted here, once, with its probed size, so
// the done figure never goes down, never passes the total, and reaches it
// exactly when the last file is in.
void CDownload::CountFinishedFile()
{
    const long long size = m_Files[m_iCurrentFile].m_nSize;
    m_iDoneSize += size;
    std::printf("total: %lld now: %lld\r\n", m_iDoneSize, size);
    std::fflush(stdout);
    if (m_iDoneSize == m_iTotalSize && m_nLastSentDone != m_iTotalSize)
        SendProgress(m_iDoneSize, m_iTotalSize);
}

int CDownload::OnProgress(long long total, long long now)
{
    ProgressCounters& c = g_counters;
    // A transfer that has everything (or has not started) is not stalled.
    // Without resetting the count here, files that arrive in one piece
    // would add up idle calls across files until a healthy run aborts.
    if (total == now)
    {
        c.m_nLastNow = 0;
        c.m_nStalledCalls = 0;
    }
    else if (now == c.m_nLastNow)
    {
        if (++c.m_nStalledCalls > MAX_STALLED_CALLS)
        {
            PostEventToParent(EVT_TASK_ERROR, ERROR_FILENOTFOUND, 0);
            return -1;
        }
    }
    else
    {
        c.m_nLastNow = now;
        c.m_nStalledCalls = 0;
    }

    // The transfer goes on; the application decides what a lost link means.
    if (!IsLinkUp())
        PostEventToParent(EVT_TASK_CONTROL, CONTROL_ABORT, 0);

    const bool inTable = m_iCurrentFile >= 0 && m_iCurrentFile < m_iFileCount;
    const long long fileSize = inTable ? m_Files[m_iCurrentFile].m_nSize : 0;
    const long long done = m_iDoneSize + std::clamp(now, 0LL, fileSize);
    if (++c.m_nCallsSinceText >= PROGRESS_CALLS_PER_TEXT)
    {
        c.m_nCallsSinceText = 0;
        SendProgress(done, m_iTotalSize);
    }
    else if (done == m_iTotalSize)
        SendProgress(done, m_iTotalSize);
    return 0;
}
