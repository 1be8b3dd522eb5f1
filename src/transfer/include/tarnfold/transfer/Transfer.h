// CTransfer: the one way the updater talks HTTP. Wraps a libcurl easy handle
// that is reused for every request of one task, so that the size probes and
// the transfers of a run share libcurl's connection cache (one TCP and TLS
// connection per server instead of one per request).
//
// Ownership and threads: a task owns its CTransfer; the object may be built
// on one thread and used on another, but never on two at once. Callbacks run
// on the thread that calls Probe or Fetch, inside libcurl's perform.
//
// Every request:
// - fetches only "http" and "https" URLs (scheme compared exactly); anything
//   else ("ftp", "HTTP", ...) is refused without network traffic;
// - verifies the peer and the host name for https (never turned off), with
//   the build setting TARNFOLD_CA_BUNDLE (or SetCaFile) as the trusted CAs
//   when given, else the system's;
// - applies the proxy record (ApplyProxy);
// - does not follow redirects and has no overall time-out: the connect
//   (TLS handshake included) is bounded by the caller's time-out, and the
//   rest ends when no byte has arrived for IDLE_TIMEOUT_SECONDS (a server
//   that accepts and never answers, or stops sending), which fails the
//   request as a broken connection does;
// - polls the owner thread's TestDestroy from libcurl's progress callback, so
//   a thread asked to stop (or to pause) is heard within about a second.
//
// Bodies never go straight to their file: a Fetch writes into the draft of
// a CFileReplacement, so that a failed or unchecked transfer never lies under
// the destination's name. A body may be capped: one that grows past the cap
// is stopped there and fails, so a server cannot fill the disk.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <functional>

class CFileReplacement;
class CProxy;
class wxThread;
typedef void CURL;

class CTransfer
{
public:
    // Called during a Fetch with the expected size (0 while unknown) and the
    // bytes received so far; a non-zero answer aborts the transfer.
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
    explicit CTransfer(wxThread* owner = nullptr);
    ~CTransfer();
    CTransfer(const CTransfer&) = delete;
    CTransfer& operator=(const CTransfer&) = delete;

    // Not owned; must outlive the requests. Null: direct connections.
    void SetProxy(const CProxy* proxy) { m_pProxy = proxy; }
    // A PEM file of CAs to trust for https instead of the system's.
    void SetCaFile(const wxString& path) { m_strCaFile = path; }
    // The time without a byte after which a request fails (tests).
    void SetIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    std::chrono::milliseconds GetIdleTimeout() const { return m_idleTimeout; }

    // True when the URL's scheme is exactly "http" or "https".
    static bool IsFetchable(const wxString& url);

    // Header request: the size from the Content-Length header of a 200
    // answer, else NO_SIZE. Over HTTP/1.x only the exact spelling
    // "Content-Length:" counts (case-sensitive); over HTTP/2 and later,
    // where every header name is lower case, "content-length:". Any other
    // status, a failed request or a refused scheme gives NO_SIZE.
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
    void Prepare(const wxString& url, long connectTimeoutSeconds);
    bool PerformWithStatus(long* status);

    // Sets the failure text from a status that is not the one wanted.
    void FailWithStatus(long status);
    // Records a failure of the kind failure with its text.
    void Fail(EFailure failure, const wxString& text);
    // Records a failure of the draft (disk full or another write failure).
    void DraftFailed(const CFileReplacement& draft, const char* what);
    // True (failure recorded) when url cannot be fetched at all.
    bool Refuse(const wxString& url);

    // libcurl's progress callback lands here: stop request, then the idle
    // bound, then the hook.
    int OnProgress(long long total, long long now);
    // libcurl's body and header callbacks: a byte arrived.
    void NoteArrival() { m_lastArrival = std::chrono::steady_clock::now(); }
    // Appends a piece of body to the draft unless it would pass the cap.
    bool WriteBody(const char* data, size_t size);
    friend struct CTransferCallbacks;

    CURL* m_pCurl;
    wxThread* m_pOwner;
    const CProxy* m_pProxy = nullptr;
    wxString m_strCaFile;
    ProgressHook m_hook;
    long long m_nReceived = 0;
    EFailure m_eFailure = FAILURE_NONE;
    long m_nLastStatus = 0;
    wxString m_strLastFailure;
    char m_szErrorBuffer[256] = {}; // libcurl's error text (CURL_ERROR_SIZE)
    std::chrono::milliseconds m_idleTimeout;
    std::chrono::steady_clock::time_point m_lastArrival;
    // The body's sink and cap during a Fetch.
    CFileReplacement* m_pDraft = nullptr;
    long long m_nMaxBytes = NO_LIMIT;
    long long m_nWritten = 0;
};
