#include "tarnfold/core/FileSize.h"

#include <sys/stat.h>

namespace tarnfold
{

long long FileSize(const wxString& path)
{
    struct stat info;
    if (path.empty() || ::stat(path.fn_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return NO_FILE_SIZE;
    return static_cast<long long>(info.st_size);
}

} // namespace tarnfold
