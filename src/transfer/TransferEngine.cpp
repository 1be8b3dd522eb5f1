/*
 * Runs many HTTP and HTTPS requests at once over one libcurl multi handle, on the calling thread.
 * Add queues each request under its origin (scheme, host, port). Run loops: it reports early
 * failures, checks for a stop, admits queued requests up to each origin's limit, lets libcurl
 * work, reads completions, fails silent requests and calls the optional tick. libcurl's header and
 * body callbacks drive CTransferRequest, which parses headers and hands the answer to the
 * subclass's OnHeaders and OnBody. Finished, early-failed and silent requests are detached and
 * passed to the done handler.
 */
#include "tarnfold/transfer/TransferEngine.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/transfer/ApplyProxy.h"
#include "tarnfold/transfer/CurlShare.h"

#include <wx/thread.h>
#include <wx/uri.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tarnfold
{

namespace
{
using Clock = std::chrono::steady_clock;

// libcurl's receive buffer per request: larger than its 16 KiB default so
// that a large body costs fewer callbacks; a hundred streams take 6 MiB.
constexpr long RECEIVE_BUFFER_BYTES = 64 * 1024;

// Fails the build if libcurl ever wants more than 256 bytes for the text it writes into each
// request's error buffer.
static_assert(CURL_ERROR_SIZE <= 256, "the error buffer is sized for libcurl's texts");

// The reason phrases of the statuses an update server is likely to give.
const struct
{
    long status;
    const char* phrase;
} REASON_PHRASES[] = {
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// A decimal number of up to 18 digits (no sign); NO_SIZE for anything else.
long long ReadCount(const std::string& text)
{
    // Up to 18 digits keeps the value below 10^18, inside long long, so strtoll cannot overflow; a
    // sign, a space or the "*" total of an unknown length gives NO_SIZE.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return CTransfer::NO_SIZE;
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The value of a header line that starts with name in any letter case
// (header names are case-insensitive), white space around it removed;
// false when the line is another header.
bool HeaderValue(const char* line, size_t length, const char* name, std::string& value)
{
    const size_t prefix = std::strlen(name);
    // Matches only at the start of the line, so a name inside another header's value is not found;
    // the name includes its colon, so "ETag:" does not match a longer header name.
    if (length < prefix || ::strncasecmp(line, name, prefix) != 0)
        return false;
    size_t begin = prefix, end = length;
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    // Line ends are trimmed too, because libcurl passes each header line with its CR LF.
    while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' ||
                           line[end - 1] == '\t'))
        --end;
    value.assign(line + begin, end - begin);
    return true;
}

// A size header's value: leading digits, as strtoll reads them (a value
// past 2 GiB stays exact, one past 64 bits counts as none).
long long ReadSize(const std::string& value)
{
    char* end = nullptr;
    errno = 0;
    const long long size = std::strtoll(value.c_str(), &end, 10);
    // Unlike ReadCount, text after the digits is accepted, so "1234 x" gives 1234; no digits,
    // overflow (errno set) or a negative value give NO_SIZE.
    return end != value.c_str() && errno == 0 && size >= 0 ? size : CTransfer::NO_SIZE;
}

bool IsBlankLine(const char* line, size_t length)
{
    // The empty line that ends a header block, with CR LF or a bare LF.
    return (length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n');
}
} // namespace

// One origin's share of the engine: its waiting requests and what is known
// of its connections.
struct CTransferRequest::COrigin
{
    std::string name;
    std::deque<CTransferRequest*> queue;
    // Requests of this origin now handed to libcurl; Admit compares it with LimitOf.
    int running = 0;
    bool secure = false;      // https: HTTP/2 may be offered (ALPN)
    bool answered = false;    // an answer's protocol is known
    bool multiplexed = false; // it answered over HTTP/2 or later
    // Streams of a multiplexed origin share one connection, so a byte on any of them is taken as a
    // sign that all of them are alive.
    Clock::time_point lastArrival;
};

// libcurl's callbacks, on the thread that runs the engine.
struct CEngineCallbacks
{
    static size_t Header(char* line, size_t size, size_t count, void* self)
    {
        auto* request = static_cast<CTransferRequest*>(self);
        const size_t length = size * count;
        // Every header line counts as activity for the silence check, interim answers included.
        request->NoteArrival(Clock::now());
        if (!IsBlankLine(line, length))
        {
            request->NoteHeaderLine(line, length);
            return length;
        }
        long status = 0;
        curl_easy_getinfo(request->m_pEasy, CURLINFO_RESPONSE_CODE, &status);
        // A 1xx answer also ends with a blank line; the headers are finished only at the final
        // answer.
        if (status >= 100 && status < 200)
            return length; // an interim answer; the real one follows
        // Returning 0 instead of length makes libcurl abort the transfer with a write error.
        return request->FinishHeaders() ? length : 0;
    }

    static size_t Body(char* data, size_t size, size_t count, void* self)
    {
        auto* request = static_cast<CTransferRequest*>(self);
        request->NoteArrival(Clock::now());
        // TakeBody returns 0 to refuse a chunk, which makes libcurl abort the transfer.
        return request->TakeBody(data, size * count);
    }
};

// ---------------------------------------------------------------------------
// CTransferRequest

CTransferRequest::CTransferRequest(const wxString& url, EMethod method) : m_eMethod(method)
{
    SetUrl(url);
}

CTransferRequest::~CTransferRequest() = default;

void CTransferRequest::SetUrl(const wxString& url)
{
    m_strUrl = url;
    const wxScopedCharBuffer bytes = url.utf8_str();
    m_strUrlBytes.assign(bytes.data(), bytes.length());
}

void CTransferRequest::SetRange(long long from, const std::string& validator)
{
    // Zero or less means no range; Start sends Range and If-Range only for a start above 0.
    m_nRangeFrom = from > 0 ? from : 0;
    m_strValidator = validator;
}

long long CTransferRequest::GetContentLength() const
{
    return m_nContentLength;
}

wxString CTransferRequest::StatusText(long status)
{
    // 404 gives "HTTP 404 Not Found", while a status missing from the table gives only its number,
    // such as "HTTP 418".
    wxString text = wxString::Format("HTTP %ld", status);
    for (const auto& reason : REASON_PHRASES)
        if (reason.status == status)
            text += wxString(" ") + reason.phrase;
    return text;
}

void CTransferRequest::Fail(CTransfer::EFailure failure, const wxString& text)
{
    // The first failure wins, so the abort that libcurl reports after a refusal does not hide the
    // cause.
    if (m_eFailure != CTransfer::FAILURE_NONE)
        return;
    m_eFailure = failure;
    m_strFailure = text;
}

void CTransferRequest::Reset()
{
    // Add calls this, so a request object can be run again without leftover answer state.
    m_eFailure = CTransfer::FAILURE_NONE;
    m_strFailure.clear();
    m_nStatus = 0;
    m_bHeadersDone = false;
    m_bMultiplexed = false;
    m_bDiscardBody = false;
    m_nDiscarded = 0;
    m_nContentLength = CTransfer::NO_SIZE;
    m_strEntityTag.clear();
    m_strLastModified.clear();
    m_nRangeStart = m_nRangeTotal = CTransfer::NO_SIZE;
    m_nBodyBytes = 0;
    m_bStalled = false;
    m_szError[0] = '\0';
}

void CTransferRequest::NoteArrival(Clock::time_point now)
{
    m_lastArrival = now;
    // A multiplexed stream also refreshes its origin's time, which CheckSilence reads for every
    // stream of that origin.
    if (m_bMultiplexed && m_pOrigin)
        m_pOrigin->lastArrival = now;
}

void CTransferRequest::NoteHeaderLine(const char* line, size_t length)
{
    std::string value;
    // Every answer starts with a status line, so after a 1xx answer the final answer's headers
    // replace anything parsed before.
    if (length >= 5 && std::memcmp(line, "HTTP/", 5) == 0)
    {
        // A new answer (after an interim one): nothing of the last counts.
        m_nContentLength = CTransfer::NO_SIZE;
        m_strEntityTag.clear();
        m_strLastModified.clear();
        m_nRangeStart = m_nRangeTotal = CTransfer::NO_SIZE;
    }
    else if (HeaderValue(line, length, "Content-Length:", value))
        m_nContentLength = ReadSize(value);
    else if (HeaderValue(line, length, "ETag:", value))
        m_strEntityTag = value;
    else if (HeaderValue(line, length, "Last-Modified:", value))
        m_strLastModified = value;
    else if (HeaderValue(line, length, "Content-Range:", value))
    {
        // "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
        const size_t dash = value.find('-'), slash = value.find('/');
        if (value.compare(0, 6, "bytes ") == 0 && dash != std::string::npos &&
            slash != std::string::npos && dash < slash)
        {
            m_nRangeStart = ReadCount(value.substr(6, dash - 6));
            m_nRangeTotal = ReadCount(value.substr(slash + 1));
        }
    }
}

bool CTransferRequest::FinishHeaders()
{
    // Finish and TakeBody may call this again after the header callback already did.
    if (m_bHeadersDone)
        return true;
    m_bHeadersDone = true;
    curl_easy_getinfo(m_pEasy, CURLINFO_RESPONSE_CODE, &m_nStatus);
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(m_pEasy, CURLINFO_HTTP_VERSION, &version);
    // HTTP/2 and any later version count as multiplexing.
    m_bMultiplexed = version >= CURL_HTTP_VERSION_2_0;
    if (m_pOrigin)
        m_pOrigin->answered = true;
    if (m_bMultiplexed && m_pOrigin)
        m_pOrigin->multiplexed = true;
    // For a status IsSuccess rejects, the request fails but the transfer goes on, so the error
    // body is read and thrown away; OnHeaders is not called.
    if (!IsSuccess(m_nStatus))
    {
        Fail(CTransfer::FAILURE_TRANSFER, StatusText(m_nStatus));
        m_bDiscardBody = true;
        return true;
    }
    // Range values from a Content-Range header are kept only for a 206 answer.
    if (m_nStatus != HTTP_PARTIAL_CONTENT)
        m_nRangeStart = m_nRangeTotal = CTransfer::NO_SIZE;
    if (OnHeaders())
        return true;
    // OnHeaders may already have set a more exact failure, which this Fail does not replace.
    Fail(CTransfer::FAILURE_TRANSFER, "refused by its receiver");
    return false;
}

size_t CTransferRequest::TakeBody(const char* data, size_t size)
{
    // Headers are finished here too when body bytes come before any blank line was seen.
    if (!m_bHeadersDone && !FinishHeaders())
        return 0;
    if (m_bDiscardBody)
    {
        // An error page: read to keep the connection, but not for ever.
        m_nDiscarded += static_cast<long long>(size);
        // The chunk that takes the discarded total past ERROR_BODY_LIMIT aborts the transfer; the
        // status failure set earlier stays.
        return m_nDiscarded <= CTransferEngine::ERROR_BODY_LIMIT ? size : 0;
    }
    // Checked before OnBody, so no byte past the cap reaches the receiver; with a cap of 1000 and
    // 900 taken, a 200-byte chunk fails.
    if (m_nMaxBytes != CTransfer::NO_LIMIT &&
        m_nBodyBytes + static_cast<long long>(size) > m_nMaxBytes)
    {
        Fail(CTransfer::FAILURE_TOO_LARGE,
             wxString::Format("the body grew past its %lld bytes", m_nMaxBytes));
        return 0;
    }
    if (!OnBody(data, size))
    {
        Fail(CTransfer::FAILURE_TRANSFER, "refused by its receiver");
        return 0;
    }
    // The count grows only for chunks OnBody accepted.
    m_nBodyBytes += static_cast<long long>(size);
    return size;
}

// ---------------------------------------------------------------------------
// CTransferEngine

void CTransferEngine::CMultiDeleter::operator()(CURLM* multi) const
{
    curl_multi_cleanup(multi);
}

CTransferEngine::CTransferEngine(wxThread* owner, CCurlShare* share)
    : m_pOwner(owner), m_pShare(share), m_strCaFile(BuildCaFile()),
      m_idleTimeout(DefaultIdleTimeout()), m_pMulti(curl_multi_init())
{
    if (!m_pMulti)
        return;
    // Lets libcurl carry several requests to one origin as HTTP/2 streams over a single
    // connection.
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Guards behind the engine's own admission (which never exceeds them).
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(CONNECTIONS_PER_HOST));
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_MAX_CONCURRENT_STREAMS,
                      static_cast<long>(STREAMS_PER_CONNECTION));
}

