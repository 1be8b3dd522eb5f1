// tarnfold-example: a wx client application that gets its updates from the
// client kit and shows them with the kit's standard interface. The lines
// marked "kit" are all it takes (docs/client-kit.md counts them).
//
// It lives in an application bundle, as Contents/MacOS/<name>, beside the
// updater (Contents/MacOS/updater). At start it confirms that it works (the
// health check of a new version), and checks for updates once a day;
// Help > Check for Updates... checks now.
//
//   tarnfold-example [--auto-answer] [--check-now] [--log FILE]
//     --auto-answer  answer every question with its first choice (Install,
//                    Install and relaunch, OK) and quit once a run ends with
//                    nothing more to do, or 3 s after start when no run began:
//                    unattended runs (the demo, tests)
//     --check-now    check at start as if the user chose Check for Updates...
//                    (in place of the automatic checks)
//     --log FILE     append what happens, one line each (and the heading of
//                    each window the user is shown)
// The environment variables TARNFOLD_EXAMPLE_AUTO=1 and TARNFOLD_EXAMPLE_LOG
// do the same: the copy the updater starts after an install has no
// arguments, but the updater's environment.
#include "tarnfold/kit/kit.hpp"
#include "tarnfold/kitui/KitInterface.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarnfold
{

namespace
{

const char APP_NAME[] = "Tarnfold";
const char VERSION[] = TARNFOLD_EXAMPLE_VERSION;

// The bundle the program runs from: <bundle>/Contents/MacOS/<program>.
std::string BundlePath()
{
    wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    program.RemoveLastDir();
    program.RemoveLastDir();
    return program.GetPath().utf8_string();
}

class CExampleApp : public wxApp
{
public:
    bool OnInit() override
    {
        ReadOptions();
        auto* pFrame = new wxFrame(nullptr, wxID_ANY, wxString::Format("%s %s", APP_NAME, VERSION));
        auto* pHelp = new wxMenu;
        pHelp->Append(wxID_REFRESH, "Check for &Updates...");
        auto* pBar = new wxMenuBar;
        pBar->Append(pHelp, "&Help");
        pFrame->SetMenuBar(pBar);
        auto* pSizer = new wxBoxSizer(wxVERTICAL);
        pSizer->Add(
            new wxStaticText(pFrame, wxID_ANY,
                             wxString::Format("%s, version %s.\nHelp > Check for Updates... "
                                              "looks for a newer version.",
                                              APP_NAME, VERSION)),
            wxSizerFlags().Border(wxALL, 24));
        pFrame->SetSizerAndFit(pSizer);
        pFrame->Show();
        Note(wxString::Format("started %s", VERSION));

        m_pKit = std::make_unique<kit::CKit>(BundlePath());                      // kit
        m_pUpdates = std::make_unique<CKitInterface>(*m_pKit, pFrame, APP_NAME); // kit
        m_pKit->SetHandlers(m_pUpdates->Handlers(LogHandlers()));                // kit
        pFrame->Bind(wxEVT_MENU, &CExampleApp::OnCheckNow, this, wxID_REFRESH);  // kit: Help menu
        m_pKit->SetAutomaticChecks(!m_bCheckNow); // kit: daily, and now when a day has passed
        m_pKit->Ready();                          // kit: this version works (the health check)

        m_pUpdates->Interface().SetShownObserver([this](const wxString& strHeading)
                                                 { Note("shown: " + strHeading); });
        if (m_bCheckNow)
            CallAfter(
                [this]
                {
                    const int nStatus = m_pUpdates->CheckNow();
                    if (nStatus != TARNFOLD_KIT_OK)
                        Note(wxString("check refused: ") + tarnfold_kit_status_name(nStatus));
                });
        if (m_bAuto)
        {
            m_pUpdates->SetAutoAnswer(true);
            m_idle.Bind(wxEVT_TIMER,
                        [this](wxTimerEvent&)
                        {
                            // A run of the updater that started this copy
                            // (a health check, a revert's notice) first ends.
                            if (!m_bRunBegan && !m_pKit->IsRunning())
                                Quit("no run began");
                            else if (!m_bRunBegan)
                                m_idle.StartOnce(500);
                        });
            m_idle.StartOnce(3000);
        }
        return true;
    }

    int OnExit() override
    {
        m_idle.Stop();
        m_pKit.reset(); // kit: no handler runs after this
        m_pUpdates.reset();
        Note("quit");
        return 0;
    }

private:
    void OnCheckNow(wxCommandEvent&) { m_pUpdates->CheckNow(); } // kit

    void ReadOptions()
    {
        const char* szAuto = std::getenv("TARNFOLD_EXAMPLE_AUTO");
        m_bAuto = szAuto != nullptr && std::string(szAuto) == "1";
        if (const char* szLog = std::getenv("TARNFOLD_EXAMPLE_LOG"))
            m_strLog = szLog;
        for (int i = 1; i < argc; ++i)
        {
            const wxString strArg = argv[i];
            if (strArg == "--auto-answer")
                m_bAuto = true;
            else if (strArg == "--check-now")
                m_bCheckNow = true;
            else if (strArg == "--log" && i + 1 < argc)
                m_strLog = argv[++i].utf8_string();
        }
        if (m_bAuto)
            wxSetEnv("TARNFOLD_EXAMPLE_AUTO", "1");
        if (!m_strLog.empty())
            wxSetEnv("TARNFOLD_EXAMPLE_LOG", wxString::FromUTF8(m_strLog));
    }

    // What the application itself does with the kit's news: a log line each.
    kit::SHandlers LogHandlers()
    {
        kit::SHandlers h;
        h.onText = [this](const std::string& strText)
        {
            if (strText.rfind("Progress: ", 0) != 0) // the download's progress: too many
                Note("updater: " + wxString::FromUTF8(strText));
        };
        h.onChecking = [this]
        {
            m_bRunBegan = true;
            Note("checking");
        };
        h.onUpdateFound = [this](const kit::SUpdate& update)
        { Note("update found " + wxString::FromUTF8(update.strVersion)); };
        h.onNoUpdate = [this] { Note("no update"); };
        h.onReadyToInstall = [this] { Note("ready to install"); };
        h.onError = [this](int nCode, const std::string& strText)
        { Note(wxString::Format("error %d %s", nCode, wxString::FromUTF8(strText))); };
        h.onShutdownRequested = [this](unsigned) { Note("quitting for the install"); };
        h.onReverted = [this](const std::string& strVersion, const std::string&)
        { Note("reverted " + wxString::FromUTF8(strVersion)); };
        h.onHealthCheck = [this](const std::string& strVersion)
        { Note("health check " + wxString::FromUTF8(strVersion)); };
        h.onFinished = [this](const kit::SResult& result)
        {
            Note(wxString::Format("finished outcome %d exit %d", result.nOutcome,
                                  result.nExitStatus));
            if (m_bAuto)
                CallAfter([this] { Quit("the run ended"); });
        };
        return h;
    }

    void Quit(const wxString& strWhy)
    {
        Note("done: " + strWhy);
        ExitMainLoop();
    }

    void Note(const wxString& strLine)
    {
        if (m_strLog.empty())
            return;
        if (FILE* pFile = std::fopen(m_strLog.c_str(), "a"))
        {
            std::fprintf(pFile, "%s\n", static_cast<const char*>(strLine.utf8_str()));
            std::fclose(pFile);
        }
    }

    std::unique_ptr<kit::CKit> m_pKit;
    std::unique_ptr<CKitInterface> m_pUpdates;
    bool m_bAuto = false;
    bool m_bCheckNow = false;
    bool m_bRunBegan = false;
    std::string m_strLog;
    wxTimer m_idle;
};

wxAppConsole* CreateApp()
{
    return new CExampleApp;
}

} // namespace

int Main(int argc, char** argv)
{
    wxApp::SetInitializerFunction(CreateApp);
    return wxEntry(argc, argv);
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
