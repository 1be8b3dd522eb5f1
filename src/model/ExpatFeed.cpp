/*
 * Feeds a document to an expat parser block by block through XML_GetBuffer, from memory or from a
 * descriptor. Feed drives the loop and grows the block while the parser reports no progress.
 * FeedBytes and FeedFile only supply a fill function that copies or reads the next slice.
 */
#include "ExpatFeed.h"

#include "tarnfold/core/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarnfold
{

namespace
{
// Small enough to stay in cache, large enough that calls cost nothing.
constexpr size_t FIRST_BLOCK = 256 * 1024;
// Doubling FIRST_BLOCK reaches this power of two exactly (256 KiB, 512 KiB, … 1 GiB). It stays
// below INT_MAX, so the int casts for expat cannot overflow.
constexpr size_t LAST_BLOCK = static_cast<size_t>(INT_MAX) / 2 + 1;

// Closes a descriptor at the end of a scope.
class CDescriptor
{
public:
    explicit CDescriptor(int fd) : m_fd(fd) {}
    ~CDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};
} // namespace

CExpatFeed::CExpatFeed(XML_Parser parser, const unsigned long& progress)
    : m_parser(parser), m_progress(progress)
{
}

bool CExpatFeed::Feed(const std::function<long(char*, size_t)>& fill)
{
    if (!m_parser)
        return false;
    size_t block = FIRST_BLOCK;
    for (;;)
    {
        void* buffer = XML_GetBuffer(m_parser, static_cast<int>(block));
        if (!buffer)
            return false;
        const long filled = fill(static_cast<char*>(buffer), block);
        if (filled < 0)
            return false;
        const unsigned long before = m_progress;
        // A fill of zero bytes makes this call the final one, which closes the document.
        if (XML_ParseBuffer(m_parser, static_cast<int>(filled), filled == 0) != XML_STATUS_OK)
            return false;
        if (filled == 0)
            return true;
        // Progress resets the block to 256 KiB, and no progress doubles it. A 3 MiB comment that
        // starts a block is complete after blocks of 256 KiB, 512 KiB, 1 MiB and 2 MiB, 3.75 MiB
        // in all.
        block = m_progress == before ? std::min(block * 2, LAST_BLOCK) : FIRST_BLOCK;
    }
}

bool CExpatFeed::FeedBytes(const char* data, size_t size)
{
    // Documents of more than INT_MAX bytes are refused before any parsing.
    if (size > static_cast<size_t>(INT_MAX))
        return false;
    size_t done = 0;
    return Feed(
        [&](char* buffer, size_t room)
        {
            // Hands out the rest of data in slices of at most room bytes. Once done reaches size,
            // every call returns 0, which ends the document.
            const size_t count = std::min(room, size - done);
            if (count > 0)
                std::memcpy(buffer, data + done, count);
            done += count;
            return static_cast<long>(count);
        });
}

bool CExpatFeed::FeedFile(const wxString& path, size_t maxBytes)
{
    const CDescriptor file(
        ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    // The size is checked before anything is read, so a huge file costs nothing.
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxBytes)
        return false;
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    size_t total = 0;
    return Feed(
        [&](char* buffer, size_t room) -> long
        {
            size_t count = 0;
            // Fills the whole room unless the file ends, retrying reads cut short by a signal, so
            // only the last block is short.
            while (count < room)
            {
                const ssize_t got = ::read(file.Get(), buffer + count, room - count);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return -1;
                if (got == 0)
                    break;
                count += static_cast<size_t>(got);
            }
            total += count;
            // A file that grew since it was measured still stops at maxBytes.
            return total > maxBytes ? -1 : static_cast<long>(count);
        });
}

} // namespace tarnfold
