// CCurlGlobal: libcurl's process-wide state for the life of the object
// (curl_global_init on construction, curl_global_cleanup on destruction when
// the init succeeded).
//
// Main thread only, before any transfer starts and after every transfer has
// ended: libcurl's global set-up is not thread-safe.
#pragma once

namespace tarnfold
{

class CCurlGlobal
{
public:
    CCurlGlobal();
    ~CCurlGlobal();
    CCurlGlobal(const CCurlGlobal&) = delete;
    CCurlGlobal& operator=(const CCurlGlobal&) = delete;

    bool IsReady() const { return m_bReady; }

private:
    bool m_bReady;
};

} // namespace tarnfold
