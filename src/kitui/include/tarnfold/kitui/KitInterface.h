// The client kit with the standard interface: connects a kit's handlers to
// the standard update windows and the user's choices back to the kit.
//
//   CKitInterface updates(kit, pFrame, "Tarnfold");
//   kit.SetHandlers(updates.Handlers());
//   ... menu "Check for Updates...": updates.CheckNow();
//
// What the user sees: the offer of a release (after any check), the
// download's progress and the install question once they chose Install,
// "You're up to date" and the errors after a check they asked for or an
// update they chose; an automatic check that finds nothing or fails stays
// silent, as users expect of a check they did not ask for. A reverted
// update is always told. A release this computer cannot take is told after
// a check the user asked for when no other release was offered.
//
// Threads: create, use and destroy on the main thread. The handlers run on
// the kit's thread and bring every call to the main loop (CMainLoopBridge);
// calls that arrive after this object is gone are dropped, so the kit and
// this object may go in either order.
#pragma once

#include "tarnfold/kit/kit.hpp"
#include "tarnfold/kitui/MainLoopBridge.h"
#include "tarnfold/kitui/StandardInterface.h"

#include <functional>

class wxWindow;

namespace tarnfold
{

class CKitInterface : public IStandardAnswers
{
public:
    // kit must outlive this object's use of it (every call it makes comes
    // from a main-loop call or a user's choice). onQuit is called when the
    // kit asks the application to quit for the install (default: the
    // application's main loop ends).
    CKitInterface(kit::CKit& kit, wxWindow* pParent, const wxString& strAppName,
                  std::function<void()> onQuit = {});

    // The handlers to give kit.SetHandlers; extra, when set, is called with
    // the same arguments on the main loop after this object's own handling
    // (an application's log, say).
    kit::SHandlers Handlers(kit::SHandlers extra = {});

    // A check the user asked for (menu "Check for Updates..."): bypasses the
    // rollout and offers a skipped version again. The kit's status.
    int CheckNow();

    // Unattended runs: every question is answered with its first choice.
    void SetAutoAnswer(bool bAuto, int nDelayMs = 500) { m_ui.SetAutoAnswer(bAuto, nDelayMs); }
    CStandardInterface& Interface() { return m_ui; }

    void OnUpdateChoice(EUpdateChoice choice) override;
    void OnDownloadCancelled() override;
    void OnInstallChoice(EInstallChoice choice) override;

    // What the standard interface says for an error of the kit (code and
    // text) as the run's end tells it (its last log line): exposed for tests.
    static EUpdateProblem ProblemOf(int nError, const std::string& strLastError);

private:
    void OnUpdateFound(const kit::SUpdate& update);
    void OnFinished(const kit::SResult& result);

    kit::CKit& m_kit;
    CStandardInterface m_ui;
    std::function<void()> m_onQuit;
    // This run: the user asked for the check or chose an update, the
    // version offered, an error and a release not supported.
    bool m_bUserInvolved = false;
    bool m_bOffered = false;
    wxString m_strVersion;
    int m_nError = -1;
    std::string m_strErrorText;
    kit::SUpdate m_notSupported;
    bool m_bNotSupported = false;
    // Last, so that it goes first: no queued call reaches the members.
    CMainLoopBridge m_bridge;
};

} // namespace tarnfold
