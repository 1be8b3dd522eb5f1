// CDownload: task 4 of the update sequence. Probes the size of every file
// the manifest asks to download (trying each file's locations in order),
// builds the download table, then fetches the entries one after the other,
// checks each against its manifest digests (MD5, and SHA-256 where the
// manifest gives one), and reports the overall byte
// progress to the client application as "Progress: done-total ###" texts.
// While a file is fetched it watches for a stalled transfer and for a lost
// IPC link. A stored update (reinstall.xml) is removed when the task starts:
// the new download replaces its files. Right before a file is fetched, its
// destination must still lie inside the update directory, and its folder
// is created then (owner only), never earlier. A body larger than its
// probed size (or the manifest's size) is stopped there. A file lies under
// its destination's name only once its digest matched. A write that fails
// for want of space is reported as ERROR_NODISKSPACE, every other failure as
// ERROR_FILENOTFOUND.
//
// A joinable worker thread created, run and deleted by the application on
// the main thread. It reaches the application only through posted task
// events, the log and CUpdateClient::Send; a stop request ends the running
// transfer within about a second (file closed) and posts nothing more.
// Not owned: the update client, the proxy record and the singletons.
//
// Sizes are 64-bit throughout, so files of 2 GiB and more probe, fetch and
// report correctly.
#pragma once

#include "tarnfold/core/Thread.h"
#include "tarnfold/transfer/Transfer.h"

#include <wx/string.h>

#include <vector>

class CProxy;
class CUpdateClient;
class CUpdateInfo;
class CUpdateDirectory;

class CDownload : public CThread
{
public:
    // Consecutive progress calls without new bytes before a transfer counts
    // as stalled (libcurl calls about twice a second while idle: ~5 s).
    static constexpr int MAX_STALLED_CALLS = 10;
    // One progress text per this many progress calls.
    static constexpr int PROGRESS_CALLS_PER_TEXT = 21;

    // One row of the download table.
    struct CEntry
    {
        wxString m_strName;
        wxString m_strFullPath;
        wxString m_strUrl; // the location that answered the size probe
        wxString m_strDestination;
        wxString m_strHash;
        long long m_nSize = 0; // probed
        // The size the manifest gives for the file; NO_SIZE when it gives none.
        long long m_nManifestSize = CTransfer::NO_SIZE;
        // The manifest's SHA-256 of the file; empty when it gives none.
        wxString m_strSha256;
    };

    explicit CDownload(CUpdateClient* client);
    ~CDownload() override = default;

    void OnExit() override;
    void SuspendThread() override { Pause(); }
    void ResumeThread() override { Resume(); }

    // Set by the application before Run (null: direct connections).
    const CProxy* m_pProxy = nullptr;
    CTransfer& GetTransfer() { return m_transfer; }

    // Probes the sizes and fills the table (as long as the manifest needs);
    // true when at least one entry was added.
    bool InitDownloads();
    // The remote size from a header request, or -1.
    long long GetFileSize(wxString url);
    // Fetches the entry at m_iCurrentFile into a draft beside its
    // destination, checks the draft's digests and only then renames it to
    // the destination; on any failure the draft is removed and the
    // destination left as it was. The body may not exceed GetSizeCap. The
    // argument is unused.
    bool StartDownload(int);
    // Fetches url into destination (through a draft, renamed on success);
    // false for a scheme other than "http" or "https", a failed transfer or
    // a status other than 2xx. flag is unused.
    bool DownloadFile(wxString url, wxString destination, bool flag);
    // The most bytes an entry's body may have: its probed size, or the
    // manifest's size of the file when that is smaller.
    static long long GetSizeCap(const CEntry& entry);

    const std::vector<CEntry>& GetTable() const { return m_Files; }
    long long GetTotalSize() const { return m_iTotalSize; }

    // The stall and throttle counters live for the whole process (only one
    // download runs at a time); a test that needs a fresh process's state
    // resets them.
    static void ResetProgressCounters();

protected:
    ExitCode Entry() override;

private:
    int OnProgress(long long total, long long now);
    void SendProgress(long long done, long long total);
    void CountFinishedFile();
    bool IsLinkUp() const;

    int m_iFileCount = 0;
    long long m_iTotalSize = 0;
    int m_iCurrentFile = -1;
    wxString m_strStatus;
    CUpdateInfo* m_pUpdateInfo;
    CUpdateDirectory* m_pDirectory;
    std::vector<CEntry> m_Files;
    CUpdateClient* m_pClient;
    long long m_iDoneSize = 0;
    long long m_nLastSentDone = -1;
    bool m_bDiskFull = false; // the last StartDownload failed for want of space
    CTransfer m_transfer;
};
