// CProxy: the proxy settings that the client application hands the updater
// as its command-line parameter ("ProxyHost=h,Port=p,Type=HTTP,...").
//
// Owned by the application object, filled once on the main thread before any
// worker starts and read-only afterwards; the transfer workers hold a plain
// pointer and apply it to every libcurl handle with ApplyProxy.
#pragma once

#include <wx/string.h>

typedef void CURL;

enum
{
    PROXY_TYPE_HTTP = 0,
    PROXY_TYPE_SOCKET4 = 1,
    PROXY_TYPE_SOCKET5 = 2,
    PROXY_TYPE_NONE = 3
};

class CProxy
{
public:
    // Parses the parameter text; false (and type NONE) for an empty text.
    bool Set(wxString& text);

    wxString m_strHost;
    long m_nPort = 0; // 0: libcurl's default port for the proxy type
    wxString m_strUserName;
    wxString m_strPassword; // never logged or printed
    int m_nType = PROXY_TYPE_NONE;
    bool m_bAuthentication = false;
};

// Applies the proxy to an easy handle: the tunnel/type options, then host
// and port, then (with authentication on) the credentials. A null proxy or
// type NONE makes the transfer direct, whatever the environment says.
void ApplyProxy(CURL* curl, const CProxy* proxy);
