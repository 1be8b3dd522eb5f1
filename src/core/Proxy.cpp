#include "tarnfold/core/Proxy.h"

#include <wx/tokenzr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
        {
            m_strPassword = value;
            m_strPasswordSource = "the command line";
        }
        else if (key.IsSameAs("PasswordFile", false))
            ReadPasswordFile(value);
    }
    const char* variable = std::getenv(PASSWORD_ENVIRONMENT);
    if (variable && m_bAuthentication && m_strPasswordSource.empty())
    {
        m_strPassword = wxString::FromUTF8(variable);
        m_strPasswordSource = PASSWORD_ENVIRONMENT;
    }
    // Not for the programs the updater starts (the restarted client).
    if (variable)
        ::unsetenv(PASSWORD_ENVIRONMENT);
    return true;
}

// The file must be this user's alone: one that others may read gives the
// password away as the command line would, and one that others may write
// (or own) lets them choose it.
bool CProxy::ReadPasswordFile(const wxString& path)
{
    m_strPassword.clear();
    m_strPasswordSource = "file " + path;
    const int fd = ::open(path.utf8_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0)
        m_strError = "cannot open the proxy password file " + path + ": " +
                     wxString::FromUTF8(std::strerror(errno));
    else if (!S_ISREG(info.st_mode))
        m_strError = "the proxy password file " + path + " is not a regular file";
    else if (info.st_uid != ::geteuid())
        m_strError = "the proxy password file " + path + " belongs to another user";
    else if ((info.st_mode & 077) != 0)
        m_strError = wxString::Format("the proxy password file %s may be read or written by "
                                      "others (mode %04o; it must be 0600 or 0400)",
                                      path, static_cast<unsigned>(info.st_mode & 07777));
    else if (info.st_size > static_cast<off_t>(MAX_PASSWORD_FILE_BYTES))
        m_strError = "the proxy password file " + path + " is larger than a password";
    if (fd >= 0 && m_strError.empty())
    {
        std::string text(static_cast<size_t>(info.st_size), '\0');
        const ssize_t got = ::read(fd, &text[0], text.size());
        if (got < 0)
            m_strError = "cannot read the proxy password file " + path;
        else
        {
            text.resize(static_cast<size_t>(got));
            text = text.substr(0, text.find_first_of("\r\n"));
            m_strPassword = wxString::FromUTF8(text.c_str());
        }
    }
    if (fd >= 0)
        ::close(fd);
    return m_strError.empty();
}

wxString CProxy::Describe() const
{
    static const char* const types[] = {"HTTP", "SOCKET4", "SOCKET5", "none"};
    const int type =
        m_nType >= PROXY_TYPE_HTTP && m_nType <= PROXY_TYPE_NONE ? m_nType : PROXY_TYPE_NONE;
    wxString text = wxString::Format("%s proxy %s port %ld", types[type], m_strHost, m_nPort);
    if (m_bAuthentication || !m_strUserName.empty())
        text += ", user " + m_strUserName + ", password " +
                (m_strPassword.empty() ? wxString("none") : "from " + m_strPasswordSource);
    return text;
}

} // namespace tarnfold
