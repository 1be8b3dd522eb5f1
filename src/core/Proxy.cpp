#include "tarnfold/core/Proxy.h"

#include <wx/tokenzr.h>

#include <cstdlib>

namespace tarnfold
{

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

} // namespace tarnfold
