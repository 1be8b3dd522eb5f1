// Test main: a console application object (no display needed) so that task
// events posted by the code under test have somewhere to go.
//
// Exit status: 1 when a test failed; TARNFOLD_SKIP_CODE (ctest's
// SKIP_RETURN_CODE, see tests/CMakeLists.txt) when nothing failed but a test
// was skipped, so that ctest shows the program as skipped instead of passed;
// else 0. A failure always wins over a skip. The skipped tests and their
// reasons are also appended to the file named by TARNFOLD_SKIP_LOG, from
// which the test command lists them at its end.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/socket.h>

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#ifndef TARNFOLD_SKIP_CODE
#error "TARNFOLD_SKIP_CODE must be defined"
#endif

namespace tarnfold
{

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

// The reason given to GTEST_SKIP, on one line.
std::string SkipReason(const ::testing::TestResult& result)
{
    for (int i = 0; i < result.total_part_count(); ++i)
    {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped())
        {
            std::string reason = part.message();
            for (char& c : reason)
                if (c == '\n' || c == '\r')
                    c = ' ';
            return reason;
        }
    }
    return "";
}

// Lists the skipped tests as "program: Suite.Test: reason"; their number.
int ReportSkips(const char* program)
{
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const char* logPath = std::getenv("TARNFOLD_SKIP_LOG");
    std::ofstream log;
    if (logPath && *logPath)
        log.open(logPath, std::ios::app);
    std::string name = program;
    name = name.substr(name.rfind('/') + 1);
    int skipped = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s)
    {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t)
        {
            const ::testing::TestInfo& test = *suite.GetTestInfo(t);
            if (!test.should_run() || !test.result()->Skipped())
                continue;
            ++skipped;
            const std::string line =
                name + ": " + suite.name() + "." + test.name() + ": " + SkipReason(*test.result());
            std::fprintf(stderr, "skipped: %s\n", line.c_str());
            if (log)
                log << line << '\n';
        }
    }
    return skipped;
}
} // namespace

int Main(int argc, char** argv)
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
    int result = RUN_ALL_TESTS();
    if (ReportSkips(argv[0]) > 0 && result == 0)
        result = TARNFOLD_SKIP_CODE;
    curl_global_cleanup();
    wxSocketBase::Shutdown();
    wxEntryCleanup();
    return result;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
