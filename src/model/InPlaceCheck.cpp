#include "tarnfold/model/InPlaceCheck.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/FileData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnfold
{

namespace
{
// The one digest the check computes, streamed over the open file of size
// bytes. The buffer is no larger than the file: most files of a release are
// small, and clearing a block of a mebibyte for each costs more than the
// digest.
template <typename TDigest>
bool DigestOf(int fd, long long size, const std::function<bool()>& stop, wxString& digest)
{
    TDigest state;
    std::vector<char> buffer(static_cast<size_t>(
        std::min<long long>(std::max<long long>(size + 1, 1), CFileReplacement::COPY_BLOCK_SIZE)));
    for (;;)
    {
        if (stop && stop())
            return false;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        state.Update(buffer.data(), static_cast<size_t>(got));
    }
    digest = state.Finish();
    return true;
}
} // namespace

wxString CInPlaceCheck::TargetOf(const CFileData& file)
{
    if (file.GetCheckType() != CHECK_HASH || file.GetSize() < 0 ||
        (file.GetSha256().empty() && file.GetFileHash().empty()))
        return wxString();
    const CActionDownload* download = nullptr;
    const CActionCopy* copy = nullptr;
    for (int a = 0; a < file.GetActionCount(); ++a)
    {
        const CAction* action = file.GetAction(a);
        if (const auto* d = ActionAs<CActionDownload>(action))
            download = download ? nullptr : d;
        else if (const auto* c = ActionAs<CActionCopy>(action))
        {
            if (copy)
                return wxString(); // a file installed twice: copy both as written
            copy = c;
        }
    }
    // A stored update is read without its downloads: the copy alone names
    // the place then.
    if (!copy || (download && copy->GetOldLocation() != download->GetDownloadDestination()))
        return wxString();
    return copy->GetNewLocation();
}

bool CInPlaceCheck::IsInPlace(const CFileData& file, const std::function<bool()>& stop,
                              wxString& why)
{
    const wxString target = TargetOf(file);
    if (target.empty())
        return false;
    const std::string path = CFileReplacement::NativePath(target);
    struct stat info;
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<long long>(info.st_size) != file.GetSize())
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool sha256 = !file.GetSha256().empty();
    wxString digest;
    const bool read = sha256 ? DigestOf<CSha256>(fd, file.GetSize(), stop, digest)
                             : DigestOf<CMd5>(fd, file.GetSize(), stop, digest);
    ::close(fd);
    // Hex digits in the manifest may be written in either case.
    if (!read || !digest.IsSameAs(sha256 ? file.GetSha256() : file.GetFileHash(), false))
        return false;
    why = sha256 ? "size and SHA-256 match" : "size and MD5 match";
    return true;
}

} // namespace tarnfold
