#include "tarnfold/install/InstallRecovery.h"

#include "InstallJournal.h"
#include "VersionRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/SyncBatch.h"

namespace tarnfold
{

std::vector<wxString> CInstallRecovery::Run(const wxString& journalPath,
                                            const CPathConfinement& confinement,
                                            CSettings& settings)
{
    const std::string path = CFileReplacement::NativePath(journalPath);
    if (path.empty())
        return {};
    const CInstallJournal::SContent journal = CInstallJournal::Read(path);
    if (!journal.exists)
        return {};
    std::vector<wxString> lines{journal.committed ? LOG_FINISHED : LOG_UNDONE};
    if (journal.committed)
    {
        // Replayed in full: a failed step does not stop the others. The
        // version is recorded only when every step was done.
        CSyncBatch published;
        auto logOutside = [&lines](const wxString& outside)
        {
            if (!outside.empty())
                lines.push_back(CInstallJournal::LOG_NOT_CONFINED + outside);
        };
        const CInstallJournal::SReplay replay = CInstallJournal::Replay(
            journal.plan, confinement, published, nullptr,
            [&](const CInstallJournal::SOp&, const wxString& outside) { logOutside(outside); });
        if (const std::string* version = replay.VersionToRecord())
        {
            wxString outside;
            RecordInstalledVersion(settings, *version, confinement, published, outside);
            logOutside(outside);
        }
        published.Flush();
    }
    CInstallJournal::Remove(path, journal.folders);
    return lines;
}

CInstallRecovery::EJournal CInstallRecovery::Inspect(const wxString& journalPath)
{
    const std::string path = CFileReplacement::NativePath(journalPath);
    const CInstallJournal::SContent journal =
        path.empty() ? CInstallJournal::SContent() : CInstallJournal::Read(path);
    if (!journal.exists)
        return JOURNAL_NONE;
    return journal.committed ? JOURNAL_COMMITTED : JOURNAL_PREPARING;
}

} // namespace tarnfold
