#include "tarnfold/transfer/Transfer.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Proxy.h"
#include "tarnfold/transfer/ApplyProxy.h"

#include <wx/thread.h>
#include <wx/uri.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char CONTENT_LENGTH[] = "Content-Length:";
// HTTP/2 and later carry every header name in lower case.
constexpr char CONTENT_LENGTH_LOWER[] = "content-length:";

// The Content-Length values a header request saw, one per spelling.
struct ProbeHeaders
{
    CTransfer* m_pTransfer;
    long long m_nExact = CTransfer::NO_SIZE;
    long long m_nLower = CTransfer::NO_SIZE;
};

// The value of a header line that starts with name (the line is not
// zero-terminated, and a size may exceed 2 GiB: copied, then read as 64
// bits with overflow detection; white space after the colon is skipped).
void ReadSizeHeader(const char* line, size_t length, const char* name, long long& size)
{
    const size_t prefix = std::strlen(name);
    if (length <= prefix || std::memcmp(line, name, prefix) != 0)
        return;
    const std::string value(line + prefix, length - prefix);
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(value.c_str(), &end, 10);
    if (end != value.c_str() && errno == 0)
        size = parsed;
}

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

// The bound on silence: 30 s, or shorter when a test asks for it.
std::chrono::milliseconds DefaultIdleTimeout()
{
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
} // namespace

struct CTransferCallbacks
{
    static size_t Body(char* data, size_t size, size_t count, void* self)
    {
        auto* transfer = static_cast<CTransfer*>(self);
        transfer->NoteArrival();
        const size_t length = size * count;
        return transfer->WriteBody(data, length) ? length : 0;
    }

    // Headers of a body request: they count as arrived bytes.
    static size_t Header(char*, size_t size, size_t count, void* self)
    {
        static_cast<CTransfer*>(self)->NoteArrival();
        return size * count;
    }

    // Headers of a header request: both spellings are noted; which one
    // counts depends on the protocol version of the answer.
    static size_t ProbeHeader(char* line, size_t size, size_t count, void* headers)
    {
        auto* seen = static_cast<ProbeHeaders*>(headers);
        seen->m_pTransfer->NoteArrival();
        const size_t length = size * count;
        ReadSizeHeader(line, length, CONTENT_LENGTH, seen->m_nExact);
        ReadSizeHeader(line, length, CONTENT_LENGTH_LOWER, seen->m_nLower);
        return length;
    }

    static size_t Discard(char*, size_t size, size_t count, void* self)
    {
        static_cast<CTransfer*>(self)->NoteArrival();
        return size * count;
    }

    static int Progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
    {
        return static_cast<CTransfer*>(self)->OnProgress(dltotal, dlnow);
    }
};

CTransfer::CTransfer(wxThread* owner)
    : m_pCurl(curl_easy_init()), m_pOwner(owner), m_strCaFile(TARNFOLD_CA_BUNDLE),
      m_idleTimeout(DefaultIdleTimeout())
{
}

CTransfer::~CTransfer()
{
    if (m_pCurl)
        curl_easy_cleanup(m_pCurl);
}

bool CTransfer::IsFetchable(const wxString& url)
{
    const wxString scheme = wxURI(url).GetScheme();
    return scheme == "http" || scheme == "https";
}

void CTransfer::Prepare(const wxString& url, long connectTimeoutSeconds)
{
    // A reset keeps the connection cache, the DNS cache and TLS sessions.
    curl_easy_reset(m_pCurl);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, static_cast<const char*>(url.utf8_str()));
    curl_easy_setopt(m_pCurl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_strCaFile.empty())
        curl_easy_setopt(m_pCurl, CURLOPT_CAINFO, static_cast<const char*>(m_strCaFile.fn_str()));
    curl_easy_setopt(m_pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_XFERINFOFUNCTION, &CTransferCallbacks::Progress);
    curl_easy_setopt(m_pCurl, CURLOPT_XFERINFODATA, this);
    m_szErrorBuffer[0] = '\0';
    curl_easy_setopt(m_pCurl, CURLOPT_ERRORBUFFER, m_szErrorBuffer);
    ApplyProxy(m_pCurl, m_pProxy);
    m_eFailure = FAILURE_NONE;
    m_strLastFailure.clear();
    NoteArrival(); // the silence is counted from the start of the request
}

