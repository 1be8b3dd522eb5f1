// The example application (examples/wx, with the client kit and its
// standard interface) updates itself: it runs from a bundle with the real
// updater, checks at start, answers through the standard interface without
// a person (--auto-answer), quits for the install, and the updater installs
// its next release and starts it again.
#include "E2EFixture.h"

#include "tarnfold/kit/kit.h"
#include "tarnfold/publish/MinisignSecretKey.h"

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

    // The next release with client as its executable, asking for a health
    // check.
    void PublishChecked(const std::string& client)
    {
        Publish(at);
        const std::string scriptHash = Md5(at.www + "/files/Tarnfold");
        const std::string nextHash = at.PublishFile("Tarnfold", client);
        std::string manifest = Replace(ReadFile(at.www + MANIFEST_PATH), scriptHash, nextHash);
        at.PublishManifest(
            Replace(manifest, "<general>", "<general><healthcheck timeout=\"10\"/>"));
    }
    bool NoKeptFileLeft() const
    {
        return Shell("find '" + at.root.path() + "' -name '.tarnfold-kept-*' | grep -q .") == 1;
    }

    // Starts the example as a user would (no arguments but --auto-answer
    // and extra); true once it has written nQuits lines "quit" into its log.
    bool RunExample(int nQuits, const std::string& extra = "--auto-answer")
    {
        // The kit's pool folder lies in this case's own folder.
        m_app = ChildProcess({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "TMPDIR=" + at.root.path(),
                              "HOME=" + at.home, "TARNFOLD_EXAMPLE_LOG=" + log,
                              at.macos + "Tarnfold", "--auto-answer", extra},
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
    // The interface shows each window before the application's own handler hears of it.
    ExpectInOrder(Log(), {"started 1.0.0.0", "checking", "shown: A new version is available",
                          "update found 2.0.0.0", "shown: Downloading the update",
                          "shown: Ready to install", "ready to install", "quitting for the install",
                          "quit", "started 2.0.0.0", "done: no run began", "quit"});
    WaitUntil([&] { return at.InstalledVersion() == "2.0.0.0"; }, 10s);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    ExpectInstalled(at, p);
}

// A release that asks for a health check: the new version says it works
// as it starts (the kit answers the updater that started it), and the
// install stands.
TEST_F(ExampleAppE2E, TheNewVersionConfirmsItsStartAndTheInstallStands)
{
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    PublishChecked(ReadFile(EXAMPLE_NEXT));
    ASSERT_TRUE(RunExample(2)) << Log() << ReadFile(at.root / "example-output.txt") << at.LogText();
    ExpectInOrder(Log(),
                  {"started 1.0.0.0", "update found 2.0.0.0", "quitting for the install", "quit",
                   "started 2.0.0.0", "health check 2.0.0.0", "done: no run began", "quit"});
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return at.LogText().find("health check: the new version confirmed its start") !=
                   std::string::npos;
        },
        10s))
        << at.LogText();
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), ReadFile(EXAMPLE_NEXT));
    EXPECT_TRUE(NoKeptFileLeft());
}

// A release that does not start: the updater undoes it and starts the old
// version again, whose kit hears why and whose standard interface tells
// the user.
TEST_F(ExampleAppE2E, AReleaseThatDoesNotStartIsRevertedAndTheOldVersionSaysSo)
{
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    PublishChecked("#!/bin/sh\nexit 3\n");
    ASSERT_TRUE(RunExample(2)) << Log() << at.LogText();
    ExpectInOrder(Log(), {"started 1.0.0.0", "update found 2.0.0.0", "quitting for the install",
                          "quit", "started 1.0.0.0", "shown: The update was reverted",
                          "reverted 2.0.0.0", "done: no run began", "quit"});
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), ReadFile(EXAMPLE));
    EXPECT_EQ(ReadFile(at.macos + "old.dat"), "obsolete");
    EXPECT_TRUE(NoKeptFileLeft());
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
                          "shown: The update failed", "done: the run ended", "quit"});
    EXPECT_EQ(Log().find("started 2.0.0.0"), std::string::npos) << Log();
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), ReadFile(EXAMPLE));
}

// A manifest whose signature is not the publisher's, found by a check the
// user asked for: the standard interface says the update was refused (the
// updater only sends "Error: FileCorrupt"; its log says why).
TEST_F(ExampleAppE2E, ARefusedSignatureIsToldAsSuch)
{
    Shell("cp '" + BinaryDir() + "/tests/e2e/updater_signed' '" + at.updater + "'");
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    PublishNext({});
    CMinisignSecretKey secret;
    std::string error;
    ASSERT_TRUE(secret.Parse(ReadFile(SourceDir() + "/tests/keys/test-only-a.key"), "", error))
        << error;
    CMinisignSignature signature;
    ASSERT_TRUE(
        secret.Sign("not this manifest", "timestamp:1\tfile:updatefile.xml\thashed", signature));
    WriteFile(at.www + MANIFEST_PATH + ".minisig", signature.ToFileText());

    ASSERT_TRUE(RunExample(1, "--check-now")) << Log() << at.LogText();
    ExpectInOrder(Log(), {"started 1.0.0.0", "checking",
                          "error " + std::to_string(TARNFOLD_KIT_ERROR_FILE_CORRUPT) +
                              " Error: FileCorrupt ###",
                          "shown: The update was refused", "quit"});
    EXPECT_NE(at.LogText().find("updatefile.xml refused: bad signature"), std::string::npos)
        << at.LogText();
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
}

} // namespace
} // namespace tarnfold_e2e

} // namespace tarnfold
