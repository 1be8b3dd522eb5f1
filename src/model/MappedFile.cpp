#include "MappedFile.h"

#include "tarnfold/core/FileReplace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

CMappedFile::CMappedFile(const wxString& path, size_t maxBytes)
{
    const int fd = ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status;
    // The size is checked before anything is read, so a huge file costs nothing.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<unsigned long long>(status.st_size) <= maxBytes)
    {
        m_nSize = static_cast<size_t>(status.st_size);
        if (m_nSize == 0)
            m_bOk = true;
        else
        {
            void* data = ::mmap(nullptr, m_nSize, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED)
            {
                ::madvise(data, m_nSize, MADV_SEQUENTIAL);
                m_pData = static_cast<const char*>(data);
                m_bOk = true;
            }
        }
    }
    ::close(fd);
}

CMappedFile::~CMappedFile()
{
    if (m_pData)
        ::munmap(const_cast<char*>(m_pData), m_nSize);
}
