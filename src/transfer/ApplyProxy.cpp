/*
 * Sets a libcurl easy handle's proxy options from a CProxy: a null proxy or type NONE means a
 * direct transfer, HTTP goes through a CONNECT tunnel, and any other type uses SOCKS, then host,
 * optional port and credentials are applied.
 */
#include "tarnfold/transfer/ApplyProxy.h"

#include "tarnfold/core/Proxy.h"

#include <curl/curl.h>

namespace tarnfold
{

void ApplyProxy(CURL* curl, const CProxy* proxy)
{
    if (!proxy || proxy->m_nType == PROXY_TYPE_NONE)
    {
        // An empty proxy also overrides http_proxy and friends from the
        // environment: type NONE means a direct transfer.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    // Any type other than NONE, HTTP or SOCKET4 ends in the default branch and is treated as
    // SOCKS5.
    switch (proxy->m_nType)
    {
    case PROXY_TYPE_HTTP:
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // The tunnel's own "200 Connection established" is not the server's answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        break;
    case PROXY_TYPE_SOCKET4:
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4));
        break;
    default:
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
        break;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, static_cast<const char*>(proxy->m_strHost.utf8_str()));
    // A port of zero or less is not set, leaving curl to use a port in the host string or its own
    // default.
    if (proxy->m_nPort > 0)
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, proxy->m_nPort);
    // CURLAUTH_ANY lets curl pick whichever method the proxy asks for.
    if (proxy->m_bAuthentication)
    {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME,
                         static_cast<const char*>(proxy->m_strUserName.utf8_str()));
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD,
                         static_cast<const char*>(proxy->m_strPassword.utf8_str()));
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
}

} // namespace tarnfold
