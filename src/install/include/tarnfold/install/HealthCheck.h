// CHealthCheck: the state of a health-checked install between its commit
// and the new client's confirmation, and the revert that undoes it.
//
// A health-checked install (CInstall::SetHealthCheck) keeps every live file
// it replaces or removes under a name of its own and writes, durably and
// before its own commit, the undo plan (UndoPlan.h) as a committed journal
// at FILENAME_HEALTH_PENDING in the update directory. Its presence is the
// "health pending" state:
// - Confirm (the new client said "Update: Healthy"): the kept files are
//   freed and the state is removed (flushed). The install stands.
// - Revert (no confirmation in time, or the new client ended first): the
//   state is renamed to FILENAME_REVERT_JOURNAL (flushed: the revert is
//   decided), and that journal is carried out as the recovery carries out
//   an install's (CInstallRecovery::Run): idempotent steps, the old version
//   recorded only when every step was done, the journal removed last. A
//   kill at any moment leaves the new application (state still pending) or
//   the revert decided, which Recover finishes at the next start.
// - Discard: the install that wrote the state was not committed (or
//   failed): its kept files are freed and the state removed.
//
// Static functions on the layout's update directory; main thread (or the
// install's, for the state's creation). Bound to the application as the
// install's journal is (a state of another application is left alone).
#pragma once

#include <wx/string.h>

#include <vector>

namespace tarnfold
{

class CPathConfinement;
class CSettings;
class CUpdateDirectory;

inline constexpr wchar_t FILENAME_HEALTH_PENDING[] = L"health.pending";
inline constexpr wchar_t FILENAME_REVERT_JOURNAL[] = L"revert.journal";

class CHealthCheck
{
public:
    static constexpr const wchar_t* LOG_CONFIRMED =
        L"health check: the new version confirmed its start; the kept files are freed";
    static constexpr const wchar_t* LOG_REVERTING = L"health check: reverting the install: ";
    static constexpr const wchar_t* LOG_REVERTED = L"health check: the old version is back";
    static constexpr const wchar_t* LOG_REVERT_FAILED =
        L"health check: the revert could not undo every step";
    static constexpr const wchar_t* LOG_DROPPED =
        L"health check: dropped the undo of an install that was never committed";

    // Where the state and the revert journal live (empty without an update
    // directory).
    static wxString GetPendingPath(const CUpdateDirectory& layout);
    static wxString GetRevertPath(const CUpdateDirectory& layout);

    // True when a check of this application's install is pending.
    static bool IsPending(const CUpdateDirectory& layout);
    // The version the revert records back (empty when none is recorded).
    static wxString GetOldVersion(const CUpdateDirectory& layout);

    static bool Confirm(const CUpdateDirectory& layout);
    // Decides and carries out the revert; the lines to log. True in
    // reverted when every step was done and the old version recorded.
    static std::vector<wxString> Revert(const CUpdateDirectory& layout, CSettings& settings,
                                        bool& reverted);
    // At the start of a run, before the install's recovery: finishes a
    // revert that was decided, and drops the state of an install killed
    // before its commit (its journal is there without a commit record: the
    // install's recovery undoes it, so there is nothing to check). The
    // lines to log (none when there was nothing to do).
    static std::vector<wxString> Recover(const CUpdateDirectory& layout, CSettings& settings);
    static void Discard(const CUpdateDirectory& layout);
};

} // namespace tarnfold
