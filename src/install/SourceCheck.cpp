#include "tarnfold/install/SourceCheck.h"

#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/FileData.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/filefn.h>

#include <vector>

namespace tarnfold
{

namespace
{
// One digest a file entry names: its name for the log, the expected hex
// value and how to compute it from a file (empty when there is no file).
struct SDigest
{
    const char* name;
    wxString expected;
    wxString (*compute)(const wxString& path);
};

wxString Md5Of(const wxString& path)
{
    return CMd5::OfFile(path);
}

wxString Sha256Of(const wxString& path)
{
    return CSha256::OfFile(path);
}

// The digests an entry carries.
std::vector<SDigest> DigestsOf(const CFileData& file)
{
    std::vector<SDigest> digests;
    if (!file.GetFileHash().empty())
        digests.push_back({"MD5", file.GetFileHash(), &Md5Of});
    if (!file.GetSha256().empty())
        digests.push_back({"SHA-256", file.GetSha256(), &Sha256Of});
    return digests;
}
} // namespace

bool CSourceCheck::HasDigest(const CFileData& file)
{
    return !DigestsOf(file).empty();
}

bool CSourceCheck::Matches(const CFileData& file, const wxString& path, wxString& why)
{
    const std::vector<SDigest> digests = DigestsOf(file);
    if (digests.empty())
        return true;
    if (!wxFileExists(path))
    {
        why = path + " is missing";
        return false;
    }
    for (const SDigest& digest : digests)
    {
        // Hex digits in the manifest may be written in either case.
        if (!digest.compute(path).IsSameAs(digest.expected, false))
        {
            why = path + " does not match the " + digest.name + " digest of " + file.GetName();
            return false;
        }
    }
    return true;
}

bool CSourceCheck::CheckSources(const CUpdateInfo& info, EDigestRule rule, wxString& why)
{
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        // A file already in place is not copied: there is no source.
        if (!file->IsUpdateFile() || file->IsInPlace())
            continue;
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            const auto* copy = ActionAs<CActionCopy>(file->GetAction(a));
            if (!copy)
                continue;
            if (rule == DIGEST_REQUIRED && !HasDigest(*file))
            {
                why = "the copy of " + file->GetName() + " names no digest to check " +
                      copy->GetOldLocation() + " against";
                return false;
            }
            if (!Matches(*file, copy->GetOldLocation(), why))
                return false;
        }
    }
    return true;
}

} // namespace tarnfold
