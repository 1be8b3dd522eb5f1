// CTransfer: one HTTP request at a time, for the tasks that fetch one thing
// (the manifest) and for tools: a header request (Probe) or a GET into a
// draft (Fetch), run by a CTransferEngine of its own, so that it follows
// the engine's rules (see TransferEngine.h): "http" and "https" only, peer
// and host always verified for https, the proxy record, no redirect, a
// connect bound, and no byte for IDLE_TIMEOUT_SECONDS ending a request as a
// broken connection. The requests of one CTransfer share its connections
// (one TCP and TLS connection per server instead of one per request); with
// SetShare they share the run's (CCurlShare), so the download that follows
// the version check goes on over the version check's connection.
//
// Ownership and threads: a task owns its CTransfer; the object may be built
// on one thread and used on another, but never on two at once. Callbacks
// run on the thread that calls Probe or Fetch. The owner thread's
// TestDestroy is polled while a request runs, so a thread asked to stop (or
// to pause) is heard within a fraction of a second.
//
// Bodies never go straight to their file: a Fetch writes into the draft of
// a CFileReplacement, so that a failed or unchecked transfer never lies under
// the destination's name. A body may be capped: one that grows past the cap
// is stopped there and fails, so a server cannot fill the disk.
//
// This header also holds the vocabulary of every transfer: NO_SIZE,
// NO_LIMIT, the idle bound and the kinds of failure.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class wxThread;

namespace tarnfold
{

class CCurlShare;
class CFileReplacement;
class CProxy;
class CTransferEngine;
class CTransferRequest;

class CTransfer
{
public:
    // Called during a Fetch after each piece of body with the expected size
    // (0 while unknown) and the bytes received so far; a non-zero answer
    // aborts the transfer.
    using ProgressHook = std::function<int(long long total, long long now)>;

    static constexpr long long NO_SIZE = -1;
    // The cap of a body that has none.
    static constexpr long long NO_LIMIT = -1;

    // A request ends as a broken connection when no byte has arrived for
    // this long ("no byte yet" counts as no progress). Tests shorten it with
    // SetIdleTimeout, or, for whole programs, with the environment variable
    // TARNFOLD_TEST_IDLE_TIMEOUT_MS (milliseconds; it can only shorten).
    static constexpr int IDLE_TIMEOUT_SECONDS = 30;

    // Why the last Probe or Fetch failed.
    enum EFailure
    {
        FAILURE_NONE,
        FAILURE_TRANSFER,  // refused scheme, no connection, an error status, a
                           // broken or idle connection, a stop request
        FAILURE_TOO_LARGE, // the body grew past its cap
        FAILURE_DISK_FULL, // the draft could not be written: no space left
        FAILURE_WRITE      // the draft could not be created, written or committed
    };

    // owner: the thread whose TestDestroy is polled; null polls nothing.
    explicit CTransfer(wxThread* owner = nullptr, CCurlShare* share = nullptr);
    ~CTransfer();
    CTransfer(const CTransfer&) = delete;
    CTransfer& operator=(const CTransfer&) = delete;

    // Not owned; must outlive the requests. Null: direct connections.
    void SetProxy(const CProxy* proxy);
    // The run's connection cache (not owned; null: this object's own).
    void SetShare(CCurlShare* share);
    // A PEM file of CAs to trust for https instead of the system's.
    void SetCaFile(const wxString& path);
    // The time without a byte after which a request fails (tests).
    void SetIdleTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds GetIdleTimeout() const;

    // True when the URL's scheme is exactly "http" or "https".
    static bool IsFetchable(const wxString& url);

    // Header request: the size from the Content-Length header of a 200
    // answer, else NO_SIZE; the header's name counts in any letter case.
    // Any other status, a failed request or a refused scheme gives NO_SIZE.
    long long Probe(const wxString& url, long connectTimeoutSeconds);

    // GET into the draft of draft (created here; its folder must exist).
    // True only when the transfer completed, the status was 2xx, the body
    // did not exceed maxBytes (NO_LIMIT: no cap) and every byte was written
    // to the draft. The caller checks the draft and commits it; a draft
    // that is not committed is removed with its object, so nothing of a
    // failed transfer (an error page, a cut-off body) stays behind.
    bool Fetch(const wxString& url, CFileReplacement& draft, long connectTimeoutSeconds,
               ProgressHook hook = ProgressHook(), long long maxBytes = NO_LIMIT);
    // The same into destination, committed (renamed over destination, not
    // flushed to the disk) only when the transfer succeeded; on failure
    // destination is left as it was.
    bool Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
               ProgressHook hook = ProgressHook(), long long maxBytes = NO_LIMIT);

    // One GET of FetchAll and its outcome.
    struct CFetchJob
    {
        wxString m_strUrl;
        wxString m_strDestination;
        long long m_nMaxBytes = NO_LIMIT;
        // The outcome, as GetFailure, GetLastStatus and GetLastFailure
        // give it for a single Fetch.
        EFailure m_eFailure = FAILURE_NONE;
        long m_nStatus = 0;
        wxString m_strFailure;
        bool Succeeded() const { return m_eFailure == FAILURE_NONE; }
    };
    // Fetches every job at once, in one run of the engine (the requests to
    // one server share its connections as the engine allows: the whole set
    // costs about one round trip, not one per file); each is committed to
    // its destination as Fetch does, and only when it succeeded. False when
    // the owner thread was asked to stop (the jobs then failed). The
    // object's own outcome is not changed.
    bool FetchAll(std::vector<CFetchJob>& jobs, long connectTimeoutSeconds);

    // Bytes of body received by the last Fetch.
    long long GetBytesReceived() const { return m_nReceived; }
    // Why the last Probe or Fetch failed (FAILURE_NONE after a success).
    EFailure GetFailure() const { return m_eFailure; }
    // The HTTP status of the last request's answer; 0 when none arrived.
    long GetLastStatus() const { return m_nLastStatus; }
    // Why the last Probe or Fetch failed, for log lines and reports: the
    // status ("HTTP 404 Not Found"), libcurl's error text (with the
    // system's reason for a failed connect, "Connection refused"), or what
    // else stopped it; empty after a success.
    const wxString& GetLastFailure() const { return m_strLastFailure; }

private:
    struct CDraftRequest;

    // Runs one request; false (failure recorded) when the owner was asked to stop.
    void Run(CTransferRequest& request);
    void Fail(EFailure failure, const wxString& text);
    // Records a failure of the draft (disk full or another write failure).
    void DraftFailed(const CFileReplacement& draft, const char* what);

    std::unique_ptr<CTransferEngine> m_pEngine;
    long long m_nReceived = 0;
    EFailure m_eFailure = FAILURE_NONE;
    long m_nLastStatus = 0;
    wxString m_strLastFailure;
};

} // namespace tarnfold
