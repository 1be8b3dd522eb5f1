#include "VersionRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"
#include "tarnfold/model/Settings.h"

bool RecordInstalledVersion(const std::string& version, const CPathConfinement& confinement,
                            CSyncBatch& published, wxString& outside)
{
    const wxString settings = CSettings::GetWorkingCopyPath();
    if (!confinement.Allows(settings))
    {
        outside = settings;
        return false;
    }
    outside.clear();
    // Flushed with the plan's other steps before the journal goes; until
    // then the journal stands for it.
    const bool recorded = CSettings::Get()->RecordAppVersion(wxString::FromUTF8(version),
                                                             CFileReplacement::SYNC_LATER);
    const std::string file = CFileReplacement::NativePath(settings);
    published.AddFile(file);
    published.AddFolder(ParentOf(file));
    return recorded;
}
