/*
 * Builds and shows the update windows one at a time through a private implementation object. Each
 * Show method calls Begin, which closes the previous window and lays out heading and body. It then
 * adds its own controls, sets what closing stands for, and calls Finish with the buttons and a
 * callback that turns the pressed button's name into an IStandardAnswers call. Buttons, Escape,
 * Return, the close box and the auto-answer timer all end in Press, which destroys the window
 * before telling the choice, so the answer may open the next window. Only the progress window is
 * reused across calls.
 */
#include "tarnfold/kitui/StandardInterface.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <functional>
#include <vector>

namespace tarnfold
{

namespace
{

// The kind of the window shown now; only WINDOW_PROGRESS is tested, to decide whether ShowProgress
// reuses its window.
enum EWindowKind
{
    WINDOW_NONE,
    WINDOW_UPDATE,
    WINDOW_PROGRESS,
    WINDOW_READY,
    WINDOW_MESSAGE
};

// One button of a window's button row.
struct CButtonChoice
{
    // Both the button's window name and the name Press receives, so it is what the Show callbacks
    // compare.
    const char* m_szName;
    wxString m_strLabel;
    // Before the stretch (left) or after it (right).
    bool m_bLeft = false;
    // The button that Return, the auto-answer timer and the first focus use; if several are
    // marked, the last one wins.
    bool m_bDefault = false;
};

// Bytes as wx's human-readable size with one decimal, and "0 B" for zero.
wxString HumanSize(long long nBytes)
{
    return wxFileName::GetHumanReadableSize(wxULongLong(static_cast<unsigned long long>(nBytes)),
                                            "0 B", 1);
}

} // namespace

class CStandardInterface::CImpl
{
public:
    CImpl(wxWindow* pParent, IStandardAnswers& answers, const wxString& strAppName)
        : m_pParent(pParent), m_answers(answers), m_strAppName(strAppName)
    {
        // The timer fires once per shown window (Finish starts it) and presses that window's
        // default.
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { AutoAnswer(); });
    }

    // Destroys any window still shown, so none outlives this object.
    ~CImpl() { Close(); }

    void Close()
    {
        // Stopped first, so an auto answer meant for this window cannot press the next one.
        m_timer.Stop();
        if (m_pWindow != nullptr)
        {
            // Destroy is deferred; nothing of the window may call back.
            m_pWindow->Unbind(wxEVT_CLOSE_WINDOW, &CImpl::OnClose, this);
            m_pWindow->Destroy();
        }
        // Cleared even when no window was shown. The gauge and label belonged to the destroyed
        // window, and WINDOW_NONE makes the next ShowProgress build a new one.
        m_pWindow = nullptr;
        m_eKind = WINDOW_NONE;
        m_pGauge = nullptr;
        m_pProgressLabel = nullptr;
    }

