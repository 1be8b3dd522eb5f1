#include "tarnfold/install/InstallRecovery.h"

#include "InstallJournal.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/SyncBatch.h"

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
        // Replayed in full; failures are passed over (a step done before
        // may no longer apply), and the version is recorded again.
        CSyncBatch published;
        for (const CInstallJournal::SOp& op : journal.plan)
        {
            wxString outside;
            if (!CInstallJournal::IsConfined(op, confinement, settings, outside))
            {
                lines.push_back(CInstallJournal::LOG_NOT_CONFINED + outside);
                continue;
            }
            CInstallJournal::Apply(op, settings);
            CInstallJournal::AddToSync(op, published, settings);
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
