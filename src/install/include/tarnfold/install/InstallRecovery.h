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
// Either way the journal is removed last. Each replayed step is confined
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

    // What a journal says about the install it belongs to.
    enum EJournal
    {
        JOURNAL_NONE,      // no journal: no install was interrupted
        JOURNAL_PREPARING, // interrupted before its commit: to be undone
        JOURNAL_COMMITTED  // interrupted in its commit: to be finished
    };

    // Finishes or undoes the install whose journal is at journalPath, each
    // step confined by confinement (the updater's:
    // CPathConfinement::ForUpdate of its layout), the version recorded
    // through settings. The lines to log: none when there was no journal.
    static std::vector<wxString> Run(const wxString& journalPath,
                                     const CPathConfinement& confinement, CSettings& settings);
    // Reads the journal at journalPath without acting on it.
    static EJournal Inspect(const wxString& journalPath);
};

} // namespace tarnfold
