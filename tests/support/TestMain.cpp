// Test main: a console application object (no display needed) so that task
// events posted by the code under test have somewhere to go.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/socket.h>

#include <curl/curl.h>

#include <csignal>
#include <cstdio>

namespace tarnfold_test
{
void BindTaskEvents();
}

namespace
{
class CTestApp : public wxAppConsole
{
public:
    bool OnInit() override { return true; }
};

void AssertToStderr(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg)
{
    std::fprintf(
        stderr, "wx assertion %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
        static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
        static_cast<const char*>(msg.utf8_str()));
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    wxSetAssertHandler(AssertToStderr);
    wxApp::SetInstance(new CTestApp);
    if (!wxEntryStart(argc, argv))
        return 2;
    wxLog::SetActiveTarget(new wxLogStderr);
    wxSocketBase::Initialize();
    curl_global_init(CURL_GLOBAL_ALL);
    tarnfold_test::BindTaskEvents();
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    wxSocketBase::Shutdown();
    wxEntryCleanup();
    return result;
}
