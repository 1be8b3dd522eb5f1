// A staged rollout managed with tarnfold-manifest, end to end: a release
// built and signed with the tool, its rollout paused and then resumed with
// the rollout command, each time served by nginx on the updater's
// compiled-in host to the real updater built with publisher keys. The
// paused manifest must still be accepted (signed again) and offered to
// nobody; the resumed one is offered and installed.
#include "E2EFixture.h"
#include "ToolTestSupport.h"

#include "tarnfold/model/ReleaseSelection.h"

#include <ctime>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
std::string At(long long offset)
{
    return FormatUtcTime(static_cast<long long>(std::time(nullptr)) + offset);
}

std::string UpdateQuestion(const std::vector<std::string>& texts)
{
    for (const std::string& text : texts)
        if (StartsWith(text, "Request: Update ###"))
            return text;
    return "";
}

class RolloutE2E : public UpdaterE2E
{
protected:
    std::vector<std::string> Run(Installation& at)
    {
        RefClient client({"--update-answer", "yes"});
        EXPECT_TRUE(client.ok());
        ChildProcess process({"/usr/bin/env", "HOME=" + at.home, at.updater}, at.outputFile);
        EXPECT_EQ(process.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return client.Texts();
    }
    tarnfold_test::ToolRun Tool(std::vector<std::string> args)
    {
        // build signs with --sign-key, rollout with --secret-key.
        args.push_back(args[0] == "build" ? "--sign-key" : "--secret-key");
        args.push_back(SourceDir() + "/tests/keys/test-only-a.key");
        return tarnfold_test::RunTool(args);
    }
};
} // namespace

TEST_F(RolloutE2E, APausedRolloutIsOfferedToNobodyAndResumedItInstalls)
{
    Installation at;
    Shell("cp '" + BinaryDir() + "/tests/e2e/updater_signed' '" + at.updater + "'");
    const std::string release = at.www + "/release/2.1.0.0";
    tarnfold_test::AddReleaseFile(release, "Tarnfold", at.ClientScript("2.1.0.0"), true);
    const std::string manifest = at.www + MANIFEST_PATH;
    // Nobody yet: the first share is 0 % and the 100 % step days away.
    tarnfold_test::ToolRun run =
        Tool({"build", "--new", release, "--version", "2.1.0.0", "--introduction",
              "Release 2.1.0.0", "--base-url", "http://127.0.0.1:8080/release/2.1.0.0", "--rollout",
              At(-2 * 86400) + "=0," + At(5 * 86400) + "=100", "--output", manifest});
    ASSERT_EQ(run.status, 0) << run.output;

    run = Tool({"rollout", "--pause", manifest});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("(0 % of installs"), std::string::npos) << run.output;

    auto server = StartServer(at);
    ASSERT_TRUE(server);
    std::vector<std::string> texts = Run(at);
    EXPECT_EQ(UpdateQuestion(texts), "") << at.LogText();
    // Held back by the schedule, not refused: a manifest changed without a
    // new signature would end the run with this.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Error: FileCorrupt ###"), texts.end())
        << at.LogText();
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");

    // Resumed, reaching every install an hour ago.
    run = Tool({"rollout", "--schedule", At(-2 * 86400) + "=0," + At(-3600) + "=100", manifest});
    ASSERT_EQ(run.status, 0) << run.output;
    texts = Run(at);
    EXPECT_EQ(UpdateQuestion(texts),
              "Request: Update ###NewVersion2.1.0.0###DescriptionRelease 2.1.0.0###")
        << at.LogText();
    EXPECT_EQ(at.InstalledVersion(), "2.1.0.0") << at.LogText();
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), at.ClientScript("2.1.0.0"));
}

} // namespace tarnfold
