#include "TestSupport.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/install/ClientApplication.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>

namespace tarnfold
{

using namespace tarnfold_test;

// The client application can be neither detected nor closed on this
// platform: the hooks leave a running application alone and only log.
TEST(ClientApplication, HooksLeaveARunningApplicationAlone)
{
    using namespace std::chrono_literals;
    TempDir dir;
    const std::string app = dir / "Tarnfold";
    ASSERT_EQ(Shell("cp /bin/sleep '" + app + "'"), 0);
    ChildProcess running({app, "60"});
    const std::string exe = "/proc/" + std::to_string(running.pid()) + "/exe";
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            char target[4096] = {};
            return readlink(exe.c_str(), target, sizeof target - 1) > 0 && app == target;
        },
        10s))
        << "the application never ran";

    CLog::Get()->CreateLog(dir / "update.txt");
    EXPECT_FALSE(IsApplicationRunning(app));
    EXPECT_TRUE(CloseApplication("Tarnfold", app));
    CLog::Get()->CloseLog();
    EXPECT_EQ(ReadFile(dir / "update.txt"), "\r\nclose application (" + app + ")");

    // Ended by a signal no hook would send: any signal sent by the hooks
    // would have ended it first and shows in its status instead.
    running.Kill(SIGUSR2);
    EXPECT_EQ(running.Wait(10s), -SIGUSR2) << "the hooks signalled the application";
}

// The install's start-up pause asks whether any copy of the client still
// runs: a process whose image is the executable (also once an install has
// replaced the file), or a shell running it as a script; not a process that
// merely names the path, nor one that has ended.
struct RunningCase
{
    const char* name;
    const char* setUp;  // shell lines in the folder; $APP is the executable
    const char* runner; // the command started, run by /bin/sh; empty: nothing
    bool afterReplace;  // the executable is renamed over while the process runs
    bool running;
};

class ExecutableRunning : public ::testing::TestWithParam<RunningCase>
{
};

TEST_P(ExecutableRunning, SeesEveryProcessThatRunsTheExecutable)
{
    using namespace std::chrono_literals;
    const RunningCase& c = GetParam();
    TempDir dir;
    const std::string app = dir / "Tarnfold";
    const std::string prefix = "cd '" + dir.path() + "' && APP='" + app + "' && ";
    ASSERT_EQ(Shell(prefix + c.setUp), 0);
    ChildProcess process;
    if (*c.runner)
    {
        process = ChildProcess({"/bin/sh", "-c", prefix + c.runner}, dir / "output.txt");
        // The runner's exec replaces the shell that carries the set-up text,
        // which replaced the copy of this program that fork made.
        const std::string cmdline = "/proc/" + std::to_string(process.pid()) + "/cmdline";
        const std::string own = ReadFile("/proc/self/cmdline");
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                const std::string text = ReadFile(cmdline);
                return !text.empty() && text != own && text.find("cd '") == std::string::npos;
            },
            10s))
            << "the runner never started";
    }
    if (c.afterReplace)
    {
        ASSERT_EQ(Shell(prefix + "cp /bin/true new && mv new \"$APP\""), 0);
    }
    EXPECT_EQ(IsExecutableRunning(app), c.running);
    if (*c.runner)
    {
        process.Kill(SIGKILL);
        process.Wait(10s);
        EXPECT_FALSE(IsExecutableRunning(app)) << "after its end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processes, ExecutableRunning,
    ::testing::Values(
        RunningCase{"Image", "cp /bin/sleep \"$APP\"", "exec \"$APP\" 60", false, true},
        RunningCase{"ImageThroughALink", "cp /bin/sleep real && ln -s real \"$APP\"",
                    "exec ./real 60", false, true},
        RunningCase{"ImageReplacedSince", "cp /bin/sleep \"$APP\"", "exec \"$APP\" 60", true, true},
        RunningCase{"Script", "printf '#!/bin/sh\\nsleep 60\\n' > \"$APP\" && chmod 755 \"$APP\"",
                    "exec \"$APP\"", false, true},
        RunningCase{"PathOnlyNamed", "cp /bin/sleep \"$APP\"",
                    "exec /bin/sh -c 'sleep 60; :' \"$APP\"", false, false},
        RunningCase{"NothingRuns", "cp /bin/sleep \"$APP\"", "", false, false}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return std::string(info.param.name); });

} // namespace tarnfold
