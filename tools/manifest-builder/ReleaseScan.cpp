/*
 * Walks a release folder recursively and records each regular file's absolute path, size, execute
 * bits, MD5 and SHA-256 in m_files, keyed by its '/'-separated path relative to the folder.
 * Symbolic links, special files and names that are not valid UTF-8 are refused. DigestFile gets
 * both digests from one read of each file. When a progress bar is given, CountFiles first walks
 * the tree once more to give the bar its total. Scan clears the map before it starts, so a refused
 * scan leaves only the files it had recorded before the refusal.
 */
#include "ReleaseScan.h"

#include "ProgressBar.h"

#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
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
    // Stops at the first error, so the count may then fall short; it only sets the bar's total.
    // The symlink test is needed because is_regular_file follows a link to its target.
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end;
         it.increment(code))
        count += it->is_regular_file(code) && !it->is_symlink(code);
    return count;
}

// Both digests of a file in one read of it, through a bounded buffer.
// False when the file cannot be opened or read to its end.
bool DigestFile(const std::string& path, CReleaseFile& file)
{
    // One 256 KiB block per file, on the heap rather than the stack.
    static constexpr size_t BLOCK_BYTES = 256 * 1024;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<unsigned char[]> block(new unsigned char[BLOCK_BYTES]);
    CMd5 md5;
    CSha256 sha256;
    ssize_t got;
    // read returns 0 at end of file. EINTR is retried, and any other error leaves got negative,
    // which the check after close reports as a failure.
    while ((got = ::read(fd, block.get(), BLOCK_BYTES)) != 0)
    {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        md5.Update(block.get(), static_cast<size_t>(got));
        sha256.Update(block.get(), static_cast<size_t>(got));
    }
    ::close(fd);
    if (got < 0)
        return false;
    file.m_strHash = md5.Finish();
    file.m_strSha256 = sha256.Finish();
    return true;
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
        // With root "/r", the entry "/r/bin/a" gives "bin/a".
        const std::string relative = path.lexically_relative(root).generic_string();
        const wxString shown = wxString::FromUTF8(relative.c_str());
        // wxString::FromUTF8 returns an empty string for invalid UTF-8. An entry below root always
        // has a non-empty relative path, so empty here means the bytes were not UTF-8.
        if (shown.empty())
        {
            error = "a file name is not valid UTF-8: " + wxString(relative.c_str(), wxConvLibc);
            return false;
        }
        // symlink_status does not follow a link, so a link is seen as itself rather than as its
        // target.
        const fs::file_status status = it->symlink_status(code);
        if (code)
            break;
        // The iterator descends into folders by itself; only files go into the map.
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
        // Any one of the three execute bits counts, so mode 0744 gives true.
        file.m_bExecutable =
            (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                     fs::perms::others_exec)) != fs::perms::none;
        if (code || !DigestFile(path.string(), file))
        {
            error = "cannot read " + shown;
            return false;
        }
        m_files.emplace(relative, file);
        if (bar)
            bar->Show("digesting", static_cast<long long>(m_files.size()), total, "files");
    }
    // Set either by a failed increment or by the symlink_status break above.
    if (code)
    {
        error = "cannot read " + folder + ": " + wxString(code.message().c_str(), wxConvLibc);
        return false;
    }
    return true;
}

} // namespace tarnfold
