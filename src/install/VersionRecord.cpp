#include "VersionRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"
#include "tarnfold/model/Settings.h"

namespace tarnfold
{

bool RecordInstalledVersion(CSettings& settings, const std::string& version,
                            const CPathConfinement& confinement, CSyncBatch& published,
                            wxString& outside)
{
    const wxString copy = settings.GetWorkingCopyPath();
    if (!confinement.Allows(copy))
    {
        outside = copy;
        return false;
    }
    outside.clear();
    // Flushed with the plan's other steps before the journal goes; until
    // then the journal stands for it.
    const bool recorded =
        settings.RecordAppVersion(wxString::FromUTF8(version), CFileReplacement::SYNC_LATER);
    const std::string file = CFileReplacement::NativePath(copy);
    published.AddFile(file);
    published.AddFolder(ParentOf(file));
    return recorded;
}

} // namespace tarnfold
