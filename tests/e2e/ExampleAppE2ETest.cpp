// The example application (examples/wx, with the client kit and its
// standard interface) updates itself: it runs from a bundle with the real
// updater, checks at start, answers through the standard interface without
// a person (--auto-answer), quits for the install, and the updater installs
// its next release and starts it again.
#include "E2EFixture.h"

#include "tarnfold/kit/kit.h"

namespace tarnfold
{

namespace tarnfold_e2e
{
namespace
{

const std::string EXAMPLE = BinaryDir() + "/examples/wx/tarnfold-example";
const std::string EXAMPLE_NEXT = BinaryDir() + "/examples/wx/tarnfold-example-next";

class ExampleAppE2E : public UpdaterE2E
{
protected:
    // The bundle runs the example application as its client; the update
    // publishes the example's next release in its place.
    void SetUp() override
    {
        UpdaterE2E::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Exists(EXAMPLE) && Exists(EXAMPLE_NEXT));
        Shell("cp '" + EXAMPLE + "' '" + at.macos + "Tarnfold'");
    }

    Published PublishNext(const SampleUpdate& update)
    {
        Published p = Publish(at, update);
        const std::string scriptHash = Md5(at.www + "/files/Tarnfold");
        p.client = ReadFile(EXAMPLE_NEXT);
        const std::string nextHash = at.PublishFile("Tarnfold", p.client);
        std::string manifest = ReadFile(at.www + MANIFEST_PATH);
        manifest.replace(manifest.find(scriptHash), scriptHash.size(), nextHash);
        at.PublishManifest(manifest);
        return p;
    }

    // Starts the example as a user would (no arguments but --auto-answer);
    // true once it has written nQuits lines "quit" into its log.
    bool RunExample(int nQuits)
    {
        // The kit's pool folder lies in this case's own folder.
        m_app = ChildProcess({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "TMPDIR=" + at.root.path(),
                              "HOME=" + at.home, "TARNFOLD_EXAMPLE_LOG=" + log,
                              at.macos + "Tarnfold", "--auto-answer"},
                             at.root / "example-output.txt");
        return WaitUntil(
            [&]
            {
                const std::string text = ReadFile(log);
                int nFound = 0;
                for (size_t pos = 0; (pos = text.find("\nquit\n", pos)) != std::string::npos; ++pos)
                    ++nFound;
                return nFound >= nQuits;
            },
            60s);
    }

    std::string Log() const { return "\n" + ReadFile(log); }

    Installation at;
    const std::string log = at.root / "example-log.txt";
    ChildProcess m_app;
};

// Each expected line of the log, in this order (others may lie between).
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines)
{
    size_t pos = 0;
    for (const std::string& line : lines)
    {
        const size_t found = log.find("\n" + line + "\n", pos);
        ASSERT_NE(found, std::string::npos)
            << "no \"" << line << "\" after offset " << pos << " in" << log;
        pos = found + line.size() + 1;
    }
}

TEST_F(ExampleAppE2E, UpdatesItselfAndTheNewVersionStarts)
{
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    const Published p = PublishNext({});
    // The new release quits too (its check is not due: the first one was
    // just now), so the whole story ends with the second "quit".
    ASSERT_TRUE(RunExample(2)) << Log() << ReadFile(at.root / "example-output.txt") << at.LogText();
    ExpectInOrder(Log(), {"started 1.0.0.0", "checking", "update found 2.0.0.0", "ready to install",
                          "quitting for the install", "quit", "started 2.0.0.0",
                          "done: no run began", "quit"});
    WaitUntil([&] { return at.InstalledVersion() == "2.0.0.0"; }, 10s);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    ExpectInstalled(at, p);
}

TEST_F(ExampleAppE2E, AFailedDownloadIsShownAndNothingIsInstalled)
{
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    SampleUpdate update;
    update.wrongDigest = true;
    PublishNext(update);
    ASSERT_TRUE(RunExample(1)) << Log() << at.LogText();
    ExpectInOrder(Log(), {"started 1.0.0.0", "checking", "update found 2.0.0.0",
                          "error " + std::to_string(TARNFOLD_KIT_ERROR_FILE_NOT_FOUND) +
                              " Error: FileNotFound ###",
                          "done: the run ended", "quit"});
    EXPECT_EQ(Log().find("started 2.0.0.0"), std::string::npos) << Log();
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), ReadFile(EXAMPLE));
}

} // namespace
} // namespace tarnfold_e2e

} // namespace tarnfold
