// CInstallRecovery: finishes or undoes an install that an earlier process
// left halfway (killed, crashed, power lost), from its journal.
//
// - The journal holds a complete commit record: the install was decided,
//   and its plan (renames, removals, permission changes, the version
//   record) is carried out again; every step is idempotent, so the steps
//   that were done already are passed over. The application is then
//   exactly as the finished install leaves it, with the new version
//   recorded, when every step was done. A step that fails (the
//   application changed since the commit) does not stop the others, but
//   the version stays the old one: a version is recorded only with all of
//   its files.
// - Otherwise the install was still preparing: the drafts and staged
//   folders in the folders it recorded are removed and nothing live is
//   touched. The application and
//   the recorded version stay the old ones.
// - The journal holds a commit record and the record that its replay
//   failed (a kill or a power cut during the clean-up after a failed
//   commit or recovery): every step was tried already and the drafts may
//   be gone, so nothing is replayed and the version stays the old one; what
//   is left is cleared (LOG_FAILED).
// - The journal was written for another application sharing the update
//   folder: it is left alone, neither replayed nor removed (LOG_FOREIGN).
// The version is recorded by one rule, the commit's: only when every step
// of the plan was done. A replay that fails marks the journal so (durably)
// before anything is cleared. The journal is removed last, and its removal
// flushed. Each replayed step is confined
// as the commit's own steps are (CPathConfinement, right before its system
// call): one whose path has left the application and update folders is not
// carried out, and its line is logged.
//
// The updater runs it at the start of every run (normal or Reinstall),
// right after it holds the single-instance lock and before anything else
// reads the settings or the application. Main thread (or the install's
// thread, which runs it before its own install).
#pragma once

#include <wx/string.h>

#include <functional>
#include <vector>

namespace tarnfold
{

class CPathConfinement;
class CSettings;

class CInstallRecovery
{
public:
    // Log lines of the two outcomes.
    static constexpr const wchar_t* LOG_FINISHED =
        L"recovery: finished the commit of an interrupted install";
    static constexpr const wchar_t* LOG_UNDONE =
        L"recovery: removed what an interrupted install had prepared; the application is "
        L"unchanged";
    static constexpr const wchar_t* LOG_FAILED =
        L"recovery: removed what a failed install left; the version stays the old one";
    // Followed by the application the journal names.
    static constexpr const wchar_t* LOG_FOREIGN =
        L"recovery: left alone the journal of another application: ";

    // What a journal says about the install it belongs to.
    enum EJournal
    {
        JOURNAL_NONE,      // no journal: no install was interrupted
        JOURNAL_PREPARING, // interrupted before its commit: to be undone
        JOURNAL_COMMITTED  // interrupted in its commit: to be finished
    };

    // Called with each replayed step's index before the step, and with
    // STEP_REMOVING_JOURNAL once the drafts are cleared, right before the
    // journal is removed (tests kill the recovery there).
    static constexpr int STEP_REMOVING_JOURNAL = -1;
    using StepHook = std::function<void(int)>;

    // Finishes or undoes the install whose journal is at journalPath, when
    // it was written for application (CInstall::GetApplicationKey), each
    // step confined by confinement (the updater's:
    // CPathConfinement::ForUpdate of its layout), the version recorded
    // through settings. The lines to log: none when there was no journal.
    static std::vector<wxString> Run(const wxString& journalPath, const wxString& application,
                                     const CPathConfinement& confinement, CSettings& settings,
                                     const StepHook& step = nullptr);
    // Reads the journal at journalPath without acting on it.
    static EJournal Inspect(const wxString& journalPath);
};

} // namespace tarnfold
