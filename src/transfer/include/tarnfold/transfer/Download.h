// CDownload: task 4 of the update sequence. Builds the download table from
// the manifest's download actions (sizes from the manifest or HEAD probes;
// files already in place are reused), then fetches the files in parallel
// over the run's connection cache (CTransferEngine), each through its
// patches and compressed files first and then its locations, checks each
// against the manifest's digests as its last byte arrives, and reports the
// byte progress to an IProgressSink. Posts EVT_TASK_COMPLETE (TASK_DOWNLOAD,
// 0) when every file is in, or EVT_TASK_ERROR (ERROR_FILENOTFOUND, or
// ERROR_NODISKSPACE for a full disk) at the first file that fails for good;
// files that were complete stay checked at their destinations.
// docs/architecture.md ("The transfer engine") gives the table, the
// progress, resume, the bounds and the fallbacks.
//
// A joinable worker thread created, run and deleted by the application on
// the main thread. It reaches the application only through posted task
// events, the log and the progress sink; a stop request ends every transfer
// within a fraction of a second (drafts closed) and posts nothing more. Not
// owned: what its constructor takes (the manifest model, the layout, the
// progress sink, the proxy record, the connection cache); all of them must
// outlive the task. Sizes are 64-bit throughout.
#pragma once

#include "tarnfold/core/Thread.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/transfer/DeltaSource.h"
#include "tarnfold/transfer/FileFetch.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <wx/string.h>

#include <deque>
#include <memory>
#include <vector>

namespace tarnfold
{

class CActionDownload;
class CCurlShare;
class CFileData;
class CProxy;
class IProgressSink;
class CUpdateInfo;
class CUpdateDirectory;

class CDownload : public CThread
{
public:
    // Silence of a transfer whose body has begun before it counts as
    // stalled: long enough for a slow server's pause, short enough that a
    // dead connection is reported while the user still waits.
    static constexpr int STALL_SECONDS = 5;
    // The shortest time between two progress texts.
    static constexpr int PROGRESS_INTERVAL_MS = 250;
    // File requests handed to the engine at once (each holds its draft
    // open); the engine runs as many of them as the servers take.
    static constexpr int REQUEST_WINDOW = CTransferEngine::STREAMS_PER_CONNECTION;
    static constexpr long PROBE_CONNECT_TIMEOUT = 2;
    static constexpr long FILE_CONNECT_TIMEOUT = 3;

    // One row of the download table. The texts are the manifest's own
    // (the run's manifest, read before the task and kept until the
    // run ends), not copies: a row costs about a hundred bytes however long
    // its paths, so that the table of a large release stays small.
    struct CEntry
    {
        const CFileData* m_pFile = nullptr;
        const CActionDownload* m_pAction = nullptr;
        // The location that answered the size probe; the first one when
        // the manifest gives the size.
        size_t m_nUrl = 0;
        long long m_nSize = 0; // probed, or the manifest's
        // The size the manifest gives for the file; NO_SIZE when it gives none.
        long long m_nManifestSize = CTransfer::NO_SIZE;
        // The destination already holds the file (digests matched): not fetched.
        bool m_bReused = false;
        // Patches and compressed files to try before the locations.
        CSourceChain m_sources;

        wxString GetName() const;
        wxString GetDestination() const;
        wxString GetHash() const;
        wxString GetSha256() const;
        size_t GetLocationCount() const;
        wxString GetLocation(size_t index) const;
        wxString GetUrl() const { return GetLocation(m_nUrl); }
    };

    // info: the manifest whose files are fetched; directory: where they
    // and the download's records go; progress: where the progress goes
    // (null: nowhere, and nobody follows it); proxy: null for direct
    // connections; share: null for connections of its own.
    CDownload(CUpdateInfo& info, const CUpdateDirectory& directory, IProgressSink* progress,
              const CProxy* proxy, CCurlShare* share);
    ~CDownload() override;

    void OnExit() override;
    void SuspendThread() override { Pause(); }
    void ResumeThread() override { Resume(); }

    // The transfers' settings (CA file, bounds, limits) for tests and tools.
    CTransferEngine& GetEngine() { return m_engine; }
    // The memory bounds of decoding patches and compressed files (tests).
    void SetDecodeLimits(const CZstdLimits& limits) { m_decodeLimits = limits; }
    // The memory all decodes in flight share (CDecodeBudget::DEFAULT_BYTES
    // unless set; tests), before the task runs. A decode waits until its
    // claim fits; one that alone needs more than the whole budget is given
    // up for the file's next source.
    void SetDecodeBudget(long long bytes) { m_pDecodeBudget.reset(new CDecodeBudget(bytes)); }
    const CDecodeBudget& GetDecodeBudget() const { return *m_pDecodeBudget; }