CTransferEngine::~CTransferEngine()
{
    CancelAll();
}

std::chrono::milliseconds CTransferEngine::DefaultIdleTimeout()
{
    // Worked out once per process: the variable can only shorten the standard timeout. "500" gives
    // 500 ms, while "abc", "0", or any value at or above the standard gives the standard.
    static const std::chrono::milliseconds timeout = []
    {
        const std::chrono::milliseconds standard(CTransfer::IDLE_TIMEOUT_SECONDS * 1000LL);
        const char* text = std::getenv("TARNFOLD_TEST_IDLE_TIMEOUT_MS");
        if (text == nullptr || *text == '\0')
            return standard;
        char* end = nullptr;
        errno = 0;
        const long long ms = std::strtoll(text, &end, 10);
        if (errno != 0 || *end != '\0' || ms <= 0 || ms >= standard.count())
            return standard;
        return std::chrono::milliseconds(ms);
    }();
    return timeout;
}

bool CTransferEngine::IsFetchable(const wxString& url)
{
    // The comparison is case-sensitive, so a scheme written in upper case is not fetchable.
    const wxString scheme = wxURI(url).GetScheme();
    return scheme == "http" || scheme == "https";
}

std::string CTransferEngine::OriginOf(const wxString& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return std::string();
    std::string origin;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port, and the result is
    // lower-cased, so URLs that differ only in that default port or in letter case share one
    // origin.
    if (curl_url_set(parsed, CURLUPART_URL, url.utf8_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    {
        origin = std::string(scheme) + "://" + host + ":" + port;
        std::transform(origin.begin(), origin.end(), origin.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // curl_free accepts null, so parts never obtained after a failed step need no check.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

void CTransferEngine::SetLimits(int connectionsPerHost, int streamsPerConnection)
{
    // Clamped so that the engine's own admission never exceeds the guard limits set on the multi
    // handle.
    m_nConnectionsPerHost = std::clamp(connectionsPerHost, 1, CONNECTIONS_PER_HOST);
    m_nStreamsPerConnection = std::clamp(streamsPerConnection, 1, STREAMS_PER_CONNECTION);
}

CTransferRequest::COrigin& CTransferEngine::OriginFor(const wxString& url)
{
    const std::string name = OriginOf(url);
    // operator[] makes an empty slot for a new origin, filled below; m_originOrder keeps
    // first-seen order for Admit and CanAdmit.
    auto& slot = m_origins[name];
    if (!slot)
    {
        slot.reset(new CTransferRequest::COrigin);
        slot->name = name;
        slot->secure = name.compare(0, 8, "https://") == 0;
        // The share may already know from an earlier run that this origin multiplexes, which lifts
        // the one-request limit of LimitOf at once.
        slot->multiplexed = m_pShare && m_pShare->IsMultiplexing(name);
        m_originOrder.push_back(slot.get());
    }
    return *slot;
}

int CTransferEngine::LimitOf(const CTransferRequest::COrigin& origin) const
{
    if (origin.multiplexed)
        return m_nStreamsPerConnection;
    // An https origin may turn out to multiplex: one request until its
    // answer tells, rather than connections that HTTP/2 would not need.
    // Cleartext http never does (no h2c): full width at once.
    if (origin.secure && !origin.answered)
        return 1;
    return m_nConnectionsPerHost;
}

void CTransferEngine::Add(CTransferRequest* request)
{
    // Reset first, so a request that fails right here also starts from clean state.
    request->Reset();
    if (!m_pMulti || !IsFetchable(request->GetUrl()))
    {
        request->Fail(CTransfer::FAILURE_TRANSFER,
                      m_pMulti ? "not an http or https URL" : "libcurl could not start");
        // Reported later from Run's loop, so the done handler is only ever called while Run is
        // active.
        m_failedEarly.push_back(request);
        return;
    }
    CTransferRequest::COrigin& origin = OriginFor(request->GetUrl());
    request->m_pOrigin = &origin;
    origin.queue.push_back(request);
    ++m_nQueued;
}

bool CTransferEngine::CanAdmit() const
{
    for (const CTransferRequest::COrigin* origin : m_originOrder)
        if (!origin->queue.empty() && origin->running < LimitOf(*origin))
            return true;
    return false;
}

void CTransferEngine::Admit()
{
    // Round the origins in the order they were first seen, so that one
    // slow mirror does not hold back the others.
    for (CTransferRequest::COrigin* origin : m_originOrder)
        while (!origin->queue.empty() && origin->running < LimitOf(*origin))
        {
            CTransferRequest* request = origin->queue.front();
            origin->queue.pop_front();
            --m_nQueued;
            // A request that cannot start is reported at the top of the next loop.
            if (!Start(*request))
                m_failedEarly.push_back(request);
        }
}

bool CTransferEngine::Start(CTransferRequest& request)
{
    CURL* easy = curl_easy_init();
    if (!easy)
    {
        request.Fail(CTransfer::FAILURE_TRANSFER, "libcurl could not start");
        return false;
    }
    request.m_pEasy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.m_strUrlBytes.c_str());
    // Lets ReadCompletions find the request that owns a finished easy handle.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &request);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, request.m_nConnectTimeout);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl refuses any protocol other than these two for this transfer.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_strCaFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(m_strCaFile.fn_str()));
    // Finish prefers this text, which libcurl writes into the request's own buffer, over the
    // generic text for the error code.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.m_szError);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    // A stream of a multiplexing origin waits for its connection rather
    // than open another. Never for the others: libcurl would hold such a
    // request until the origin's first transfer ends, not just until its
    // answer shows HTTP/1.x, and that one may be a long file.
    if (request.m_pOrigin && request.m_pOrigin->multiplexed)
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (m_pShare && m_pShare->GetHandle())
        curl_easy_setopt(easy, CURLOPT_SHARE, m_pShare->GetHandle());
    ApplyProxy(easy, m_pProxy);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CEngineCallbacks::Header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CEngineCallbacks::Body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request);
    if (request.m_eMethod == CTransferRequest::METHOD_HEAD)
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request.m_nMaxBytes != CTransfer::NO_LIMIT)
    {
        // Refused from its announced length before any byte; a resumed
        // body is checked against what is left in TakeBody.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.m_nMaxBytes));
    }
    if (request.m_nRangeFrom > 0)
    {
        // From 4096 this asks for "4096-", the rest of the file; If-Range makes the server send
        // the whole file instead when the validator no longer matches, which OnHeaders handles.
        const std::string range = std::to_string(request.m_nRangeFrom) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        // The header list belongs to the request until Detach frees it along with the easy handle.
        request.m_pHeaders =
            curl_slist_append(nullptr, ("If-Range: " + request.m_strValidator).c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.m_pHeaders);
    }
    // The silence is counted from the start of the request.
    request.m_lastArrival = Clock::now();
    if (curl_multi_add_handle(m_pMulti.get(), easy) != CURLM_OK)
    {
        // The request is not yet in m_running, so Detach only frees the handle and headers and
        // leaves the origin's count alone.
        Detach(request);
        request.Fail(CTransfer::FAILURE_TRANSFER, "libcurl could not start the request");
        return false;
    }
    ++request.m_pOrigin->running;
    m_running.push_back(&request);
    m_nPeakRunning = std::max(m_nPeakRunning, static_cast<int>(m_running.size()));
    return true;
}

void CTransferEngine::Detach(CTransferRequest& request)
{
    if (request.m_pEasy)
    {
        // Only a request found in m_running was added to the multi handle; one whose add failed is
        // only cleaned up.
        const auto at = std::find(m_running.begin(), m_running.end(), &request);
        if (at != m_running.end())
        {
            m_running.erase(at);
            --request.m_pOrigin->running;
            // The handle is removed from the multi handle before it is cleaned up.
            curl_multi_remove_handle(m_pMulti.get(), request.m_pEasy);
        }
        curl_easy_cleanup(request.m_pEasy);
        request.m_pEasy = nullptr;
    }
    // Null is accepted, so requests without a range need no check.
    curl_slist_free_all(request.m_pHeaders);
    request.m_pHeaders = nullptr;
}

void CTransferEngine::Finish(CTransferRequest& request, int code)
{
    const auto result = static_cast<CURLcode>(code);
    if (result == CURLE_OK && !request.m_bHeadersDone)
        request.FinishHeaders(); // an answer without a blank line seen (none expected)
    if (request.m_nStatus == 0)
        curl_easy_getinfo(request.m_pEasy, CURLINFO_RESPONSE_CODE, &request.m_nStatus);
    // Only a request that has not failed yet takes libcurl's error; a receiver's refusal or an
    // error status keeps its own text.
    if (result != CURLE_OK && request.Succeeded())
    {
        // Set by the CURLOPT_MAXFILESIZE_LARGE limit from Start, when the announced length is too
        // large.
        if (result == CURLE_FILESIZE_EXCEEDED)
            request.Fail(CTransfer::FAILURE_TOO_LARGE, "the body is larger than announced");
        else
        {
            wxString text = request.m_szError[0] != '\0'
                                ? wxString::FromUTF8(request.m_szError)
                                : wxString::FromUTF8(curl_easy_strerror(result));
            // libcurl says "Couldn't connect to server"; the system says why.
            long osError = 0;
            if (curl_easy_getinfo(request.m_pEasy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK &&
                osError != 0)
                text += " (" + wxString::FromUTF8(std::strerror(static_cast<int>(osError))) + ")";
            request.Fail(CTransfer::FAILURE_TRANSFER, text);
        }
    }
    // Recorded in the share, so a later engine treats this origin as multiplexing from its first
    // request.
    if (m_pShare && request.m_bMultiplexed)
        m_pShare->NoteMultiplexing(request.m_pOrigin->name);
    // Detached before the handler runs, so the handler may add the request again or drop it.
    Detach(request);
    Report(request);
}

void CTransferEngine::Report(CTransferRequest& request)
{
    // m_pDone is set only during Run, so nothing is reported outside it.
    if (m_pDone && *m_pDone)
        (*m_pDone)(request);
}

void CTransferEngine::ReadCompletions()
{
    int left = 0;
    // Each message is read once; only completions matter, and other message kinds are skipped.
    while (CURLMsg* message = curl_multi_info_read(m_pMulti.get(), &left))
    {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // The message goes with the handle when Finish detaches it.
        const int result = message->data.result;
        Finish(*static_cast<CTransferRequest*>(owner), result);
    }
}

void CTransferEngine::CheckSilence(Clock::time_point now)
{
    // Collected first and detached in a second pass, because Detach and the handler both change
    // m_running.
    std::vector<CTransferRequest*> silent;
    for (CTransferRequest* request : m_running)
    {
        Clock::time_point last = request->m_lastArrival;
        // A stream of a multiplexed connection counts as alive while any stream of its origin
        // receives bytes.
        if (request->m_bMultiplexed)
            last = std::max(last, request->m_pOrigin->lastArrival);
        const auto quiet = now - last;
        // The shorter stall timeout applies only to a GET whose headers are done, that is, whose
        // body has begun.
        const bool bodyBegun =
            request->m_bHeadersDone && request->m_eMethod == CTransferRequest::METHOD_GET;
        // The idle timeout applies to every request, from its start or its last byte; a request
        // that hits it fails and is then detached and reported below.
        if (quiet >= m_idleTimeout)
            request->Fail(CTransfer::FAILURE_TRANSFER,
                          wxString::Format("no byte arrived for %lld ms",
                                           static_cast<long long>(m_idleTimeout.count())));
        else if (m_stallTimeout.count() > 0 && bodyBegun && quiet >= m_stallTimeout)
        {
            request->Fail(CTransfer::FAILURE_TRANSFER,
                          wxString::Format("the body stalled: no byte for %lld ms",
                                           static_cast<long long>(m_stallTimeout.count())));
            request->m_bStalled = true;
        }
        else
            continue;
        silent.push_back(request);
    }
    for (CTransferRequest* request : silent)
    {
        // A handler may have cancelled the rest meanwhile.
        if (std::find(m_running.begin(), m_running.end(), request) == m_running.end())
            continue;
        Detach(*request);
        Report(*request);
    }
}

bool CTransferEngine::StopRequested(bool now)
{
    const Clock::time_point asked = Clock::now();
    // TestDestroy is asked at most every half poll interval unless now is set; without an owner
    // thread the engine never stops early.
    if (!m_pOwner ||
        (!now && asked - m_lastStopCheck < std::chrono::milliseconds(POLL_MILLISECONDS / 2)))
        return false;
    // TestDestroy also blocks here while the thread is paused; a pause is
    // no silence of the servers.
    const bool stop = m_pOwner->TestDestroy();
    const Clock::time_point answered = Clock::now();
    m_lastStopCheck = answered;
    const auto paused = answered - asked;
    // A pause longer than one poll interval moves every arrival time forward by its length, so
    // CheckSilence does not fail requests for the time the thread was paused.
    if (paused > std::chrono::milliseconds(POLL_MILLISECONDS))
    {
        for (CTransferRequest* request : m_running)
            request->m_lastArrival += paused;
        for (CTransferRequest::COrigin* origin : m_originOrder)
            origin->lastArrival += paused;
    }
    return stop;
}

bool CTransferEngine::Run(const DoneHandler& done, const TickHandler& tick,
                          std::chrono::milliseconds tickInterval)
{
    // Only valid during this call; it is cleared before Run returns.
    m_pDone = &done;
    Clock::time_point lastTick = Clock::now();
    bool stopped = false;
    for (;;)
    {
        // Early failures are reported first, and a handler may add new requests meanwhile.
        while (!m_failedEarly.empty())
        {
            CTransferRequest* request = m_failedEarly.front();
            m_failedEarly.pop_front();
            Report(*request);
        }
        if (StopRequested())
        {
            stopped = true;
            break;
        }
        Admit();
        // Requests that failed to start are reported before any waiting, by going round the loop
        // again.
        if (!m_failedEarly.empty())
            continue;
        // The run ends once nothing is running or queued.
        if (m_running.empty() && m_nQueued == 0)
            break;
        int active = 0;
        // Does whatever libcurl can do now without blocking; the callbacks run inside this call.
        curl_multi_perform(m_pMulti.get(), &active);
        ReadCompletions();
        const Clock::time_point now = Clock::now();
        CheckSilence(now);
        if (tick && now - lastTick >= tickInterval)
        {
            // Asked right before: a tick may post events, and nothing is to
            // be posted once a stop was asked for.
            if (StopRequested(true))
            {
                stopped = true;
                break;
            }
            lastTick = now;
            tick();
        }
        // A request the handlers added, or one waiting for a slot that a
        // finished one freed, starts now, not at the next byte of another.
        if (!m_running.empty() && m_failedEarly.empty() && !CanAdmit())
            curl_multi_poll(m_pMulti.get(), nullptr, 0, POLL_MILLISECONDS, nullptr);
    }
    // After a stop, running, queued and early-failed requests are all dropped without being
    // reported.
    if (stopped)
        CancelAll();
    m_pDone = nullptr;
    return !stopped;
}

void CTransferEngine::CancelAll()
{
    // Detach erases the request from m_running, so taking the last one each time empties the list.
    while (!m_running.empty())
        Detach(*m_running.back());
    for (CTransferRequest::COrigin* origin : m_originOrder)
        origin->queue.clear();
    m_nQueued = 0;
    m_failedEarly.clear();
}

} // namespace tarnfold