    // A new window of kind, with its heading and body; the caller adds what
    // goes between and then the buttons.
    wxBoxSizer* Begin(EWindowKind eKind, const wxString& strTitle, const wxString& strHeading,
                      const wxString& strBody)
    {
        // Only one window at a time: the previous window is closed without a choice, since Close
        // does not call m_onButton.
        Close();
        m_eKind = eKind;
        m_strHeading = strHeading;
        // The dialog is modeless: Finish shows it with Show, and the parent may be null.
        m_pWindow = new wxDialog(m_pParent, wxID_ANY, strTitle, wxDefaultPosition, wxDefaultSize,
                                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        m_pWindow->Bind(wxEVT_CLOSE_WINDOW, &CImpl::OnClose, this);
        // Escape means what closing the window means; Return presses the
        // default button, and nothing in a window without one (the download's).
        m_pWindow->Bind(wxEVT_CHAR_HOOK,
                        [this](wxKeyEvent& event)
                        {
                            const int nKey = event.GetKeyCode();
                            if (nKey == WXK_ESCAPE)
                                Press(m_strCloseMeans);
                            else if (nKey == WXK_RETURN || nKey == WXK_NUMPAD_ENTER)
                            {
                                if (!m_strDefault.empty())
                                    Press(m_strDefault);
                            }
                            else
                                event.Skip();
                        });
        auto* pSizer = new wxBoxSizer(wxVERTICAL);
        auto* pHeading = new wxStaticText(m_pWindow, wxID_ANY, strHeading);
        wxFont font = pHeading->GetFont();
        // The heading is bold at 1.25 times the dialog font. Heading and body wrap at 420 pixels,
        // inside the 460-pixel minimum width Finish sets.
        pHeading->SetFont(font.Bold().Scaled(1.25f));
        pHeading->Wrap(420);
        pSizer->Add(pHeading, wxSizerFlags().Border(wxALL, 12));
        // The progress window passes an empty body, so no empty text takes space.
        if (!strBody.empty())
        {
            auto* pBody = new wxStaticText(m_pWindow, wxID_ANY, strBody);
            pBody->Wrap(420);
            pSizer->Add(pBody, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxBOTTOM, 12));
        }
        return pSizer;
    }

    // Adds the button row, lays the window out and shows it.
    void Finish(wxBoxSizer* pSizer, const std::vector<CButtonChoice>& vButtons,
                std::function<void(const wxString&)> onButton)
    {
        m_onButton = std::move(onButton);
        auto* pRow = new wxBoxSizer(wxHORIZONTAL);
        bool bStretched = false;
        wxButton* pDefault = nullptr;
        for (const CButtonChoice& button : vButtons)
        {
            // The stretch goes in once, before the first right button, so left buttons must come
            // first in vButtons. Example, the update window: Skip, stretch, Remind me later,
            // Install.
            if (!button.m_bLeft && !bStretched)
            {
                pRow->AddStretchSpacer();
                bStretched = true;
            }
            auto* pButton = new wxButton(m_pWindow, wxID_ANY, button.m_strLabel, wxDefaultPosition,
                                         wxDefaultSize, 0, wxDefaultValidator, button.m_szName);
            // Each button presses by its name, the same way Escape and Return do.
            pButton->Bind(wxEVT_BUTTON, [this, name = wxString(button.m_szName)](wxCommandEvent&)
                          { Press(name); });
            pRow->Add(pButton, wxSizerFlags().Border(wxLEFT, 8));
            if (button.m_bDefault)
                pDefault = pButton;
        }
        pSizer->Add(pRow, wxSizerFlags().Expand().Border(wxALL, 12));
        // Fits to the content, then widens to at least 460 pixels and fits again so the minimum
        // applies.
        m_pWindow->SetSizerAndFit(pSizer);
        m_pWindow->SetMinSize(wxSize(460, -1));
        m_pWindow->Fit();
        m_pWindow->CentreOnScreen();
        m_pWindow->Show();
        m_pWindow->Raise();
        // Default and focus are set after Show; m_strDefault keeps the default's name for Return
        // and the timer.
        if (pDefault != nullptr)
        {
            pDefault->SetDefault();
            pDefault->SetFocus();
            m_strDefault = pDefault->GetName();
        }
        // With auto answer on, the default is pressed m_nAutoDelayMs after the window is shown.
        if (m_bAuto)
            m_timer.StartOnce(m_nAutoDelayMs);
        // The observer hears the heading of every window shown, the progress window included.
        if (m_onShown)
            m_onShown(m_strHeading);
    }

    // A button was pressed: the window goes, then the choice is told (the
    // answer may show the next window).
    void Press(const wxString& strName)
    {
        // Taken out before Close and the call, because the answer may show the next window, whose
        // Finish stores a new m_onButton. A second press of this window finds no callback.
        std::function<void(const wxString&)> onButton = std::move(m_onButton);
        Close();
        if (onButton)
            onButton(strName);
    }

