#include "ReleaseScan.h"

#include "ProgressBar.h"

#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"

#include <wx/filename.h>

#include <filesystem>
#include <system_error>

namespace tarnfold
{

namespace fs = std::filesystem;

namespace
{
// The number of regular files below root, for the bar's total (a walk
// costs little next to digesting the files).
long long CountFiles(const fs::path& root)
{
    std::error_code code;
    long long count = 0;
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end;
         it.increment(code))
        count += it->is_regular_file(code) && !it->is_symlink(code);
    return count;
}
} // namespace

bool CReleaseScan::Scan(const wxString& folder, wxString& error, CProgressBar* bar)
{
    m_files.clear();
    std::error_code code;
    const fs::path root(folder.utf8_string());
    if (!fs::is_directory(root, code))
    {
        error = "not a folder: " + folder;
        return false;
    }
    const long long total = bar ? CountFiles(root) : 0;
    fs::recursive_directory_iterator it(root, code), end;
    for (; !code && it != end; it.increment(code))
    {
        const fs::path path = it->path();
        const std::string relative = path.lexically_relative(root).generic_string();
        const wxString shown = wxString::FromUTF8(relative.c_str());
        if (shown.empty())
        {
            error = "a file name is not valid UTF-8: " + wxString(relative.c_str(), wxConvLibc);
            return false;
        }
        const fs::file_status status = it->symlink_status(code);
        if (code)
            break;
        if (fs::is_directory(status))
            continue;
        if (fs::is_symlink(status))
        {
            error = "symbolic link (the updater installs file contents only): " + shown;
            return false;
        }
        if (!fs::is_regular_file(status))
        {
            error = "neither a file nor a folder: " + shown;
            return false;
        }
        CReleaseFile file;
        file.m_strPath = wxString::FromUTF8(path.string().c_str());
        file.m_nSize = static_cast<long long>(fs::file_size(path, code));
        file.m_bExecutable =
            (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                     fs::perms::others_exec)) != fs::perms::none;
        // The digest of a file that cannot be opened would be that of an
        // empty file, so readability is checked first.
        if (!code && wxFileName::IsFileReadable(file.m_strPath))
        {
            file.m_strHash = CMd5::OfFile(file.m_strPath);
            file.m_strSha256 = CSha256::OfFile(file.m_strPath);
        }
        if (code || file.m_strHash.empty() || file.m_strSha256.empty())
        {
            error = "cannot read " + shown;
            return false;
        }
        m_files.emplace(relative, file);
        if (bar)
            bar->Show("digesting", static_cast<long long>(m_files.size()), total, "files");
    }
    if (code)
    {
        error = "cannot read " + folder + ": " + wxString(code.message().c_str(), wxConvLibc);
        return false;
    }
    return true;
}

} // namespace tarnfold
