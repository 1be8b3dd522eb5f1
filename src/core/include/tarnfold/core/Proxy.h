// CProxy: the proxy settings that the client application hands the updater
// as its command-line parameter ("ProxyHost=h,Port=p,Type=HTTP,...").
//
// A password on the command line can be read by every local user (in
// /proc/<pid>/cmdline, in ps); two forms keep it to the user (docs/ipc.md):
// "PasswordFile=PATH" names a regular file of this user that no one else
// may read or write (mode 0600 or 0400; refused otherwise), whose first
// line is the password; or, with Authentication=true and no password
// given otherwise, the environment variable TARNFOLD_PROXY_PASSWORD (which
// the updater then removes from its environment, so that the programs it
// starts do not inherit it). The password is never logged or printed:
// Describe gives what a log line may say.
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
    static constexpr const char* PASSWORD_ENVIRONMENT = "TARNFOLD_PROXY_PASSWORD";
    static constexpr size_t MAX_PASSWORD_FILE_BYTES = 4096;

    // Parses the parameter text; false (and type NONE) for an empty text.
    // A password file that is refused leaves the password empty and says
    // why in GetError.
    bool Set(wxString& text);
    // The settings for a log line: host, port, type, user and where the
    // password came from, never the password.
    wxString Describe() const;
    // Why the password file was refused; empty when it was not.
    const wxString& GetError() const { return m_strError; }

    wxString m_strHost;
    long m_nPort = 0; // 0: libcurl's default port for the proxy type
    wxString m_strUserName;
    wxString m_strPassword; // never logged or printed
    int m_nType = PROXY_TYPE_NONE;
    bool m_bAuthentication = false;

private:
    bool ReadPasswordFile(const wxString& path);

    wxString m_strPasswordSource; // "the command line", "file PATH", the variable's name
    wxString m_strError;
};

} // namespace tarnfold
