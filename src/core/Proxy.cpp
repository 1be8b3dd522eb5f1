#include "core/Proxy.h"

#include <wx/tokenzr.h>

#include <curl/curl.h>

#include <cstdlib>

bool CProxy::Set(wxString& text)
{
    if (text.empty())
    {
        m_nType = PROXY_TYPE_NONE;
        return false;
    }

    wxStringTokenizer entries(text, ",");
    while (entries.HasMoreTokens())
    {
        wxStringTokenizer pair(entries.GetNextToken(), "=");
        if (!pair.HasMoreTokens())
            continue;
        const wxString key = pair.GetNextToken();
        const wxString value = pair.HasMoreTokens() ? pair.GetNextToken() : wxString();

        if (key.IsSameAs("ProxyHost", false))
            m_strHost = value;
        else if (key.IsSameAs("Port", false))
            m_nPort = std::strtol(value.utf8_str(), nullptr, 10);
        else if (key.IsSameAs("Type", false))
        {
            if (value.IsSameAs("HTTP", false))
                m_nType = PROXY_TYPE_HTTP;
            else if (value.IsSameAs("SOCKET4", false))
                m_nType = PROXY_TYPE_SOCKET4;
            else if (value.IsSameAs("SOCKET5", false))
                m_nType = PROXY_TYPE_SOCKET5;
            else
                m_nType = PROXY_TYPE_NONE;
        }
        else if (key.IsSameAs("Authentication", false))
            m_bAuthentication = (value == "true");
        else if (key.IsSameAs("UserName", false))
            m_strUserName = value;
        else if (key.IsSameAs("Password", false))
            m_strPassword = value;
    }
    return true;
}

void ApplyProxy(CURL* curl, const CProxy* proxy)
{
    if (!proxy || proxy->m_nType == PROXY_TYPE_NONE)
    {
        // An empty proxy also overrides http_proxy and friends from the
        // environment: type NONE means a direct transfer.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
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
    if (proxy->m_nPort > 0)
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, proxy->m_nPort);
    if (proxy->m_bAuthentication)
    {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME,
                         static_cast<const char*>(proxy->m_strUserName.utf8_str()));
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD,
                         static_cast<const char*>(proxy->m_strPassword.utf8_str()));
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
}
