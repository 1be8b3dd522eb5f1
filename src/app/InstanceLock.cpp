#include "tarnfold/app/InstanceLock.h"

#include "tarnfold/core/UpdateDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnfold
{

namespace
{
constexpr mode_t DEFAULT_LOCK_MODE = 0644;

// Opens (or makes) the lock file for writing. A new file takes the write
// bits and the group of the bundle's folder, so that whoever may change the
// bundle may also hold its lock; links are not followed.
int OpenLockFile(const std::string& path, const std::string& permissionsOf)
{
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    int file = ::open(path.c_str(), flags);
    if (file >= 0 || errno != ENOENT)
        return file;
    struct stat folder = {};
    const bool known = ::stat(permissionsOf.c_str(), &folder) == 0;
    const mode_t mode =
        known ? (DEFAULT_LOCK_MODE | (folder.st_mode & (S_IWGRP | S_IWOTH))) : DEFAULT_LOCK_MODE;
    file = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (file < 0)
        return errno == EEXIST ? ::open(path.c_str(), flags) : -1;
    // The umask must not take away what the bundle's folder grants.
    (void)::fchmod(file, mode);
    if (known)
        (void)::fchown(file, static_cast<uid_t>(-1), folder.st_gid);
    return file;
}

bool TryWriteLock(int file)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    // Bound to this descriptor, not to the process: another descriptor of
    // the same file closed elsewhere in the process cannot drop it.
    return ::fcntl(file, F_OFD_SETLK, &lock) == 0;
#else
    return ::fcntl(file, F_SETLK, &lock) == 0;
#endif
}

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str().data());
}

// The bundle's folder ("/A/Tarnfold.app") of an executable folder
// "/A/Tarnfold.app/Contents/MacOS/", or the executable folder itself.
std::string BundleOf(const std::string& executableFolder)
{
    const std::string::size_type app = executableFolder.rfind(".app/");
    if (app != std::string::npos)
        return executableFolder.substr(0, app + 4);
    std::string folder = executableFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}
} // namespace

CInstanceLock::CInstanceLock(const std::string& path, const std::string& permissionsOf)
    : m_strPath(path), m_nFile(OpenLockFile(path, permissionsOf))
{
    m_bHeld = m_nFile >= 0 && TryWriteLock(m_nFile);
}

CInstanceLock::CInstanceLock(CInstanceLock&& other) noexcept
    : m_strPath(std::move(other.m_strPath)), m_nFile(other.m_nFile), m_bHeld(other.m_bHeld)
{
    other.m_nFile = -1;
    other.m_bHeld = false;
}

CInstanceLock::~CInstanceLock()
{
    // Closing the descriptor releases the lock.
    if (m_nFile >= 0)
        ::close(m_nFile);
}

CInstanceLock CInstanceLock::ForApplication(const CUpdateDirectory& directory)
{
    const std::string bundle = BundleOf(Utf8(directory.GetUpdaterExecutableDirectory()));
    const std::string::size_type slash = bundle.rfind('/');
    const std::string beside =
        slash == std::string::npos
            ? "." + bundle + ".updater-lock"
            : bundle.substr(0, slash + 1) + "." + bundle.substr(slash + 1) + ".updater-lock";
    CInstanceLock lock(beside, bundle);
    if (lock.IsOpen())
        return lock;
    const std::string own = Utf8(directory.GetUpdateDirectory()) + "updater.lock";
    return CInstanceLock(own, own);
}

} // namespace tarnfold
