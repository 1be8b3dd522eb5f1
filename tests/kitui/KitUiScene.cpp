// kitui_scene SCENE: shows one window of the standard update interface, as
// an application would, and prints the user's choice on standard output
// ("choice: install", ...), then ends. The xdotool test drives it and takes
// its screenshots.
//   SCENE: update, update-critical, progress, ready, no-update,
//          no-connection, signature, requirements, reverted
#include "tarnfold/kitui/StandardInterface.h"

#include <wx/app.h>
#include <wx/timer.h>

#include <cstdio>
#include <memory>

namespace tarnfold
{

namespace
{

// Several lines of notes, so the update scenes show a notes area with more than one line.
const char NOTES[] = "What's new in 2.0.0.0:\n"
                     "- Chapters in the help\n"
                     "- New assets for the map view\n"
                     "- Faster start-up on large libraries\n"
                     "- Fixes a crash when the network drops during a sync";

// The app is also the interface's answer sink, so each user choice arrives in the overrides below,
// which print it and end the main loop.
class CSceneApp : public wxApp, public IStandardAnswers
{
public:
    bool OnInit() override
    {
        // Without a scene argument, initialisation fails and wxEntry returns without running a
        // loop.
        if (argc < 2)
            return false;
        m_strScene = argv[1];
        // The scene ends by its choice, not with its last window.
        SetExitOnFrameDelete(false);
        // Created before Show, which needs it; *this is passed in as the receiver of the choices.
        m_pInterface = std::make_unique<CStandardInterface>(nullptr, *this, "Tarnfold");
        // An unknown scene name is reported on standard error and fails initialisation.
        if (!Show())
        {
            std::fprintf(stderr, "unknown scene %s\n",
                         static_cast<const char*>(m_strScene.utf8_str()));
            return false;
        }
        // A window without a choice (a message) ends the scene when it goes.
        m_watch.Bind(wxEVT_TIMER,
                     [this](wxTimerEvent&)
                     {
                         // With no current window left and nothing said yet, the scene reports
                         // "dismissed". The once-only guard in Say keeps this from printing after
                         // a real choice.
                         if (m_pInterface->Current() == nullptr)
                             Say("dismissed");
                     });
        // Polls every 50 ms.
        m_watch.Start(50);
        return true;
    }

    int OnExit() override
    {
        // The timer is stopped first, then the interface is released.
        m_watch.Stop();
        m_pInterface.reset();
        return 0;
    }

    void OnUpdateChoice(EUpdateChoice choice) override
    {
        // Any choice other than install or skip is reported as "remind-later".
        Say(choice == UPDATE_CHOICE_INSTALL ? "install"
            : choice == UPDATE_CHOICE_SKIP  ? "skip"
                                            : "remind-later");
    }
    void OnDownloadCancelled() override { Say("cancel"); }
    void OnInstallChoice(EInstallChoice choice) override
    {
        Say(choice == INSTALL_CHOICE_NOW ? "install-now" : "later");
    }

private:
    bool Show()
    {
        CStandardInterface& ui = *m_pInterface;
        if (m_strScene == "update" || m_strScene == "update-critical")
            ui.ShowUpdateFound({"2.0.0.0", NOTES, m_strScene == "update-critical", false});
        else if (m_strScene == "progress")
        {
            ui.ShowProgress(0, 0);
            // Shows the download at half of its total, 1572864 of 3145728.
            ui.ShowProgress(1572864, 3145728);
        }
        else if (m_strScene == "ready")
            ui.ShowReadyToInstall("2.0.0.0");
        else if (m_strScene == "no-update")
            ui.ShowNoUpdate("2.0.0.0");
        else if (m_strScene == "no-connection")
            ui.ShowProblem(PROBLEM_NO_CONNECTION, "", "");
        else if (m_strScene == "signature")
            ui.ShowProblem(PROBLEM_SIGNATURE_REFUSED, "2.0.0.0", "");
        else if (m_strScene == "requirements")
            ui.ShowProblem(PROBLEM_REQUIREMENTS_NOT_MET, "3.0.0.0",
                           "this release needs macOS 13 or later");
        else if (m_strScene == "reverted")
            ui.ShowProblem(PROBLEM_REVERTED, "2.0.0.0",
                           "the new version did not report itself healthy");
        else
            return false;
        return true;
    }

    void Say(const char* szChoice)
    {
        // Only the first report is printed, and only it ends the loop; later calls do nothing.
        if (m_bSaid)
            return;
        m_bSaid = true;
        std::printf("choice: %s\n", szChoice);
        // Flushed at once, so the line reaches redirected output before the process ends.
        std::fflush(stdout);
        ExitMainLoop();
    }

    wxString m_strScene;
    std::unique_ptr<CStandardInterface> m_pInterface;
    wxTimer m_watch;
    bool m_bSaid = false;
};

// The factory handed to wxWidgets, which creates the scene's app.
wxAppConsole* CreateApp()
{
    return new CSceneApp;
}

} // namespace

int Main(int argc, char** argv)
{
    // Registered before wxEntry, which builds the app through it, runs it and returns its exit
    // code.
    wxApp::SetInitializerFunction(CreateApp);
    return wxEntry(argc, argv);
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
