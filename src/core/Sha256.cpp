#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/Hex.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/FileBlock.h"

#include <sodium/core.h>
#include <sodium/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarnfold
{

CSha256::CSha256()
{
    // libsodium picks its code paths here; later calls are cheap. SHA-256
    // itself works (in plain C) even when it cannot start.
    const int ready = sodium_init();
    (void)ready;
    Reset();
}

CSha256::~CSha256()
{
    sodium_memzero(&m_state, sizeof m_state);
}

void CSha256::Update(const void* data, size_t size)
{
    crypto_hash_sha256_update(&m_state, static_cast<const unsigned char*>(data), size);
}

wxString CSha256::Finish()
{
    unsigned char digest[DIGEST_BYTES];
    crypto_hash_sha256_final(&m_state, digest);
    Reset();
    return LowerHex(digest, sizeof digest);
}

void CSha256::Reset()
{
    crypto_hash_sha256_init(&m_state);
}

wxString CSha256::OfBytes(const void* data, size_t size)
{
    CSha256 digest;
    digest.Update(data, size);
    return digest.Finish();
}

wxString CSha256::OfFile(const wxString& path)
{
    if (path.empty())
        return wxString();
    const int fd = ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return wxString();
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    CSha256 digest;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[FILE_BLOCK_SIZE]);
    ssize_t got = regular ? 1 : -1;
    while (got > 0)
    {
        got = ::read(fd, buffer.get(), FILE_BLOCK_SIZE);
        if (got < 0 && errno == EINTR)
            got = 1;
        else if (got > 0)
            digest.Update(buffer.get(), static_cast<size_t>(got));
    }
    ::close(fd);
    // A digest of the bytes read before an error would stand for another file.
    return got == 0 ? digest.Finish() : wxString();
}

bool CSha256::IsHexDigest(const wxString& text)
{
    if (text.length() != HEX_LENGTH)
        return false;
    for (wxUniChar c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace tarnfold
