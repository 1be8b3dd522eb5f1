// The main-loop bridge and the texts of the standard update interface (the
// windows themselves: StandardInterfaceScreenTest.cpp).
#include "tarnfold/kitui/KitInterface.h"
#include "tarnfold/kitui/MainLoopBridge.h"
#include "tarnfold/kitui/StandardInterface.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

namespace
{

// Drains the application's pending events on the calling thread, which is where the tests expect
// wrapped and posted calls to run; it dereferences the application instance, so one must exist for
// the whole test program.
void RunQueued()
{
    wxAppConsole::GetInstance()->ProcessPendingEvents();
}

TEST(MainLoopBridge, WrappedCallbacksRunOnTheMainLoopWithCopiedArguments)
{
    CMainLoopBridge bridge;
    // The id of the test thread, which runs RunQueued: every wrapped call must report this id,
    // never the worker's.
    const std::thread::id main = std::this_thread::get_id();
    std::vector<std::string> vCalls;
    // Wrap returns a function of the same signature that any thread may call; the lambda inside
    // only runs later, when the main loop's queue is drained.
    std::function<void(const std::string&, long long)> onProgress =
        bridge.Wrap(std::function<void(const std::string&, long long)>(
            [&](const std::string& strWhat, long long nValue)
            {
                EXPECT_EQ(std::this_thread::get_id(), main);
                vCalls.push_back(strWhat + " " + std::to_string(nValue));
            }));
    std::thread worker(
        [&]
        {
            // Three calls in a row from one thread, so the expected list checks that the queued
            // calls keep the order in which they were made.
            for (long long n = 1; n <= 3; ++n)
            {
                std::string strText = "progress";
                onProgress(strText, n);
                strText = "overwritten"; // the call holds its own copy
            }
        });
    worker.join();
    EXPECT_TRUE(vCalls.empty()) << "nothing runs on the worker";
    // Only now, on the main thread, do the three queued calls run, giving "progress 1" to
    // "progress 3" despite the worker's later overwrites.
    RunQueued();
    EXPECT_EQ(vCalls, (std::vector<std::string>{"progress 1", "progress 2", "progress 3"}));
}

TEST(MainLoopBridge, CallsAfterTheBridgeIsGoneAreDropped)
{
    int nCalls = 0;
    std::function<void()> onEvent;
    {
        CMainLoopBridge bridge;
        onEvent = bridge.Wrap(std::function<void()>([&] { ++nCalls; }));
        // Post queues a plain call directly, without wrapping a function first; it is queued while
        // the bridge lives and must be dropped with it.
        bridge.Post([&] { ++nCalls; });
        onEvent(); // queued while the bridge lives, run after it
    }
    // Calling the wrapper from another thread after the bridge is destroyed must do nothing rather
    // than reach the bridge that is gone.
    std::thread([&] { onEvent(); }).join(); // called after it
    RunQueued();
    // Neither of the two calls queued before destruction nor the one made after it ran, so the
    // count stays at zero.
    EXPECT_EQ(nCalls, 0);
}

TEST(StandardInterfaceTexts, ProgressShowsBytes)
{
    struct
    {
        // Worked cases in binary units: 1572864 / 1048576 = 1.5 MB and 2048 / 1024 = 2.0 KB; a
        // total of zero means the total is unknown, so only the done amount is shown.
        long long nDone, nTotal;
        const char* szText;
    } const CASES[] = {
        {0, 0, "0 B (0 bytes)"},
        {1572864, 3145728, "1.5 MB of 3.0 MB (1572864 of 3145728 bytes)"},
        {3145728, 3145728, "3.0 MB of 3.0 MB (3145728 of 3145728 bytes)"},
        {2048, 0, "2.0 KB (2048 bytes)"},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(CStandardInterface::ProgressText(c.nDone, c.nTotal).ToStdString(), c.szText)
            << c.nDone << "/" << c.nTotal;
}

TEST(StandardInterfaceTexts, EachProblemSaysWhatHappened)
{
    struct
    {
        EUpdateProblem problem;
        const char* szVersion;
        const char* szDetail;
        const char* szTitle;
        // Parts that must appear somewhere in the text, so the wording around them can change
        // without breaking the test.
        std::vector<const char*> vInText;
    } const CASES[] = {
        {PROBLEM_NO_CONNECTION,
         "",
         "",
         "No connection to the update server",
         {"cannot be reached", "internet"}},
        {PROBLEM_SIGNATURE_REFUSED,
         "2.0",
         "",
         "The update was refused",
         {"signature", "unchanged"}},
        {PROBLEM_REQUIREMENTS_NOT_MET,
         "3.0",
         "this release needs macOS 13 or later",
         "Requirements not met",
         {"Version 3.0 cannot be installed", "needs macOS 13 or later"}},
        {PROBLEM_REVERTED,
         "2.0",
         "no health report",
         "The update was reverted",
         {"Version 2.0 did not start", "before is back", "no health report"}},
        {PROBLEM_OTHER, "", "Error: CopyFile", "The update failed", {"Error: CopyFile"}},
    };
    for (const auto& c : CASES)
    {
        // Titles are compared whole; the longer texts are only checked for their parts.
        EXPECT_EQ(CStandardInterface::ProblemTitle(c.problem).ToStdString(), c.szTitle);
        const std::string strText =
            CStandardInterface::ProblemText(c.problem, c.szVersion, c.szDetail).ToStdString();
        for (const char* szPart : c.vInText)
            EXPECT_NE(strText.find(szPart), std::string::npos) << strText;
    }
}

TEST(KitInterface, KitErrorsBecomeTheProblemsTheUserSees)
{
    struct
    {
        // In these cases the same kit error maps to two problems depending on the last error text:
        // only the signature message yields PROBLEM_SIGNATURE_REFUSED.
        int nError;
        const char* szLastError;
        EUpdateProblem problem;
    } const CASES[] = {
        {TARNFOLD_KIT_ERROR_NO_CONNECTION, "", PROBLEM_NO_CONNECTION},
        // A refused signature and a broken manifest send the same text;
        // the updater's log tells them apart.
        {TARNFOLD_KIT_ERROR_FILE_CORRUPT,
         "updatefile.xml refused: bad signature: the signed bytes differ",
         PROBLEM_SIGNATURE_REFUSED},
        {TARNFOLD_KIT_ERROR_FILE_CORRUPT, "ERROR: file corrupt", PROBLEM_OTHER},
        {TARNFOLD_KIT_ERROR_SERVER, "", PROBLEM_OTHER},
        {TARNFOLD_KIT_ERROR_FILE_NOT_FOUND, "", PROBLEM_OTHER},
    };
    for (const auto& c : CASES)
        EXPECT_EQ(CKitInterface::ProblemOf(c.nError, c.szLastError), c.problem)
            << c.nError << " " << c.szLastError;
}

// docs/client-kit.md counts the example's kit lines: the count stays true.
TEST(ExampleApplication, TheDocCountsItsKitLines)
{
    // Counts each line of the example that contains the marker anywhere, so a marker at the end of
    // a code line counts once.
    std::istringstream source(
        tarnfold_test::ReadFile(tarnfold_test::SourceDir() + "/examples/wx/ExampleApp.cpp"));
    int nMarked = 0;
    for (std::string strLine; std::getline(source, strLine);)
        if (strLine.find("// kit") != std::string::npos)
            ++nMarked;
    const std::string strDoc =
        tarnfold_test::ReadFile(tarnfold_test::SourceDir() + "/docs/client-kit.md");
    std::smatch match;
    // Captures the digits of the bolded count; ASSERT ends the test if the sentence is gone, since
    // match[1] would be meaningless.
    ASSERT_TRUE(std::regex_search(strDoc, match,
                                  std::regex(R"(integrates the kit in \*\*(\d+) lines\*\*)")));
    EXPECT_EQ(std::stoi(match[1]), nMarked);
    // Zero marked lines against a doc count of zero would pass the equality, so at least one
    // marker must exist.
    EXPECT_GT(nMarked, 0);
}

} // namespace

} // namespace tarnfold
