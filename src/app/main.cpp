// The process entry of the updater: the toolkit creates the one CUpdaterApp
// and runs it; see CUpdaterApp for the exit codes.
#include "tarnfold/app/UpdaterApp.h"

#include <wx/debug.h>

#include <wx/crt.h>

wxIMPLEMENT_APP_NO_MAIN(CUpdaterApp);

namespace
{
// Debian's toolkit keeps its checks on; a failed check must never open a
// modal dialog in a program that shows nothing.
void AssertToStderr(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg)
{
    wxFprintf(stderr, "wx assertion %s:%d %s: %s %s\n", file, line, func, cond, msg);
}
} // namespace

int main(int argc, char** argv)
{
    wxSetAssertHandler(AssertToStderr);
    const int result = wxEntry(argc, argv);
    const int startup = CUpdaterApp::GetStartupExitCode();
    if (startup != CUpdaterApp::EXIT_RUN_ENDED)
        return startup;
    const int run = CUpdaterApp::GetRunExitCode();
    return run != CUpdaterApp::EXIT_RUN_ENDED ? run : result;
}
