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
    ApplyProxy(m_pCurl, m_pProxy);
}

bool CTransfer::PerformWithStatus(long* status)
{
    *status = 0;
    if (curl_easy_perform(m_pCurl) != CURLE_OK)
        return false;
    return curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, status) == CURLE_OK;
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
    if (!m_pCurl || !IsFetchable(url))
        return NO_SIZE;
    long long size = NO_SIZE;
    m_hook = ProgressHook();
    Prepare(url, connectTimeoutSeconds);
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERFUNCTION, &CTransferCallbacks::Header);
    curl_easy_setopt(m_pCurl, CURLOPT_HEADERDATA, &size);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, &CTransferCallbacks::Discard);

    long status = 0;
    if (!PerformWithStatus(&status) || status != 200)
        return NO_SIZE;
    return size;
}

bool CTransfer::Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
                      ProgressHook hook)
{
    m_nReceived = 0;
    if (!m_pCurl || !IsFetchable(url))
        return false;
    FilePtr file(wxFopen(destination, "wb"));
    if (!file)
        return false;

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
    return performed && written && status >= 200 && status < 300;
}
