#include "tarnfold/install/InstallRecovery.h"

#include "InstallJournal.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/SyncBatch.h"

std::vector<wxString> CInstallRecovery::Run(const wxString& journalPath)
{
    const std::string path = CFileReplacement::NativePath(journalPath);
    if (path.empty())
        return {};
    const CInstallJournal::SContent journal = CInstallJournal::Read(path);
    if (!journal.exists)
        return {};
    if (journal.committed)
    {
        // Replayed in full; failures are passed over (a step done before
        // may no longer apply), and the version is recorded again.
        CSyncBatch published;
        for (const CInstallJournal::SOp& op : journal.plan)
        {
            CInstallJournal::Apply(op);
            CInstallJournal::AddToSync(op, published);
        }
        published.Flush();
    }
    CInstallJournal::Remove(path, journal.folders);
    return {journal.committed ? LOG_FINISHED : LOG_UNDONE};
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
