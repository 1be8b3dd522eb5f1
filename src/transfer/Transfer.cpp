#include "tarnfold/transfer/Transfer.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/Proxy.h"
#include "tarnfold/transfer/ApplyProxy.h"

#include <wx/crt.h>
#include <wx/thread.h>
#include <wx/uri.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

constexpr char CONTENT_LENGTH[] = "Content-Length:";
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
} // namespace

struct CTransferCallbacks
{
    static size_t Write(char* data, size_t size, size_t count, void* file)
    {
        return std::fwrite(data, size, count, static_cast<FILE*>(file));
    }

    static size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

    // The line is not zero-terminated, and a size may exceed 2 GiB: copy it,
    // then read 64 bits with overflow detection. Only the exact spelling
    // "Content-Length:" counts; white space after the colon is skipped.
    static size_t Header(char* line, size_t size, size_t count, void* sizeOut)
    {
        const size_t length = size * count;
        const size_t prefix = sizeof(CONTENT_LENGTH) - 1;
        if (length > prefix && std::memcmp(line, CONTENT_LENGTH, prefix) == 0)
        {
            const std::string value(line + prefix, length - prefix);
            char* end = nullptr;
            errno = 0;
            const long long parsed = std::strtoll(value.c_str(), &end, 10);
            if (end != value.c_str() && errno == 0)
                *static_cast<long long*>(sizeOut) = parsed;
        }
        return length;
    }

    static int Progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
    {
        return static_cast<CTransfer*>(self)->OnProgress(dltotal, dlnow);
    }
};

CTransfer::CTransfer(wxThread* owner)
    : m_pCurl(curl_easy_init()), m_pOwner(owner), m_strCaFile(TARNFOLD_CA_BUNDLE)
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
}

bool CTransfer::PerformWithStatus(long* status)
{
    *status = 0;
    const CURLcode code = curl_easy_perform(m_pCurl);
    curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, status);
    m_nLastStatus = *status;
    if (code == CURLE_OK)
        return true;
    m_strLastFailure = m_szErrorBuffer[0] != '\0' ? wxString::FromUTF8(m_szErrorBuffer)
                                                  : wxString::FromUTF8(curl_easy_strerror(code));
    // libcurl says "Couldn't connect to server"; the system says why.
    long osError = 0;
    if (curl_easy_getinfo(m_pCurl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
        m_strLastFailure +=
            " (" + wxString::FromUTF8(std::strerror(static_cast<int>(osError))) + ")";
    return false;
}

void CTransfer::FailWithStatus(long status)
{
    m_strLastFailure = wxString::Format("HTTP %ld", status);
    for (const auto& reason : REASON_PHRASES)
        if (reason.status == status)
            m_strLastFailure += wxString(" ") + reason.phrase;
}

int CTransfer::OnProgress(long long total, long long now)
{
    // TestDestroy also blocks here while the thread is paused.
    if (m_pOwner && m_pOwner->TestDestroy())
        return 1;
    return m_hook ? m_hook(total, now) : 0;
}

long long CTransfer::Probe(const wxString& url, long connectTimeoutSeconds)
{
    m_nLastStatus = 0;
    m_strLastFailure = m_pCurl ? "not an http or https URL" : "libcurl could not start";
    if (!m_pCurl || !IsFetchable(url))
        return NO_SIZE;
    m_strLastFailure.clear();
    long long size = NO_SIZE;
    m_hook = ProgressHook();
    Prepare(url, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, &CTransferCallbacks::Header);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, &size);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CTransferCallbacks::Discard);

    long status = 0;
    if (!PerformWithStatus(&status))
        return NO_SIZE;
    if (status != 200)
    {
        FailWithStatus(status);
        return NO_SIZE;
    }
    if (size == NO_SIZE)
        m_strLastFailure = "HTTP 200 OK without a Content-Length header";
    return size;
}

bool CTransfer::Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
                      ProgressHook hook)
{
    m_nReceived = 0;
    m_nLastStatus = 0;
    m_strLastFailure = m_pCurl ? "not an http or https URL" : "libcurl could not start";
    if (!m_pCurl || !IsFetchable(url))
        return false;
    FilePtr file(wxFopen(destination, "wb"));
    if (!file)
    {
        const int error = errno;
        m_strLastFailure =
            "cannot open " + destination + ": " + wxString::FromUTF8(std::strerror(error));
        return false;
    }
    m_strLastFailure.clear();

    m_hook = std::move(hook);
    Prepare(url, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CTransferCallbacks::Write);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, file.get());

    long status = 0;
    const bool performed = PerformWithStatus(&status);
    m_hook = ProgressHook();
    curl_off_t received = 0;
    if (curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK)
        m_nReceived = received;

    // A failed flush or close (disk full) fails the file as well.
    const bool written = std::fclose(file.release()) == 0;
    if (performed && (status < 200 || status >= 300))
        FailWithStatus(status);
    else if (performed && !written)
        m_strLastFailure = "cannot write " + destination;
    return performed && written && status >= 200 && status < 300;
}