bool CTransfer::PerformWithStatus(long* status)
{
    *status = 0;
    const CURLcode result = curl_easy_perform(m_pCurl);
    curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, status);
    m_nLastStatus = *status;
    if (result == CURLE_OK)
        return true;
    if (result == CURLE_FILESIZE_EXCEEDED && m_eFailure == FAILURE_NONE)
        Fail(FAILURE_TOO_LARGE, "the body is larger than announced"); // refused from its length
    if (!m_strLastFailure.empty())
        return false;
    m_strLastFailure = m_szErrorBuffer[0] != '\0' ? wxString::FromUTF8(m_szErrorBuffer)
                                                  : wxString::FromUTF8(curl_easy_strerror(result));
    // libcurl says "Couldn't connect to server"; the system says why.
    long osError = 0;
    if (curl_easy_getinfo(m_pCurl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
        m_strLastFailure +=
            " (" + wxString::FromUTF8(std::strerror(static_cast<int>(osError))) + ")";
    return false;
}

void CTransfer::FailWithStatus(long status)
{
    m_eFailure = FAILURE_TRANSFER;
    m_strLastFailure = wxString::Format("HTTP %ld", status);
    for (const auto& reason : REASON_PHRASES)
        if (reason.status == status)
            m_strLastFailure += wxString(" ") + reason.phrase;
}

void CTransfer::Fail(EFailure failure, const wxString& text)
{
    m_eFailure = failure;
    m_strLastFailure = text;
}

int CTransfer::OnProgress(long long total, long long now)
{
    // TestDestroy also blocks here while the thread is paused; a pause is
    // no silence of the server.
    const auto asked = std::chrono::steady_clock::now();
    if (m_pOwner && m_pOwner->TestDestroy())
        return 1;
    const auto answered = std::chrono::steady_clock::now();
    m_lastArrival += answered - asked;
    if (answered - m_lastArrival >= m_idleTimeout)
    {
        Fail(FAILURE_TRANSFER, wxString::Format("no byte arrived for %lld ms",
                                                static_cast<long long>(m_idleTimeout.count())));
        return 1;
    }
    return m_hook ? m_hook(total, now) : 0;
}

bool CTransfer::WriteBody(const char* data, size_t size)
{
    if (m_nMaxBytes != NO_LIMIT && m_nWritten + static_cast<long long>(size) > m_nMaxBytes)
    {
        Fail(FAILURE_TOO_LARGE, wxString::Format("the body grew past its %lld bytes", m_nMaxBytes));
        return false;
    }
    if (!m_pDraft->Write(data, size))
    {
        DraftFailed(*m_pDraft, "cannot write ");
        return false;
    }
    m_nWritten += static_cast<long long>(size);
    return true;
}

void CTransfer::DraftFailed(const CFileReplacement& draft, const char* what)
{
    Fail(draft.IsDiskFull() ? FAILURE_DISK_FULL : FAILURE_WRITE,
         what + draft.GetTarget() + ": " + wxString::FromUTF8(std::strerror(draft.GetError())));
}

bool CTransfer::Refuse(const wxString& url)
{
    m_nLastStatus = 0;
    if (m_pCurl && IsFetchable(url))
        return false;
    Fail(FAILURE_TRANSFER, m_pCurl ? "not an http or https URL" : "libcurl could not start");
    return true;
}

long long CTransfer::Probe(const wxString& url, long connectTimeoutSeconds)
{
    if (Refuse(url))
        return NO_SIZE;
    ProbeHeaders headers{this};
    m_hook = ProgressHook();
    Prepare(url, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, &CTransferCallbacks::ProbeHeader);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CTransferCallbacks::Discard);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this);

    long status = 0;
    if (!PerformWithStatus(&status))
    {
        m_eFailure = FAILURE_TRANSFER;
        return NO_SIZE;
    }
    if (status != 200)
    {
        FailWithStatus(status);
        return NO_SIZE;
    }
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(m_pCurl, CURLINFO_HTTP_VERSION, &version);
    const long long size = version >= CURL_HTTP_VERSION_2_0 ? headers.m_nLower : headers.m_nExact;
    if (size == NO_SIZE)
        Fail(FAILURE_TRANSFER, "HTTP 200 OK without a Content-Length header");
    return size;
}

bool CTransfer::Fetch(const wxString& url, CFileReplacement& draft, long connectTimeoutSeconds,
                      ProgressHook hook, long long maxBytes)
{
    m_nReceived = 0;
    if (Refuse(url))
        return false;
    if (!draft.Create())
    {
        DraftFailed(draft, "cannot open ");
        return false;
    }

    m_hook = std::move(hook);
    m_pDraft = &draft;
    m_nMaxBytes = maxBytes;
    m_nWritten = 0;
    Prepare(url, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CTransferCallbacks::Body);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, &CTransferCallbacks::Header);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, this);
    if (maxBytes != NO_LIMIT)
        curl_easy_setopt(m_pCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));

    long status = 0;
    const bool performed = PerformWithStatus(&status);
    m_hook = ProgressHook();
    m_pDraft = nullptr;
    curl_off_t received = 0;
    if (curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK)
        m_nReceived = received;

    if (performed && status >= 200 && status < 300)
        return true;
    if (performed)
        FailWithStatus(status);
    else if (m_eFailure == FAILURE_NONE)
        m_eFailure = FAILURE_TRANSFER;
    return false;
}

bool CTransfer::Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
                      ProgressHook hook, long long maxBytes)
{
    CFileReplacement draft(destination);
    if (!Fetch(url, draft, connectTimeoutSeconds, std::move(hook), maxBytes))
        return false;
    // What is fetched is read or checked at once, and fetched anew by the
    // next run: not worth a flush to the disk.
    if (!draft.Commit(CFileReplacement::SYNC_NONE))
    {
        DraftFailed(draft, "cannot commit ");
        return false;
    }
    return true;
}
