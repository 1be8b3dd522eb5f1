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

} // namespace tarnfold
