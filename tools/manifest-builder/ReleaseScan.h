// CReleaseScan: the regular files of one release folder, keyed by their
// path relative to the folder ('/'-separated), in byte order of the UTF-8
// path so that everything built from a scan comes out in the same order on
// every run.
//
// The updater can only copy file contents, so a release folder that holds
// something it could not reproduce (a symbolic link, a device or pipe, a
// name that is not UTF-8) is refused rather than quietly flattened.
// Plain data; single-threaded.
#pragma once

#include <wx/string.h>

#include <map>
#include <string>

namespace tarnfold
{

class CProgressBar;

struct CReleaseFile
{
    wxString m_strPath;         // absolute path on disk
    wxString m_strHash;         // lower-case hex MD5 of the contents
    wxString m_strSha256;       // lower-case hex SHA-256 of the contents
    long long m_nSize = 0;      // bytes
    bool m_bExecutable = false; // any execute bit set
};

class CReleaseScan
{
public:
    // Scans folder recursively. False with a message in error when the
    // folder cannot be read or holds something the updater cannot install.
    // With a bar (not owned), shows the files digested so far.
    bool Scan(const wxString& folder, wxString& error, CProgressBar* bar = nullptr);

    // Relative UTF-8 path -> file, in byte order.
    const std::map<std::string, CReleaseFile>& GetFiles() const { return m_files; }

private:
    std::map<std::string, CReleaseFile> m_files;
};

} // namespace tarnfold
