// CTransferEngine: runs many HTTP requests at once over libcurl's multi
// interface, and CTransferRequest, one request it runs.
//
// Connections: requests to one origin (scheme, host and port) share
// connections. Over HTTP/1.x at most CONNECTIONS_PER_HOST requests of an
// origin run at once, each on a connection of its own (kept alive and
// reused); an origin that answers over HTTP/2 (https, offered by the
// server) takes up to STREAMS_PER_CONNECTION requests at once as streams
// multiplexed over one connection. An https origin whose protocol is not
// known yet runs one request until its answer's headers tell (HTTP/2:
// streams, which wait for that connection, CURLOPT_PIPEWAIT; HTTP/1.x:
// connections); plain http (never HTTP/2 here: no h2c) gets its
// connections at once. With a CCurlShare the connections (and
// DNS and TLS sessions) are those of the whole run, and an origin the
// version check saw multiplexing starts at full width. More requests than
// the limits allow wait in the engine, in the order they were added, so
// that none of them waits inside libcurl while its silence is counted.
//
// Every request follows the updater's rules for HTTP: only "http" and
// "https" URLs (scheme compared exactly; anything else fails without
// network traffic), peer and host verification for https always on (the
// build's TARNFOLD_CA_BUNDLE or SetCaFile, else the system's CAs), the
// proxy record (ApplyProxy), no redirect followed, a connect bound per
// request, and no overall time-out but these bounds on silence:
// - idle: a request fails once no byte (header or body) reached it for the
//   idle time-out (30 s, CTransfer::IDLE_TIMEOUT_SECONDS; shortened by
//   SetIdleTimeout or TARNFOLD_TEST_IDLE_TIMEOUT_MS), "no byte yet"
//   counting as silence;
// - stall (off unless SetStallTimeout): a GET whose body has begun fails
//   once nothing reached it for the stall time-out.
// Streams multiplexed on one connection take turns, so a byte for any
// stream of a multiplexed origin counts for all of its streams: a
// connection that is alive keeps each of its streams alive.
// A 2xx answer is a success (the request's receiver may still refuse it);
// any other status fails the request with its status text, and its error
// page is read and dropped (up to ERROR_BODY_LIMIT) so that the connection
// stays usable. A body may be capped: one that grows past the cap fails
// there (FAILURE_TOO_LARGE).
//
// Threads and ownership: one engine per worker, used on the thread that
// calls Run; the callbacks of the requests (OnHeaders, OnBody) and the
// engine's handlers run on that thread, inside Run. Requests are not owned:
// each must outlive its run (until reported or until Run returns). The
// owner thread's TestDestroy is polled about every POLL_MILLISECONDS: a stop
// request (or a pause, which blocks there and is not counted as silence)
// is heard within a fraction of a second, and a stop cancels every running
// request and ends Run at once, reporting nothing more. The engine owns its
// multi handle and the easy handle of each running request (RAII).
#pragma once

#include "tarnfold/transfer/Transfer.h"

