// The standard update interface for wx applications: the windows a user sees
// during an update, and the choices they make there.
//
// CStandardInterface shows, one at a time:
//   - "A new version is available": the version, the release notes and
//     Install / Remind me later / Skip this version (no Skip for a critical
//     update, which must not be put off for good);
//   - a progress window with the bytes downloaded and a Cancel button;
//   - "Ready to install": Install and relaunch / Later;
//   - an error: no connection, a refused signature, requirements not met, a
//     reverted update, or any other failure with the kit's text.
// What the user chooses goes to the IStandardAnswers the application gives
// (the kit adapter passes it on to the updater). An application that wants
// its own windows uses the kit's callbacks and leaves this class out.
//
// Threads: main thread only (bring the kit's callbacks here with
// CMainLoopBridge). Ownership: the windows are top-level windows owned by
// this object, destroyed with it; pAnswers must outlive it.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>

class wxWindow;

namespace tarnfold
{

// A release offered to the user.
struct CReleaseOffer
{
    wxString m_strVersion;
    wxString m_strNotes;
    // Critical: no "Skip this version".
    bool m_bCritical = false;
    bool m_bMajorUpgrade = false;
};

enum EUpdateChoice
{
    UPDATE_CHOICE_INSTALL,
    UPDATE_CHOICE_REMIND_LATER,
    UPDATE_CHOICE_SKIP
};

enum EInstallChoice
{
    INSTALL_CHOICE_NOW,
    INSTALL_CHOICE_LATER
};

// The failures the interface tells apart; each has its own text.
enum EUpdateProblem
{
    PROBLEM_NO_CONNECTION,
    PROBLEM_SIGNATURE_REFUSED,
    PROBLEM_REQUIREMENTS_NOT_MET,
    PROBLEM_REVERTED,
    PROBLEM_OTHER
};

// The user's choices; main thread, once per window shown.
class IStandardAnswers
{
public:
    virtual ~IStandardAnswers() = default;
    // Closing the window counts as "Remind me later".
    virtual void OnUpdateChoice(EUpdateChoice choice) = 0;
    // Cancel in the progress window (or closing it).
    virtual void OnDownloadCancelled() = 0;
    // Closing the window counts as "Later".
    virtual void OnInstallChoice(EInstallChoice choice) = 0;
};

class CStandardInterface
{
public:
    // strAppName names the application in the texts ("Tarnfold 2.0 is
    // available"); pParent may be null (the windows are top-level).
    CStandardInterface(wxWindow* pParent, IStandardAnswers& answers, const wxString& strAppName);
    ~CStandardInterface();
    CStandardInterface(const CStandardInterface&) = delete;
    CStandardInterface& operator=(const CStandardInterface&) = delete;

    // Each Show replaces the window shown before.
    void ShowUpdateFound(const CReleaseOffer& offer);
    // The progress window; the first call shows it, later calls update it.
    // total 0: not known yet.
    void ShowProgress(long long nDone, long long nTotal);
    void ShowReadyToInstall(const wxString& strVersion);
    // "You're up to date": for a check the user asked for.
    void ShowNoUpdate(const wxString& strVersion);
    // strVersion and strDetail fill the texts where the problem has them
    // (the version not supported or reverted; the reason or the kit's text).
    void ShowProblem(EUpdateProblem problem, const wxString& strVersion, const wxString& strDetail);
    // Closes whatever is shown, without a choice.
    void CloseAll();

    // Answers every question with its first choice (Install, Install and
    // relaunch, OK) nDelayMs after showing it, as a user would: for
    // unattended runs (the demo) and tests.
    void SetAutoAnswer(bool bAuto, int nDelayMs = 500);

    // Told the heading of each window as it is shown ("Ready to install"):
    // an application's log of what the user was told.
    void SetShownObserver(std::function<void(const wxString& strHeading)> onShown);

    // The window shown now, or null (tests look at it).
    wxWindow* Current() const;

    // The texts of the problems, as shown.
    static wxString ProblemTitle(EUpdateProblem problem);
    static wxString ProblemText(EUpdateProblem problem, const wxString& strVersion,
                                const wxString& strDetail);
    // "1.5 MB of 3.0 MB (1572864 of 3145728 bytes)"; total 0: the done part.
    static wxString ProgressText(long long nDone, long long nTotal);

    class CImpl;

private:
    std::unique_ptr<CImpl> m_pImpl;
};

// The names of the windows' buttons (wxWindow::GetName), for tests and
// accessibility tools.
inline constexpr char BUTTON_INSTALL[] = "install";
inline constexpr char BUTTON_REMIND_LATER[] = "remind-later";
inline constexpr char BUTTON_SKIP[] = "skip";
inline constexpr char BUTTON_CANCEL[] = "cancel";
inline constexpr char BUTTON_INSTALL_NOW[] = "install-now";
inline constexpr char BUTTON_LATER[] = "later";
inline constexpr char BUTTON_OK[] = "ok";

} // namespace tarnfold
