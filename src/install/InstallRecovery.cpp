#include "tarnfold/install/InstallRecovery.h"

#include "InstallJournal.h"
#include "VersionRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"

namespace tarnfold
{

std::vector<wxString> CInstallRecovery::Run(const wxString& journalPath,
                                            const wxString& application,
                                            const CPathConfinement& confinement,
                                            CSettings& settings, const StepHook& step)
{
    const std::string path = CFileReplacement::NativePath(journalPath);
    if (path.empty())
        return {};
    const CInstallJournal::SContent journal = CInstallJournal::Read(path);
    if (!journal.exists)
        return {};
    if (!journal.application.empty() &&
        journal.application != CFileReplacement::NativePath(application))
        return {LOG_FOREIGN + wxString::FromUTF8(journal.application)};
    std::vector<wxString> lines{!journal.committed ? LOG_UNDONE
                                : journal.failed   ? LOG_FAILED
                                                   : LOG_FINISHED};
    if (journal.committed && !journal.failed)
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
            journal.plan, confinement, published,
            [&step](int n)
            {
                if (step)
                    step(n);
            },
            [&](const CInstallJournal::SOp&, const wxString& outside) { logOutside(outside); });
        bool recorded = false;
        if (const std::string* version = replay.VersionToRecord())
        {
            wxString outside;
            recorded = RecordInstalledVersion(settings, *version, confinement, published, outside);
            logOutside(outside);
        }
        published.Flush();
        // Before anything is cleared: a recovery after this one must not
        // take steps whose drafts are gone by then for done.
        if (!replay.complete || (replay.hasVersion && !recorded))
            CInstallJournal::MarkFailed(path);
    }
    // Drafts are cleared only where the install may write (a draft's name in
    // the folder is what is confined: a root itself holds drafts too): a
    // journal is bytes from the disk.
    std::vector<std::string> folders;
    for (const std::string& folder : journal.folders)
        if (confinement.Allows(wxString::FromUTF8(folder + "/.tarnfold-draft")))
            folders.push_back(folder);
    CInstallJournal::Remove(path, folders,
                            [&step]
                            {
                                if (step)
                                    step(STEP_REMOVING_JOURNAL);
                            });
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
