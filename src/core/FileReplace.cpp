#include "tarnfold/core/FileReplace.h"

#include "tarnfold/core/MD5.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/PathRules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace tarnfold
{

namespace
{
// Longest target name (in UTF-8 bytes) used as it is in its draft's name.
constexpr size_t MAX_PLAIN_DRAFT_NAME = 200;

// A copy to a symbolic link replaces the file the link names.
wxString ResolveLink(const wxString& target)
{
    struct stat info;
    const std::string native = CFileReplacement::NativePath(target);
    if (::lstat(native.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return target;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                         &std::free);
    return resolved ? wxString::FromUTF8(resolved.get()) : target;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC; // a regular file takes nothing more only when the space is gone
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the next block from one file position to the other: bytes copied,
// 0 at the end of the source, -1 on a read or write error. On Linux the
// kernel copies the bytes (copy_file_range, as cp does), which is several
// times faster than reading and writing here; where it cannot (another file
// system, an old kernel) the block is read and written.
ssize_t CopyBlock(int from, int to, std::unique_ptr<char[]>& buffer, bool moreExpected,
                  bool& kernelCopy)
{
    const size_t size = CFileReplacement::COPY_BLOCK_SIZE;
#ifdef __linux__
    if (kernelCopy)
    {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size, 0);
        // 0 while bytes are expected: some file systems report an end too early.
        if (copied > 0 || (copied == 0 && !moreExpected))
            return copied;
        if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
            errno != EOPNOTSUPP && errno != EPERM)
            return -1;
        kernelCopy = false;
    }
#else
    (void)moreExpected;
    kernelCopy = false;
#endif
    if (!buffer)
        buffer.reset(new char[size]);
    ssize_t got;
    do
        got = ::read(from, buffer.get(), size);
    while (got < 0 && errno == EINTR);
    if (got > 0 && !WriteAll(to, buffer.get(), static_cast<size_t>(got)))
        return -1;
    return got;
}

} // namespace

// Makes the draft's bytes durable before the rename publishes them. On
// macOS only F_FULLFSYNC also empties the drive's own cache.
bool CFileReplacement::SyncFile(int fd)
{
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return ::fsync(fd) == 0;
}

CFileReplacement::CFileReplacement(const wxString& target, ELink link)
    : m_strTarget(link == FOLLOW_LINK ? ResolveLink(target) : target),
      m_strDraft(DraftPathFor(m_strTarget))
{
    m_bTargetExists = ::stat(NativePath(m_strTarget).c_str(), &m_targetStatus) == 0 &&
                      !S_ISDIR(m_targetStatus.st_mode);
}

CFileReplacement::~CFileReplacement()
{
    Abandon();
}

std::string CFileReplacement::NativePath(const wxString& path)
{
    const wxScopedCharBuffer utf8 = path.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

void CFileReplacement::SyncFolder(const wxString& folder)
{
    const int fd = ::open(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

wxString CFileReplacement::GetFolder() const
{
    const size_t slash = m_strTarget.rfind('/');
    if (slash == wxString::npos)
        return ".";
    return slash == 0 ? wxString("/") : ExtractFilePath(m_strTarget, "/");
}

wxString CFileReplacement::DraftPathFor(const wxString& target)
{
    const size_t slash = target.rfind('/');
    const wxString folder = slash == wxString::npos ? wxString() : target.Left(slash + 1);
    wxString name = CUpdateDirectory::ExtractFileName(target);
    if (NativePath(name).size() > MAX_PLAIN_DRAFT_NAME)
    {
        const std::string full = NativePath(name);
        name = name.Left(64) + "~" + CMd5::OfBytes(full.data(), full.size());
    }
    return folder + "." + name + ".tarnfold-draft";
}

bool CFileReplacement::Create()
{
    Abandon();
    m_nError = 0;
    // Replacing a target that could not be opened for writing would go
    // around its protection.
    if (m_bTargetExists &&
        ::faccessat(AT_FDCWD, NativePath(m_strTarget).c_str(), W_OK, AT_EACCESS) != 0)
    {
        Failed();
        // A draft left by a replacement of this target that was killed part-way.
        ::unlink(NativePath(m_strDraft).c_str());
        return false;
    }
    return CreateLike(m_bTargetExists ? &m_targetStatus : nullptr);
}

bool CFileReplacement::CreateLike(const struct stat* replaced)
{
    Abandon();
    m_bCommitted = false;
    m_nWritten = 0;
    m_nError = 0;
    // A draft left by a replacement of this target that was killed part-way.
    ::unlink(NativePath(m_strDraft).c_str());
    // O_EXCL | O_NOFOLLOW: never write through a file or link that someone
    // else put at the draft's name.
    m_nDraftFd =
        ::open(NativePath(m_strDraft).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               m_bModeSet ? 0600 : 0666);
    if (m_nDraftFd < 0)
        return Failed();
    if (m_bModeSet && ::fchmod(m_nDraftFd, m_nMode) != 0)
        return Failed();
    if (replaced != nullptr)
    {
        if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())
            (void)::fchown(m_nDraftFd, replaced->st_uid, replaced->st_gid);
        if (!m_bModeSet && ::fchmod(m_nDraftFd, replaced->st_mode & 07777) != 0)
            return Failed();
    }
    return true;
}

bool CFileReplacement::Reopen(long long& size)
{
    Keep();
    m_bCommitted = false;
    m_nError = 0;
    size = 0;
    // O_NOFOLLOW, and a regular file of this user only: never continue a
    // file that someone else put at the draft's name.
    const int fd =
        ::open(NativePath(m_strDraft).c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Failed();
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    {
        ::close(fd);
        m_nError = EPERM;
        return false;
    }
    m_nDraftFd = fd;
    size = static_cast<long long>(info.st_size);
    return true;
}

bool CFileReplacement::ReadBack(long long length,
                                const std::function<bool(const char*, size_t)>& block)
{
    if (m_nDraftFd < 0)
        return false;
    std::unique_ptr<char[]> buffer(new char[COPY_BLOCK_SIZE]);
    long long offset = 0;
    while (offset < length)
    {
        const size_t want =
            static_cast<size_t>(std::min<long long>(COPY_BLOCK_SIZE, length - offset));
        const ssize_t got = ::pread(m_nDraftFd, buffer.get(), want, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? Failed() : false;
        if (!block(buffer.get(), static_cast<size_t>(got)))
            return false;
        offset += got;
    }
    return true;
}

bool CFileReplacement::Failed()
{
    m_nError = errno != 0 ? errno : EIO;
    return false;
}

bool CFileReplacement::IsDiskFull() const
{
    return m_nError == ENOSPC || m_nError == EDQUOT;
}

bool CFileReplacement::CopyFrom(int source, long long length, const Progress& progress)
{
    if (m_nDraftFd < 0 || source < 0)
        return false;
    std::unique_ptr<char[]> buffer;
    bool kernelCopy = true;
    long long copied = 0;
    for (;;)
    {
        const ssize_t read = CopyBlock(source, m_nDraftFd, buffer, copied < length, kernelCopy);
        if (read < 0)
            return Failed();
        if (read == 0)
            break;
        copied += read;
        m_nWritten += read;
        if (progress)
            progress(copied);
    }
    // A source that shrank while it was read would install a cut-off file.
    return copied >= length;
}

bool CFileReplacement::Write(const void* data, size_t size)
{
    if (m_nDraftFd < 0)
        return false;
    if (!WriteAll(m_nDraftFd, static_cast<const char*>(data), size))
        return Failed();
    m_nWritten += static_cast<long long>(size);
    return true;
}

bool CFileReplacement::Commit(ESync sync)
{
    if (m_nDraftFd < 0)
        return false;
    errno = 0;
    const bool synced = sync != SYNC_DURABLE || SyncFile(m_nDraftFd);
    const int syncError = errno;
    const bool closed = ::close(m_nDraftFd) == 0;
    m_nDraftFd = -1;
    if (!synced || !closed ||
        ::rename(NativePath(m_strDraft).c_str(), NativePath(m_strTarget).c_str()) != 0)
    {
        if (!synced)
            errno = syncError;
        Failed();
        ::unlink(NativePath(m_strDraft).c_str());
        return false;
    }
    m_bCommitted = true;
    if (sync == SYNC_DURABLE)
        SyncFolder(GetFolder());
    return true;
}

bool CFileReplacement::Keep()
{
    if (m_nDraftFd < 0)
        return false;
#ifdef __linux__
    if (m_nWritten >= EARLY_WRITEBACK_BYTES)
        (void)::sync_file_range(m_nDraftFd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    const bool closed = ::close(m_nDraftFd) == 0;
    m_nDraftFd = -1;
    if (!closed)
    {
        Failed();
        ::unlink(NativePath(m_strDraft).c_str());
        return false;
    }
    return true;
}

void CFileReplacement::Abandon()
{
    if (m_nDraftFd < 0)
        return;
    ::close(m_nDraftFd);
    m_nDraftFd = -1;
    if (!m_bCommitted)
        ::unlink(NativePath(m_strDraft).c_str());
}

} // namespace tarnfold
