// CDownload: task 4 of the update sequence. Builds the download table from
// every download action of the manifest, then fetches the files in
// parallel (CTransferEngine), checks each against its manifest digests (MD5,
// and SHA-256 where the manifest gives one; both computed while the bytes
// are written, see FileFetch.h) as its last byte arrives, and reports the overall byte progress to
// the client application as "Progress: done-total ###" texts.
//
// The table: a file's size is the manifest's `size` when it gives one;
// otherwise a header request (HEAD) finds it, trying the file's locations in
// order, all files' probes at once. With every file sized by the manifest no
// header request is sent. A file whose destination already holds exactly
// the file (its digests match the manifest's: a run that downloaded it and
// ended before the install) is not fetched again; it counts as done from
// the start. A location answering with size 0 leaves its file out, as does
// a file whose every probe failed; no file at all fails the task.
//
// The transfers: the total is known before the first one starts. Files are
// started in table order, as many at once as the servers take (see
// TransferEngine.h: HTTP/2 streams on one connection, or up to six
// connections per server over HTTP/1.1), over the run's connection cache
// (m_pShare), so the version check's connection carries them on. A file
// whose location fails tries its next location. The first file that fails
// for good (its last location failed, a digest differed, a body past its
// cap, the disk full, a destination outside the update directory) stops
// new transfers, cancels the running ones and ends the task with
// ERROR_FILENOTFOUND (ERROR_NODISKSPACE for a full disk); files that were
// complete before stay at their destinations, checked. A file's draft
// takes its destination's name only once its digests matched; its folder is
// created (owner only) right before its transfer, once the destination is
// checked to lie in the update directory. A body larger than its probed size
// (or the manifest's size) is stopped there.
//
// Progress: done counts every finished file once, with its size, plus the
// bytes of the running ones; it never goes down and the last text reads
// total-total. Texts go out at most every PROGRESS_INTERVAL_MS while done
// grows, and once at the end, whatever the number of files. Beside each, a
// "total: FINISHED now: NEW" line on standard output says how many bytes of
// finished files there are, and how many finished since the last line.
//
// Bounds: no byte for the idle time-out (30 s) fails a request; a transfer
// whose body has begun fails once no byte reached it (or, for HTTP/2
// streams, their connection) for STALL_SECONDS. While the IPC link is
// down, CONTROL_ABORT is posted at every progress tick (the application
// ends the run); during the probes the task ends at once.
//
// Patches and compressed files (DeltaSource.h): a file whose download
// action offers them tries them first, in the model's order (a patch whose
// base is the installed file the download replaces, then the compressed
// full file), then its locations. Each alternative is decoded into the
// draft as it arrives and checked like a plain download (the file entry's
// digests and size); any failure of an alternative (an error status, its
// own size or SHA-256, a damaged or truncated frame, a window or base past
// the memory bounds, a result that differs) moves on to the next source
// with a log line. Only a draft that cannot be written stops the run.
// Progress counts the bytes transferred: a file adds to the total the size
// of the source it will fetch (the patch's, the compressed file's, or its
// own), and a source given up stays counted with the bytes it had
// transferred (in done and total alike) while the total trades the rest of
// its size for the next source's. Done never goes down, and the last text
// reads total-total; the total may grow or shrink by a fallback. At the end
// a "download: ..." log line compares the bytes transferred with the files'
// sizes.
//
// Resume (FileFetch.h): a transfer that breaks off, and every running one
// when the task is stopped or another file fails, keeps its draft and a
// record of its validator when the file is large enough; the next run of
// the same manifest version continues it from where it stopped. When the
// transfers start, every kept draft or record in the update directory that
// this run does not continue (another version, another URL, another size)
// is removed. A stored update (reinstall.xml) is removed when the task
// starts: the new download replaces its files.
//
// A joinable worker thread created, run and deleted by the application on
// the main thread. It reaches the application only through posted task
// events, the log and CUpdateClient::Send; a stop request ends every
// transfer within a fraction of a second (drafts closed) and posts nothing
// more. Not owned: what its constructor takes (the manifest model, the
// layout, the update client, the proxy record, the connection cache); all
// of them must outlive the task. Sizes are 64-bit throughout.
#pragma once

#include "tarnfold/core/Thread.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/transfer/DeltaSource.h"
#include "tarnfold/transfer/FileFetch.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <wx/string.h>

#include <memory>
#include <vector>

class CActionDownload;
class CCurlShare;
class CFileData;
class CProxy;
class CUpdateClient;
class CUpdateInfo;
class CUpdateDirectory;

class CDownload : public CThread
{
public:
    // Silence of a transfer whose body has begun before it counts as
    // stalled (what eleven idle progress calls of libcurl's used to be).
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
    // and the download's records go; client: the link progress goes to;
    // proxy: null for direct connections; share: null for connections of
    // its own.
    CDownload(CUpdateInfo& info, const CUpdateDirectory& directory, CUpdateClient* client,
              const CProxy* proxy, CCurlShare* share);
    ~CDownload() override;

    void OnExit() override;
    void SuspendThread() override { Pause(); }
    void ResumeThread() override { Resume(); }

    // The transfers' settings (CA file, bounds, limits) for tests and tools.
    CTransferEngine& GetEngine() { return m_engine; }
    // The memory bounds of decoding patches and compressed files (tests).
    void SetDecodeLimits(const CZstdLimits& limits) { m_decodeLimits = limits; }

    // Builds the table (reused files, sizes from the manifest or probes;
    // as long as the manifest needs); true when at least one entry was added.
    bool InitDownloads();
    // The most bytes an entry's body may have: its probed size, or the
    // manifest's size of the file when that is smaller.
    static long long GetSizeCap(const CEntry& entry);

    const std::vector<CEntry>& GetTable() const { return m_Files; }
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
    void StartAlternative(CJob& job);
    void OnAlternativeDone(CJob& job);
    void FallBack(CJob& job, const wxString& why);
    void OnFileFailed(CJob& job);
    void Verify(CJob& job);
    bool StartOverOnce(CJob& job, const wxString& why);
    void FailRun(bool diskFull);
    void OnTick();
    void SendProgress(bool last);
    bool IsLinkUp() const;

    int m_iFileCount = 0;
    long long m_iTotalSize = 0;
    CUpdateInfo* m_pUpdateInfo;
    const CUpdateDirectory* m_pDirectory;
    std::vector<CEntry> m_Files;
    CUpdateClient* m_pClient;
    const CProxy* m_pProxy;
    CCurlShare* m_pShare;
    CTransferEngine m_engine;
    CZstdLimits m_decodeLimits;

    // The transfer phase: one slot per file to fetch, in table order. A
    // job exists only from its start (or from the claim of a kept draft)
    // until its file is in: a run holds about REQUEST_WINDOW of them,
    // whatever the number of files.
    std::vector<const CEntry*> m_jobEntries;
    std::vector<std::unique_ptr<CJob>> m_jobs;
    std::vector<CJob*> m_active; // handed to the engine, not yet reported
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
