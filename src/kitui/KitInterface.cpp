/*
 * Connects an update kit to the standard update windows in both directions. Handlers builds the
 * kit's callbacks, and each one set is wrapped by the member bridge so it runs on the main loop.
 * Each wrapped callback does this object's own handling first and the application's extra handler
 * second. Per-run state (whether the user is involved, what was offered, the last error, a release
 * not supported) is gathered by those callbacks, then read and reset in OnFinished, which picks
 * the one problem to show. The user's choices come back through the IStandardAnswers overrides and
 * become the kit's answers.
 */
#include "tarnfold/kitui/KitInterface.h"

#include <wx/app.h>

namespace tarnfold
{

CKitInterface::CKitInterface(kit::CKit& kit, wxWindow* pParent, const wxString& strAppName,
                             std::function<void()> onQuit)
    : m_kit(kit), m_ui(pParent, *this, strAppName), m_onQuit(std::move(onQuit))
{
    // Without a quit handler, the install's shutdown request ends the application's main loop, or
    // does nothing when no wx application exists.
    if (!m_onQuit)
        m_onQuit = []
        {
            if (wxAppConsole* pApp = wxAppConsole::GetInstance())
                pApp->ExitMainLoop();
        };
}

namespace
{

// Runs own, then extra when set: both on the main loop.
template <class... Args>
std::function<void(Args...)> Then(std::function<void(Args...)> own,
                                  std::function<void(Args...)> extra)
{
    // With no extra handler, own is returned as it is and no wrapper is added.
    if (!extra)
        return own;
    // own and extra are copied into the lambda, so each call gives the same arguments to both, own
    // first.
    return [own, extra](Args... args)
    {
        own(args...);
        extra(args...);
    };
}

} // namespace

kit::SHandlers CKitInterface::Handlers(kit::SHandlers extra)
{
    kit::SHandlers h;
    // Every handler passes through the bridge, so a call made on the kit's thread runs on the main
    // loop and is dropped once this object and its bridge are gone.
    const CMainLoopBridge& b = m_bridge;
    // Texts and health checks only go to the application's handlers.
    if (extra.onText)
        h.onText = b.Wrap(extra.onText);
    if (extra.onHealthCheck)
        h.onHealthCheck = b.Wrap(extra.onHealthCheck);
    if (extra.onChecking)
        h.onChecking = b.Wrap(extra.onChecking);
    h.onUpdateFound =
        b.Wrap(Then(std::function<void(const kit::SUpdate&)>([this](const kit::SUpdate& update)
                                                             { OnUpdateFound(update); }),
                    extra.onUpdateFound));
    // A check that finds nothing is told only when the user is involved; with a release not
    // supported, OnFinished tells the requirements problem instead.
    h.onNoUpdate = b.Wrap(Then(std::function<void()>(
                                   [this]
                                   {
                                       if (m_bUserInvolved && !m_bNotSupported)
                                           m_ui.ShowNoUpdate("");
                                   }),
                               extra.onNoUpdate));
    // Shows the progress window at zero with an unknown total, so it appears before the first
    // progress report.
    h.onDownloadStarted = b.Wrap(
        Then(std::function<void()>([this] { m_ui.ShowProgress(0, 0); }), extra.onDownloadStarted));
    h.onProgress = b.Wrap(
        Then(std::function<void(long long, long long)>([this](long long nDone, long long nTotal)
                                                       { m_ui.ShowProgress(nDone, nTotal); }),
             extra.onProgress));
    h.onReadyToInstall =
        b.Wrap(Then(std::function<void()>([this] { m_ui.ShowReadyToInstall(m_strVersion); }),
                    extra.onReadyToInstall));
    // The error is told when the run ends: its last log line tells a
    // refused signature from a broken manifest.
    h.onError = b.Wrap(Then(std::function<void(int, const std::string&)>(
                                [this](int nCode, const std::string& strText)
                                {
                                    m_nError = nCode;
                                    m_strErrorText = strText;
                                }),
                            extra.onError));
    // Windows are closed before quitting, so none is left open while the application ends for the
    // install.
    h.onShutdownRequested = b.Wrap(Then(std::function<void(unsigned)>(
                                            [this](unsigned)
                                            {
                                                m_ui.CloseAll();
                                                m_onQuit();
                                            }),
                                        extra.onShutdownRequested));
    // A revert is shown whatever m_bUserInvolved is.
    h.onReverted =
        b.Wrap(Then(std::function<void(const std::string&, const std::string&)>(
                        [this](const std::string& strVersion, const std::string& strReason)
                        {
                            m_ui.ShowProblem(PROBLEM_REVERTED, wxString::FromUTF8(strVersion),
                                             wxString::FromUTF8(strReason));
                        }),
                    extra.onReverted));
    h.onFinished = b.Wrap(Then(std::function<void(const kit::SResult&)>(
                                   [this](const kit::SResult& result) { OnFinished(result); }),
                               extra.onFinished));
    return h;
}

// Only a check the kit accepts makes the run the user's, so its "up to date" and its errors are
// shown.
int CKitInterface::CheckNow()
{
    const int nStatus = m_kit.Check(true);
    if (nStatus == TARNFOLD_KIT_OK)
        m_bUserInvolved = true;
    return nStatus;
}

void CKitInterface::OnUpdateFound(const kit::SUpdate& update)
{
    // A release this computer cannot take is kept, not shown: OnFinished tells it only if nothing
    // else was offered.
    if (update.bNotSupported)
    {
        // The updater goes on with an older release, or ends: told at the end.
        m_notSupported = update;
        m_bNotSupported = true;
        return;
    }
    if (!update.bNeedsAnswer)
        return; // information only: the run ends as after no update
    // Marks an offer, so OnFinished does not also tell a release not supported; the version is
    // kept for the later windows.
    m_bOffered = true;
    m_strVersion = wxString::FromUTF8(update.strVersion);
    m_ui.ShowUpdateFound({m_strVersion, wxString::FromUTF8(update.strDescription), update.bCritical,
                          update.bMajorUpgrade});
}

// At most one message is shown, in this order: an error reported during the run, a run lost
// without a report, then a release not supported when nothing was offered. Example: FILE_CORRUPT
// with "signature" in the last error shows the refused-signature window even if a release was also
// not supported.
void CKitInterface::OnFinished(const kit::SResult& result)
{
    const bool bTell = m_bUserInvolved;
    if (bTell && m_nError >= 0)
        m_ui.ShowProblem(
            ProblemOf(m_nError, result.strLastError), m_strVersion,
            wxString::FromUTF8(result.strLastError.empty() ? m_strErrorText : result.strLastError));
    else if (bTell && result.nOutcome == TARNFOLD_KIT_OUTCOME_LOST)
        m_ui.ShowProblem(PROBLEM_OTHER, m_strVersion,
                         "The updater ended without a report. " +
                             wxString::FromUTF8(result.strLastError));
    else if (bTell && m_bNotSupported && !m_bOffered)
        m_ui.ShowProblem(PROBLEM_REQUIREMENTS_NOT_MET,
                         wxString::FromUTF8(m_notSupported.strVersion),
                         wxString::FromUTF8(m_notSupported.strReason));
    // Reset for the next run whether or not anything was shown; m_strVersion stays until a new
    // offer replaces it.
    m_bUserInvolved = false;
    m_bOffered = false;
    m_nError = -1;
    m_strErrorText.clear();
    m_bNotSupported = false;
}

void CKitInterface::OnUpdateChoice(EUpdateChoice choice)
{
    // Choosing Install makes the user involved, so the download's errors are shown even after an
    // automatic check.
    if (choice == UPDATE_CHOICE_INSTALL)
        m_bUserInvolved = true;
    // Install answers YES, Skip answers SKIP, and any other choice (Remind me later, or closing
    // the window) answers LATER.
    m_kit.Answer(choice == UPDATE_CHOICE_INSTALL ? TARNFOLD_KIT_ANSWER_YES
                 : choice == UPDATE_CHOICE_SKIP  ? TARNFOLD_KIT_ANSWER_SKIP
                                                 : TARNFOLD_KIT_ANSWER_LATER);
}

void CKitInterface::OnDownloadCancelled()
{
    m_kit.Answer(TARNFOLD_KIT_ANSWER_NO);
}

void CKitInterface::OnInstallChoice(EInstallChoice choice)
{
    // Anything but Install now, including closing the window, answers LATER.
    m_kit.Answer(choice == INSTALL_CHOICE_NOW ? TARNFOLD_KIT_ANSWER_NOW
                                              : TARNFOLD_KIT_ANSWER_LATER);
}

// The match is case-sensitive. "signature" in the last error turns a corrupt file into a refused
// signature. A corrupt file without that word, and any other code, gives PROBLEM_OTHER.
EUpdateProblem CKitInterface::ProblemOf(int nError, const std::string& strLastError)
{
    switch (nError)
    {
    case TARNFOLD_KIT_ERROR_NO_CONNECTION:
        return PROBLEM_NO_CONNECTION;
    case TARNFOLD_KIT_ERROR_FILE_CORRUPT:
        return strLastError.find("signature") != std::string::npos ? PROBLEM_SIGNATURE_REFUSED
                                                                   : PROBLEM_OTHER;
    default:
        return PROBLEM_OTHER;
    }
}

} // namespace tarnfold
