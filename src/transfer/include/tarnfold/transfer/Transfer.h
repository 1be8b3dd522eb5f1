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
// - does not follow redirects and has no overall time-out; only the connect
//   is bounded;
// - polls the owner thread's TestDestroy from libcurl's progress callback, so
//   a thread asked to stop (or to pause) is heard within about a second.
#pragma once

#include <wx/string.h>

#include <functional>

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

    // owner: the thread whose TestDestroy is polled; null polls nothing.
    explicit CTransfer(wxThread* owner = nullptr);
    ~CTransfer();
    CTransfer(const CTransfer&) = delete;
    CTransfer& operator=(const CTransfer&) = delete;

    // Not owned; must outlive the requests. Null: direct connections.
    void SetProxy(const CProxy* proxy) { m_pProxy = proxy; }
    // A PEM file of CAs to trust for https instead of the system's.
    void SetCaFile(const wxString& path) { m_strCaFile = path; }

    // True when the URL's scheme is exactly "http" or "https".
    static bool IsFetchable(const wxString& url);

    // Header request: the size from a "Content-Length:" header (spelled
    // exactly so, case-sensitive) of a 200 answer, else NO_SIZE. Any other
    // status, a failed request or a refused scheme gives NO_SIZE.
    long long Probe(const wxString& url, long connectTimeoutSeconds);

    // GET into destination (created or truncated; its folder must exist).
    // True only when the transfer completed, the status was 2xx and the file
    // was written and closed without error. A failed transfer leaves what
    // arrived so far in the file; an error page is never taken as content
    // but lies in the file all the same.
    bool Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
               ProgressHook hook = ProgressHook());

    // Bytes of body received by the last Fetch.
    long long GetBytesReceived() const { return m_nReceived; }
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

    // libcurl's progress callback lands here: stop request first, then the hook.
    int OnProgress(long long total, long long now);
    friend struct CTransferCallbacks;

    CURL* m_pCurl;
    wxThread* m_pOwner;
    const CProxy* m_pProxy = nullptr;
    wxString m_strCaFile;
    ProgressHook m_hook;
    long long m_nReceived = 0;
    long m_nLastStatus = 0;
    wxString m_strLastFailure;
    char m_szErrorBuffer[256] = {}; // libcurl's error text (CURL_ERROR_SIZE)
};
