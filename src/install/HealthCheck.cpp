/*
 * Keeps and settles the undo record of the last install: a state file in the update directory that
 * names the old version and the files kept for an undo. A state counts only when it is committed
 * and carries this application's key. Confirm removes it and its kept files, Discard removes it
 * whatever its condition, and Revert renames it to the revert journal and replays that through
 * CInstallRecovery. Recover finishes such a revert at a later start, or drops a state whose
 * install never committed.
 */
#include "tarnfold/install/HealthCheck.h"

#include "InstallJournal.h"
#include "UndoPlan.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/install/InstallRecovery.h"
#include "tarnfold/model/Settings.h"

#include <wx/filefn.h>

#include <unistd.h>

namespace tarnfold
{

namespace
{
std::string Native(const wxString& path)
{
    return CFileReplacement::NativePath(path);
}

// The state, when it belongs to this application.
CInstallJournal::SContent ReadOwn(const CUpdateDirectory& layout)
{
    const std::string path = Native(CHealthCheck::GetPendingPath(layout));
    CInstallJournal::SContent state =
        path.empty() ? CInstallJournal::SContent() : CInstallJournal::Read(path);
    // A state from another application reads as absent (exists false). A torn one, uncommitted
    // with no application, reads as exists true, committed false and an empty plan, so only
    // Discard acts on it.
    if (state.exists &&
        (!state.committed || state.application != Native(CInstall::GetApplicationKey(layout))))
    {
        // A torn state was never the install's (it is written whole before
        // the commit): nothing to undo by it. Another application's is
        // left alone.
        const bool torn = !state.committed && state.application.empty();
        state = CInstallJournal::SContent();
        state.exists = torn;
    }
    return state;
}

// For example, "/a/b" gives "/a", "/a" gives "/" and "b" gives ".".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Frees the kept files a state names, then removes the state (flushed).
void RemoveState(const std::string& path, const CInstallJournal::SContent& state,
                 const CPathConfinement& confinement)
{
    // Only rename steps whose path is a kept path and lies inside the confinement are unlinked.
    // The state goes last, so an interruption here leaves the record that frees the rest.
    for (const CInstallJournal::SOp& op : state.plan)
        if (op.kind == CInstallJournal::KIND_RENAME && IsKeptPath(op.path) &&
            confinement.Allows(wxString::FromUTF8(op.path)))
            ::unlink(op.path.c_str());
    CInstallJournal::Remove(path, {});
}
} // namespace

wxString CHealthCheck::GetPendingPath(const CUpdateDirectory& layout)
{
    const wxString folder = layout.GetUpdateDirectory();
    // An empty path means no update directory, and ReadOwn then reads no state at all.
    return folder.empty() ? wxString() : folder + FILENAME_HEALTH_PENDING;
}

wxString CHealthCheck::GetRevertPath(const CUpdateDirectory& layout)
{
    const wxString folder = layout.GetUpdateDirectory();
    return folder.empty() ? wxString() : folder + FILENAME_REVERT_JOURNAL;
}

bool CHealthCheck::IsPending(const CUpdateDirectory& layout)
{
    return ReadOwn(layout).committed;
}

wxString CHealthCheck::GetOldVersion(const CUpdateDirectory& layout)
{
    const CInstallJournal::SContent state = ReadOwn(layout);
    for (const CInstallJournal::SOp& op : state.plan)
        if (op.kind == CInstallJournal::KIND_VERSION)
            return wxString::FromUTF8(op.path);
    return wxString();
}

bool CHealthCheck::Confirm(const CUpdateDirectory& layout)
{
    const CInstallJournal::SContent state = ReadOwn(layout);
    // Nothing to confirm when the state is absent, torn or another application's.
    if (!state.committed)
        return false;
    RemoveState(Native(GetPendingPath(layout)), state, CPathConfinement::ForUpdate(layout));
    return true;
}

void CHealthCheck::Discard(const CUpdateDirectory& layout)
{
    const CInstallJournal::SContent state = ReadOwn(layout);
    // Unlike Confirm, this also removes a torn state.
    if (state.exists)
        RemoveState(Native(GetPendingPath(layout)), state, CPathConfinement::ForUpdate(layout));
}

std::vector<wxString> CHealthCheck::Revert(const CUpdateDirectory& layout, CSettings& settings,
                                           bool& reverted)
{
    reverted = false;
    if (!IsPending(layout))
        return {};
    const wxString oldVersion = GetOldVersion(layout);
    const std::string pending = Native(GetPendingPath(layout));
    const std::string revert = Native(GetRevertPath(layout));
    // One rename decides the revert; flushed before the first step.
    if (::rename(pending.c_str(), revert.c_str()) != 0)
        return {LOG_REVERT_FAILED};
    CSyncBatch decided;
    decided.AddFolder(FolderOf(revert));
    // Flushing the folder makes the rename durable before Recover takes its first step.
    decided.Flush();
    std::vector<wxString> lines = Recover(layout, settings);
    // Recorded back only when every step was done.
    reverted = oldVersion.empty() || settings.GetAppVersion() == oldVersion;
    if (!reverted)
        lines.push_back(LOG_REVERT_FAILED);
    return lines;
}

std::vector<wxString> CHealthCheck::Recover(const CUpdateDirectory& layout, CSettings& settings)
{
    const std::string install = Native(CInstall::GetJournalPath(layout));
    // An own state beside this application's uncommitted install journal belongs to an install
    // that never committed, so it has nothing to undo and is dropped.
    if (!install.empty() && ReadOwn(layout).exists)
    {
        const CInstallJournal::SContent journal = CInstallJournal::Read(install);
        if (journal.exists && !journal.committed &&
            journal.application == Native(CInstall::GetApplicationKey(layout)))
        {
            Discard(layout);
            return {LOG_DROPPED};
        }
    }
    const wxString path = GetRevertPath(layout);
    if (path.empty() || !wxFileExists(path))
        return {};
    std::vector<wxString> lines = CInstallRecovery::Run(
        path, CInstall::GetApplicationKey(layout), CPathConfinement::ForUpdate(layout), settings);
    // The recovery's first line is renamed so the log speaks of the revert rather than of an
    // install.
    if (!lines.empty() && lines.front() == CInstallRecovery::LOG_FINISHED)
        lines.front() = LOG_REVERTED;
    else if (!lines.empty() && lines.front() == CInstallRecovery::LOG_FAILED)
        lines.front() = LOG_REVERT_FAILED;
    return lines;
}

} // namespace tarnfold