    // Closing from the title bar counts as the button in m_strCloseMeans; the event is not vetoed,
    // and Press destroys the window.
    void OnClose(wxCloseEvent&) { Press(m_strCloseMeans); }

    void AutoAnswer()
    {
        // With no window or no default (the progress window) nothing is pressed, so an unattended
        // run never cancels a download.
        if (m_pWindow != nullptr && !m_strDefault.empty())
            Press(m_strDefault);
    }

    wxWindow* m_pParent;
    IStandardAnswers& m_answers;
    wxString m_strAppName;
    // Destroyed through wx by Close; null whenever nothing is shown.
    wxDialog* m_pWindow = nullptr;
    EWindowKind m_eKind = WINDOW_NONE;
    // Set only while the progress window is shown; Close nulls both.
    wxGauge* m_pGauge = nullptr;
    wxStaticText* m_pProgressLabel = nullptr;
    std::function<void(const wxString&)> m_onButton;
    // The button that closing the window stands for, and the default one.
    wxString m_strCloseMeans;
    wxString m_strDefault;
    wxString m_strHeading;
    std::function<void(const wxString&)> m_onShown;
    bool m_bAuto = false;
    int m_nAutoDelayMs = 500;
    wxTimer m_timer;
};

CStandardInterface::CStandardInterface(wxWindow* pParent, IStandardAnswers& answers,
                                       const wxString& strAppName)
    : m_pImpl(std::make_unique<CImpl>(pParent, answers, strAppName))
{
}

CStandardInterface::~CStandardInterface() = default;

void CStandardInterface::ShowUpdateFound(const CReleaseOffer& offer)
{
    CImpl& impl = *m_pImpl;
    wxString strBody = wxString::Format("%s %s is available. Would you like to install it now?",
                                        impl.m_strAppName, offer.m_strVersion);
    // The critical and major notes can both appear, each in its own paragraph.
    if (offer.m_bCritical)
        strBody += "\n\nThis is a critical update: install it as soon as you can.";
    if (offer.m_bMajorUpgrade)
        strBody += "\n\nThis is a major upgrade.";
    wxBoxSizer* pSizer =
        impl.Begin(WINDOW_UPDATE, "Software Update", "A new version is available", strBody);
    pSizer->Add(new wxStaticText(impl.m_pWindow, wxID_ANY, "Release notes:"),
                wxSizerFlags().Border(wxLEFT | wxRIGHT, 12));
    auto* pNotes = new wxTextCtrl(
        impl.m_pWindow, wxID_ANY, offer.m_strNotes.empty() ? wxString("(none)") : offer.m_strNotes,
        wxDefaultPosition, wxSize(440, 160), wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP,
        wxDefaultValidator, "notes");
    pSizer->Add(pNotes, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT | wxTOP, 12));
    std::vector<CButtonChoice> vButtons;
    // A critical update gets no Skip; otherwise Skip is the only left button.
    if (!offer.m_bCritical)
        vButtons.push_back({BUTTON_SKIP, "&Skip this version", true});
    vButtons.push_back({BUTTON_REMIND_LATER, "Remind me &later"});
    vButtons.push_back({BUTTON_INSTALL, "&Install", false, true});
    // Escape and the close box answer Remind me later.
    impl.m_strCloseMeans = BUTTON_REMIND_LATER;
    // impl is captured by reference; it lives as long as this object, whose Close destroys the
    // window.
    impl.Finish(pSizer, vButtons,
                [&impl](const wxString& strName)
                {
                    // Any other name, including remind-later from Escape or closing, is Remind me
                    // later.
                    if (strName == BUTTON_INSTALL)
                        impl.m_answers.OnUpdateChoice(UPDATE_CHOICE_INSTALL);
                    else if (strName == BUTTON_SKIP)
                        impl.m_answers.OnUpdateChoice(UPDATE_CHOICE_SKIP);
                    else
                        impl.m_answers.OnUpdateChoice(UPDATE_CHOICE_REMIND_LATER);
                });
}