#include <wx/string.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class wxThread;
typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace tarnfold
{

class CCurlShare;
class CProxy;

class CTransferRequest
{
public:
    enum EMethod
    {
        METHOD_GET,
        METHOD_HEAD
    };
    // The HTTP statuses a transfer acts on by number.
    static constexpr long HTTP_OK = 200;
    static constexpr long HTTP_PARTIAL_CONTENT = 206;
    static constexpr long HTTP_RANGE_NOT_SATISFIABLE = 416;
    // True for a 2xx status (a success).
    static bool IsSuccess(long status) { return status >= 200 && status < 300; }

    explicit CTransferRequest(const wxString& url, EMethod method = METHOD_GET);
    virtual ~CTransferRequest();
    CTransferRequest(const CTransferRequest&) = delete;
    CTransferRequest& operator=(const CTransferRequest&) = delete;

    // Settings, before the request is added (SetMaxBytes also from OnHeaders).
    void SetUrl(const wxString& url);
    void SetConnectTimeout(long seconds) { m_nConnectTimeout = seconds; }
    // The most body bytes taken (CTransfer::NO_LIMIT: no cap).
    void SetMaxBytes(long long maxBytes) { m_nMaxBytes = maxBytes; }
    long long GetMaxBytes() const { return m_nMaxBytes; }
    // Asks for the body from byte from on ("Range: bytes=from-"), sent with
    // "If-Range: validator" so that a server whose file changed answers
    // with the whole new file instead; from 0 asks for the whole body.
    void SetRange(long long from, const std::string& validator);
    long long GetRangeFrom() const { return m_nRangeFrom; }

    const wxString& GetUrl() const { return m_strUrl; }
    EMethod GetMethod() const { return m_eMethod; }

    // The outcome, complete once the engine reported the request; while it
    // runs, what arrived so far.
    bool Succeeded() const { return m_eFailure == CTransfer::FAILURE_NONE; }
    CTransfer::EFailure GetFailure() const { return m_eFailure; }
    // The status ("HTTP 404 Not Found"), libcurl's error text (with the
    // system's reason for a failed connect), or what else ended it.
    const wxString& GetFailureText() const { return m_strFailure; }
    // The answer's status; 0 while none arrived.
    long GetStatus() const { return m_nStatus; }
    // The answer's Content-Length, its name in any letter case (header
    // names are case-insensitive; HTTP/2 and later send them in lower
    // case). NO_SIZE without one.
    long long GetContentLength() const;
    // The answer's validators (ETag, Last-Modified), as sent; empty when absent.
    const std::string& GetEntityTag() const { return m_strEntityTag; }
    const std::string& GetLastModified() const { return m_strLastModified; }
    // The first byte of a 206 answer's Content-Range ("bytes FIRST-LAST/
    // TOTAL"); NO_SIZE for other answers or a range it cannot read.
    long long GetRangeStart() const { return m_nRangeStart; }
    // The total of a 206 answer's Content-Range; NO_SIZE when not given.
    long long GetRangeTotal() const { return m_nRangeTotal; }
    // Body bytes handed to OnBody so far.
    long long GetBodyBytes() const { return m_nBodyBytes; }
    // True once the answer's headers are in.
    bool HasHeaders() const { return m_bHeadersDone; }
    // The answer came over HTTP/2 or later (a multiplexed stream).
    bool IsMultiplexed() const { return m_bMultiplexed; }
    // The request failed because its body stalled (SetStallTimeout).
    bool IsStalled() const { return m_bStalled; }

    // "HTTP 404 Not Found": the status with its reason phrase when known.
    static wxString StatusText(long status);

protected:
    // Once per answer, when its headers are in and its status is 2xx.
    // False fails the request (say why with Fail; the default text is
    // "refused by its receiver").
    virtual bool OnHeaders() { return true; }
    // A piece of the body of a 2xx answer, within the cap. False fails the
    // request (Fail says why).
    virtual bool OnBody(const char* /*data*/, size_t /*size*/) { return true; }
    // Records why the request failed; the first failure recorded stands.
    void Fail(CTransfer::EFailure failure, const wxString& text);

private:
    friend class CTransferEngine;
    friend struct CEngineCallbacks;
    struct COrigin;

    // Clears the outcome for a new run of the request.
    void Reset();
    bool FinishHeaders();
    void NoteHeaderLine(const char* line, size_t length);
    size_t TakeBody(const char* data, size_t size);
    void NoteArrival(std::chrono::steady_clock::time_point now);

    wxString m_strUrl;
    std::string m_strUrlBytes; // UTF-8, as libcurl takes it
    EMethod m_eMethod;
    long m_nConnectTimeout = 3;
    long long m_nMaxBytes = CTransfer::NO_LIMIT;
    long long m_nRangeFrom = 0;
    std::string m_strValidator;

    CTransfer::EFailure m_eFailure = CTransfer::FAILURE_NONE;
    wxString m_strFailure;
    long m_nStatus = 0;
    bool m_bHeadersDone = false;
    bool m_bMultiplexed = false;
    bool m_bDiscardBody = false; // an error page: read, not handed on
    long long m_nDiscarded = 0;
    long long m_nContentLength = CTransfer::NO_SIZE;
    std::string m_strEntityTag;
    std::string m_strLastModified;
    long long m_nRangeStart = CTransfer::NO_SIZE;
    long long m_nRangeTotal = CTransfer::NO_SIZE;
    long long m_nBodyBytes = 0;
    bool m_bStalled = false;

    // While the engine runs it.
    CURL* m_pEasy = nullptr;
    curl_slist* m_pHeaders = nullptr;
    COrigin* m_pOrigin = nullptr;
    std::chrono::steady_clock::time_point m_lastArrival;
    char m_szError[256] = {}; // libcurl's error text (CURL_ERROR_SIZE)
};

class CTransferEngine
{
public:
    // Requests of one origin at once over HTTP/1.x (one connection each),
    // as browsers and `curl --parallel-max 6` do.
    static constexpr int CONNECTIONS_PER_HOST = 6;
    // Requests of one multiplexing origin at once (streams on one
    // connection; servers commonly allow 100-128).
    static constexpr int STREAMS_PER_CONNECTION = 100;
    // The most of an error page read (and dropped) to keep its connection.
    static constexpr long long ERROR_BODY_LIMIT = 64 * 1024;
    // The longest wait for network activity between two looks at the
    // owner's stop request and the bounds on silence.
    static constexpr int POLL_MILLISECONDS = 100;

    // Called with each request that ended (succeeded or failed), in the
    // order they ended. It may Add requests (another try) or CancelAll.
    using DoneHandler = std::function<void(CTransferRequest&)>;
    // Called about every tick interval while requests run.
    using TickHandler = std::function<void()>;

    // owner: the thread whose TestDestroy is polled (null: none); share:
    // the run's connection cache (null: the engine keeps its own, for its
    // life).
    explicit CTransferEngine(wxThread* owner = nullptr, CCurlShare* share = nullptr);
    ~CTransferEngine();
    CTransferEngine(const CTransferEngine&) = delete;
    CTransferEngine& operator=(const CTransferEngine&) = delete;

    // False when libcurl could not make the multi handle (every request fails).
    bool IsReady() const { return m_pMulti != nullptr; }

    // Not owned; set before Run.
    void SetShare(CCurlShare* share) { m_pShare = share; }
    void SetProxy(const CProxy* proxy) { m_pProxy = proxy; }
    void SetCaFile(const wxString& path) { m_strCaFile = path; }
    void SetIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    std::chrono::milliseconds GetIdleTimeout() const { return m_idleTimeout; }
    // Zero: no stall bound (the default).
    void SetStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
    std::chrono::milliseconds GetStallTimeout() const { return m_stallTimeout; }
    // The limits per origin (tests, benchmarks); at least 1 each.
    void SetLimits(int connectionsPerHost, int streamsPerConnection);

    // Queues a request (its outcome cleared). A URL that cannot be fetched
    // fails without network traffic and is reported by Run like any other.
    void Add(CTransferRequest* request);
    // Runs until every request added (before or during the run) has been
    // reported to done, or CancelAll. False when the owner thread was asked
    // to stop: every running request was cancelled and nothing more was
    // reported.
    bool Run(const DoneHandler& done, const TickHandler& tick = TickHandler(),
             std::chrono::milliseconds tickInterval = std::chrono::milliseconds(250));
    // Cancels every running request and drops the queued ones, none of
    // them reported; from a handler, or between runs.
    void CancelAll();

    // Requests running now, and the most that ran at once since the
    // engine was made (all origins together).
    int GetRunning() const { return static_cast<int>(m_running.size()); }
    int GetPeakRunning() const { return m_nPeakRunning; }

    // "scheme://host:port" (lower case, the scheme's port when none is
    // given) of a URL; empty when it cannot be read.
    static std::string OriginOf(const wxString& url);
    // True when the URL's scheme is exactly "http" or "https".
    static bool IsFetchable(const wxString& url);
    // The CA file the build names (TARNFOLD_CA_BUNDLE; empty: the system's
    // CAs), every engine's default. Defined in BuildCaFile.cpp, alone, so
    // that a test build of the updater can link a definition of its own.
    static wxString BuildCaFile();
    // The bound on silence of a run: 30 s, or TARNFOLD_TEST_IDLE_TIMEOUT_MS
    // when that is set and shorter.
    static std::chrono::milliseconds DefaultIdleTimeout();

private:
    struct CMultiDeleter
    {
        void operator()(CURLM* multi) const;
    };

    CTransferRequest::COrigin& OriginFor(const wxString& url);
    int LimitOf(const CTransferRequest::COrigin& origin) const;
    // True when a queued request could start now.
    bool CanAdmit() const;
    void Admit();
    bool Start(CTransferRequest& request);
    void Detach(CTransferRequest& request);
    void Finish(CTransferRequest& request, int result);
    void ReadCompletions();
    void CheckSilence(std::chrono::steady_clock::time_point now);
    // Polls the owner's TestDestroy (at most every half poll unless now).
    bool StopRequested(bool now = false);
    void Report(CTransferRequest& request);

    wxThread* m_pOwner;
    CCurlShare* m_pShare;
    const CProxy* m_pProxy = nullptr;
    wxString m_strCaFile;
    std::chrono::milliseconds m_idleTimeout;
    std::chrono::milliseconds m_stallTimeout{0};
    int m_nConnectionsPerHost = CONNECTIONS_PER_HOST;
    int m_nStreamsPerConnection = STREAMS_PER_CONNECTION;
    std::unique_ptr<CURLM, CMultiDeleter> m_pMulti;

    std::map<std::string, std::unique_ptr<CTransferRequest::COrigin>> m_origins;
    std::vector<CTransferRequest::COrigin*> m_originOrder; // first seen first
    std::vector<CTransferRequest*> m_running;
    std::deque<CTransferRequest*> m_failedEarly; // refused before any traffic
    int m_nQueued = 0;
    int m_nPeakRunning = 0;
    const DoneHandler* m_pDone = nullptr;
    std::chrono::steady_clock::time_point m_lastStopCheck;
};

} // namespace tarnfold
