#include "tarnfold/transfer/CurlShare.h"

#include <curl/curl.h>

namespace tarnfold
{

static_assert(CURL_LOCK_DATA_LAST <= 8, "one lock per kind of shared data");

struct CShareLocks
{
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<CCurlShare*>(self)->m_locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<CCurlShare*>(self)->m_locks[data].unlock();
    }
};

CCurlShare::CCurlShare() : m_pShare(curl_share_init())
{
    if (!m_pShare)
        return;
    // The locks first: a share without them must not be handed to a thread.
    curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, &CShareLocks::Lock);
    curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, &CShareLocks::Unlock);
    curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CCurlShare::~CCurlShare()
{
    // Closes the cached connections; refused (and leaked) only while an
    // easy handle still uses the share, which the owner rules out.
    if (m_pShare)
        curl_share_cleanup(m_pShare);
}

void CCurlShare::NoteMultiplexing(const std::string& origin)
{
    std::lock_guard<std::mutex> lock(m_originsLock);
    m_multiplexing.insert(origin);
}

bool CCurlShare::IsMultiplexing(const std::string& origin) const
{
    std::lock_guard<std::mutex> lock(m_originsLock);
    return m_multiplexing.count(origin) != 0;
}

} // namespace tarnfold