void CStandardInterface::ShowProgress(long long nDone, long long nTotal)
{
    CImpl& impl = *m_pImpl;
    // Only the first call of a download builds the window; later calls only move the gauge and
    // label.
    if (impl.m_eKind != WINDOW_PROGRESS)
    {
        wxBoxSizer* pSizer =
            impl.Begin(WINDOW_PROGRESS, "Software Update", "Downloading the update", "");
        // A range of 1000 gives tenths of a percent.
        impl.m_pGauge =
            new wxGauge(impl.m_pWindow, wxID_ANY, 1000, wxDefaultPosition, wxSize(420, -1));
        pSizer->Add(impl.m_pGauge, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 12));
        impl.m_pProgressLabel = new wxStaticText(impl.m_pWindow, wxID_ANY, ProgressText(0, 0),
                                                 wxDefaultPosition, wxDefaultSize, 0, "progress");
        pSizer->Add(impl.m_pProgressLabel, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP, 12));
        impl.m_strCloseMeans = BUTTON_CANCEL;
        // Cancel, Escape and closing the window all call OnDownloadCancelled; the name is not
        // looked at.
        impl.Finish(pSizer, {{BUTTON_CANCEL, "&Cancel"}},
                    [&impl](const wxString&) { impl.m_answers.OnDownloadCancelled(); });
        // Cancel is the one button, but Return must not cancel a download.
        impl.m_strDefault.clear();
    }
    // Example: 1572864 of 3145728 bytes gives 1000 * 1572864 / 3145728 = 500; done above total is
    // held at 1000. A total of 0 or less makes the gauge pulse instead.
    if (nTotal > 0)
        impl.m_pGauge->SetValue(static_cast<int>(1000 * std::min(nDone, nTotal) / nTotal));
    else
        impl.m_pGauge->Pulse();
    impl.m_pProgressLabel->SetLabel(ProgressText(nDone, nTotal));
    // Laid out again, since the label's width changes with its text.
    impl.m_pWindow->Layout();
}

void CStandardInterface::ShowReadyToInstall(const wxString& strVersion)
{
    CImpl& impl = *m_pImpl;
    wxBoxSizer* pSizer =
        impl.Begin(WINDOW_READY, "Software Update", "Ready to install",
                   wxString::Format(
                       "%s %s has been downloaded and checked. Install it now: %s quits and starts "
                       "again when the update is in place. Or install it later.",
                       impl.m_strAppName, strVersion, impl.m_strAppName));
    // Closing or Escape answers Later.
    impl.m_strCloseMeans = BUTTON_LATER;
    impl.Finish(
        pSizer,
        {{BUTTON_LATER, "&Later"}, {BUTTON_INSTALL_NOW, "&Install and relaunch", false, true}},
        [&impl](const wxString& strName)
        {
            // Every name but install-now, including later from closing, is INSTALL_CHOICE_LATER.
            impl.m_answers.OnInstallChoice(strName == BUTTON_INSTALL_NOW ? INSTALL_CHOICE_NOW
                                                                         : INSTALL_CHOICE_LATER);
        });
}

void CStandardInterface::ShowNoUpdate(const wxString& strVersion)
{
    CImpl& impl = *m_pImpl;
    wxBoxSizer* pSizer =
        impl.Begin(WINDOW_MESSAGE, "Software Update", "You're up to date",
                   strVersion.empty()
                       ? wxString::Format("%s is the newest version available.", impl.m_strAppName)
                       : wxString::Format("%s %s is the newest version available.",
                                          impl.m_strAppName, strVersion));
    impl.m_strCloseMeans = BUTTON_OK;
    // OK is the only button and the default; pressing it tells IStandardAnswers nothing.
    impl.Finish(pSizer, {{BUTTON_OK, "OK", false, true}}, [](const wxString&) {});
}

