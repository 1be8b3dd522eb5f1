// CCurlShare: what the transfers of one run share, so that the version check
// and the download talk to a server over the connection the first request
// opened: libcurl's connection cache, DNS cache and TLS sessions (a CURLSH
// with CURL_LOCK_DATA_CONNECT, _DNS and _SSL_SESSION), and which servers
// were seen to multiplex requests (HTTP/2), so that the download starts as
// many streams at once as the server takes instead of probing first.
//
// Ownership and threads: the application owns the object for the whole run
// and hands a pointer to each transfer worker. libcurl takes the locks
// below whenever it touches the shared data, so the object may be used from
// several threads (one worker runs at a time, but a finished worker's
// handles are released on the main thread while the next one runs). Every
// easy handle that uses the share must be gone before the object is
// destroyed (the application releases its worker first), and libcurl's
// global state must outlive it.
#pragma once

#include <mutex>
#include <set>
#include <string>

typedef void CURLSH;

namespace tarnfold
{

class CCurlShare
{
public:
    CCurlShare();
    ~CCurlShare();
    CCurlShare(const CCurlShare&) = delete;
    CCurlShare& operator=(const CCurlShare&) = delete;

    // The share to set with CURLOPT_SHARE; null when libcurl could not make
    // one (then every transfer keeps its own caches).
    CURLSH* GetHandle() const { return m_pShare; }

    // An origin ("scheme://host:port", see CTransferEngine::OriginOf)
    // answered over HTTP/2 or later; any thread.
    void NoteMultiplexing(const std::string& origin);
    bool IsMultiplexing(const std::string& origin) const;

private:
    friend struct CShareLocks;

    CURLSH* m_pShare;
    // One lock per kind of shared data, as libcurl asks (indexed by curl_lock_data).
    std::mutex m_locks[8];
    mutable std::mutex m_originsLock;
    std::set<std::string> m_multiplexing;
};

} // namespace tarnfold
