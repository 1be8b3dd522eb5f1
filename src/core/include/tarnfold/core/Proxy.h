// CProxy: the proxy settings that the client application hands the updater
// as its command-line parameter ("ProxyHost=h,Port=p,Type=HTTP,...").
//
// Owned by the application object, filled once on the main thread before any
// worker starts and read-only afterwards; the transfer workers hold a plain
// pointer and the transfer layer applies it to every request.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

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

} // namespace tarnfold