void CStandardInterface::ShowProblem(EUpdateProblem problem, const wxString& strVersion,
                                     const wxString& strDetail)
{
    CImpl& impl = *m_pImpl;
    wxBoxSizer* pSizer = impl.Begin(WINDOW_MESSAGE, "Software Update", ProblemTitle(problem),
                                    ProblemText(problem, strVersion, strDetail));
    impl.m_strCloseMeans = BUTTON_OK;
    // As in ShowNoUpdate, a problem window has only OK and gives no answer.
    impl.Finish(pSizer, {{BUTTON_OK, "OK", false, true}}, [](const wxString&) {});
}

void CStandardInterface::CloseAll()
{
    // Close calls no answer: the window goes without a choice.
    m_pImpl->Close();
}

void CStandardInterface::SetAutoAnswer(bool bAuto, int nDelayMs)
{
    // Takes effect from the next window shown, since the timer starts in Finish.
    m_pImpl->m_bAuto = bAuto;
    m_pImpl->m_nAutoDelayMs = nDelayMs;
}

void CStandardInterface::SetShownObserver(std::function<void(const wxString& strHeading)> onShown)
{
    m_pImpl->m_onShown = std::move(onShown);
}

wxWindow* CStandardInterface::Current() const
{
    // Null after any Close or button press.
    return m_pImpl->m_pWindow;
}

wxString CStandardInterface::ProblemTitle(EUpdateProblem problem)
{
    // PROBLEM_OTHER, and any value outside the enumeration, get the generic title.
    switch (problem)
    {
    case PROBLEM_NO_CONNECTION:
        return "No connection to the update server";
    case PROBLEM_SIGNATURE_REFUSED:
        return "The update was refused";
    case PROBLEM_REQUIREMENTS_NOT_MET:
        return "Requirements not met";
    case PROBLEM_REVERTED:
        return "The update was reverted";
    case PROBLEM_OTHER:
        break;
    }
    return "The update failed";
}

wxString CStandardInterface::ProblemText(EUpdateProblem problem, const wxString& strVersion,
                                         const wxString& strDetail)
{
    // Example: version "2.0" gives "Version 2.0 cannot be installed on this computer."; an empty
    // version gives "The new version ...".
    const wxString strWhich =
        strVersion.empty() ? wxString("The new version") : "Version " + strVersion;
    switch (problem)
    {
    // No connection and a refused signature use fixed texts; version and detail are ignored.
    case PROBLEM_NO_CONNECTION:
        return "The update server cannot be reached. Check that this computer is connected to the "
               "internet, then try again.";
    case PROBLEM_SIGNATURE_REFUSED:
        return "The update's signature is not the publisher's, so it was not installed. The "
               "version "
               "you have is unchanged.";
    case PROBLEM_REQUIREMENTS_NOT_MET:
        return strDetail.empty()
                   ? strWhich + " cannot be installed on this computer."
                   : strWhich + " cannot be installed on this computer: " + strDetail + ".";
    case PROBLEM_REVERTED:
        return strWhich +
               " did not start correctly and was removed; the version you had before is back." +
               (strDetail.empty() ? wxString() : "\n\nReason: " + strDetail);
    // Other problems show the detail alone, or a fixed sentence when the detail is empty.
    case PROBLEM_OTHER:
        break;
    }
    return strDetail.empty() ? wxString("Nothing was installed.") : strDetail;
}

wxString CStandardInterface::ProgressText(long long nDone, long long nTotal)
{
    // A total of 0 or less shows only the bytes done, as "1.5 MB (1572864 bytes)".
    if (nTotal <= 0)
        return wxString::Format("%s (%lld bytes)", HumanSize(nDone), nDone);
    return wxString::Format("%s of %s (%lld of %lld bytes)", HumanSize(nDone), HumanSize(nTotal),
                            nDone, nTotal);
}

} // namespace tarnfold