    // Builds the table (reused files, sizes from the manifest or probes;
    // as long as the manifest needs); true when at least one entry was
    // added or one file is in place already.
    bool InitDownloads();
    // The most bytes an entry's body may have: its probed size, or the
    // manifest's size of the file when that is smaller.
    static long long GetSizeCap(const CEntry& entry);

    const std::vector<CEntry>& GetTable() const { return m_Files; }
    // The files the last InitDownloads found already installed as listed.
    int GetInPlaceCount() const { return m_nInPlaceCount; }
    long long GetTotalSize() const { return m_iTotalSize; }
    // The most file jobs held at once in the last run (each holds its
    // draft, digests and texts): about REQUEST_WINDOW plus the kept drafts
    // claimed, however many files the table has.
    size_t GetPeakJobs() const { return m_nPeakJobs; }

protected:
    ExitCode Entry() override;

private:
    struct CJob;
    struct CAlternativeFetch;
    enum EOutcome
    {
        OUTCOME_DONE,
        OUTCOME_FAILED,
        OUTCOME_STOPPED
    };

    // True (and marked on the entry, and logged) when the file is already
    // installed as listed: it gets no table entry.
    bool SkipInPlace(CFileData& file);
    bool ReuseVerifiedFile(CEntry& entry);
    bool ProbeSizes(std::vector<CEntry>& candidates);
    EOutcome FetchFiles();
    bool KeepClaimedDrafts();
    // A job for the table row of slot (m_jobEntries).
    std::unique_ptr<CJob> MakeJob(size_t slot) const;
    void TopUp();
    void Hold(size_t slot, std::unique_ptr<CJob> job);
    // Frees the job of a file that is in.
    void Release(CJob& job);
    // True while a running job fetches into destination.
    bool IsDestinationBusy(const wxString& destination) const;
    void StartJob(CJob& job);
    void OnRequestDone(CTransferRequest& request);
    void OnFileDone(CJob& job);
    // waited: the job comes from the front of m_budgetWaiting.
    void StartAlternative(CJob& job, bool waited = false);
    // Starts the alternatives that wait for the decode budget, in order,
    // while their claims fit.
    void StartWaitingAlternatives();
    void OnAlternativeDone(CJob& job);
    void FallBack(CJob& job, const wxString& why);
    void OnFileFailed(CJob& job);
    void Verify(CJob& job);
    bool StartOverOnce(CJob& job, const wxString& why);
    void FailRun(bool diskFull);
    void OnTick();
    void SendProgress(bool last);
    bool IsFollowed() const;

    int m_iFileCount = 0;
    int m_nInPlaceCount = 0;
    long long m_iTotalSize = 0;
    CUpdateInfo* m_pUpdateInfo;
    const CUpdateDirectory* m_pDirectory;
    std::vector<CEntry> m_Files;
    IProgressSink* m_pProgress;
    const CProxy* m_pProxy;
    CCurlShare* m_pShare;
    CTransferEngine m_engine;
    CZstdLimits m_decodeLimits;
    std::unique_ptr<CDecodeBudget> m_pDecodeBudget;

    // The transfer phase: one slot per file to fetch, in table order. A
    // job exists only from its start (or from the claim of a kept draft)
    // until its file is in: a run holds about REQUEST_WINDOW of them,
    // whatever the number of files.
    std::vector<const CEntry*> m_jobEntries;
    std::vector<std::unique_ptr<CJob>> m_jobs;
    std::vector<CJob*> m_active; // handed to the engine, not yet reported
    // Among m_active, not yet handed to the engine: their alternative waits
    // for the decode budget.
    std::deque<CJob*> m_budgetWaiting;
    size_t m_nNextJob = 0;
    size_t m_nHeldJobs = 0;
    size_t m_nPeakJobs = 0;
    long long m_iDoneSize = 0;   // bytes of finished (and reused) files, and of sources given up
    long long m_nFilesBytes = 0; // sizes of the files fetched
    long long m_nAlternativeFiles = 0; // files made from a patch or compressed file
    long long m_nPrintedDone = 0;
    long long m_nLastSentDone = -1;
    long long m_nLastSentTotal = -1;
    long long m_nReusedBytes = 0; // of files already in place
    bool m_bFailed = false;
    bool m_bDiskFull = false;
};

} // namespace tarnfold
