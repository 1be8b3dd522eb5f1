// The real updater interrupted in its install and started again: killed
// while the install prepares, the application stays the old one and the next
// normal run undoes the preparation first, then installs; left inside the
// commit, the next start (Reinstall here) finishes the commit first. The
// recovery's log line follows the log's header.
#include "E2EFixture.h"

#include "tarnfold/install/InstallRecovery.h"

#include <signal.h>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
std::string Utf8(const wchar_t* text)
{
    return wxString(text).ToStdString();
}

// Every draft or staged folder below folder.
std::vector<std::string> ListDrafts(const std::string& folder)
{
    std::vector<std::string> drafts;
    if (FILE* pipe = popen(("find '" + folder + "' -name '*.tarnfold-draft'").c_str(), "r"))
    {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe))
            drafts.push_back(line);
        pclose(pipe);
    }
    return drafts;
}

class CrashInstallE2E : public UpdaterE2E
{
protected:
    static std::string Journal(const Installation& at) { return at.updateDir + "install.journal"; }
    static CInstallRecovery::EJournal JournalState(const Installation& at)
    {
        return CInstallRecovery::Inspect(wxString::FromUTF8(Journal(at)));
    }
};

// The sample update with a data file large enough that the install's
// preparation lasts: killed while its draft exists, before the commit.
TEST_F(CrashInstallE2E, KilledWhilePreparingThenTheNextRunUndoesAndInstalls)
{
    Installation at;
    Published p = Publish(at);
    // A larger data file than the sample's, under the same name.
    std::string data(96 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<char>(i >> 12);
    const std::string oldHash = Md5(at.www + "/files/data.bin");
    const std::string newHash = at.PublishFile("data.bin", data);
    std::string manifest = ReadFile(at.www + MANIFEST_PATH);
    manifest.replace(manifest.find(oldHash), oldHash.size(), newHash);
    at.PublishManifest(manifest);
    p.data = data;
    p.totalSize += static_cast<long long>(data.size()) - 3 * 1024 * 1024;

    auto server = StartServer(at);
    ASSERT_TRUE(server);
    {
        RefClient client({"--update-answer", "yes", "--install-answer", "now"});
        ASSERT_TRUE(client.ok());
        ChildProcess updater = at.StartUpdater();
        const std::string draft = at.resources + ".data.bin.tarnfold-draft";
        const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
        while (!Exists(draft) && updater.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        updater.Kill(SIGSTOP);
        ASSERT_TRUE(Exists(draft)) << "the install never started: " << at.Output();
        ASSERT_EQ(JournalState(at), CInstallRecovery::JOURNAL_PREPARING);
        updater.Kill(SIGKILL);
        EXPECT_EQ(updater.Wait(10s), -SIGKILL);
        client.Wait(10s);
    }
    ExpectNothingInstalled(at);
    EXPECT_FALSE(ListDrafts(at.bundle).empty()) << "the kill left the preparation's drafts";

    RefClient client({"--update-answer", "yes", "--install-answer", "now"});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    const std::vector<std::string> log = at.LogLines();
    ASSERT_GE(log.size(), LOG_HEADER.size() + 2);
    EXPECT_TRUE(std::equal(LOG_HEADER.begin(), LOG_HEADER.end(), log.begin()));
    EXPECT_EQ(log[LOG_HEADER.size()], Utf8(CInstallRecovery::LOG_UNDONE));
    EXPECT_EQ(log[LOG_HEADER.size() + 1], "starting task: TASK_CHECKVERSION");
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(JournalState(at), CInstallRecovery::JOURNAL_NONE);
    EXPECT_EQ(ListDrafts(at.bundle), std::vector<std::string>{});
}

// An install left inside its commit (the install helper, killed after the
// first step of its plan, plays the interrupted updater): the obsolete file
// is gone, the new ones are not there yet. A Reinstall run with nothing
// stored finishes the commit before anything else (new files, new version)
// and then ends as such a run does (nothing to reinstall: exit code 4).
TEST_F(CrashInstallE2E, LeftInTheCommitThenReinstallFinishesIt)
{
    Installation at;
    const Published p = Publish(at);
    // The updater's first start makes the update folder and seeds the
    // installed settings file; the update's files are then downloaded there.
    at.RunUpdater({"Reinstall"});
    ASSERT_EQ(at.InstalledVersion(), "1.0.0.0");
    WriteFile(at.tempDir + "Tarnfold", p.client);
    WriteFile(at.tempDir + "readme.txt", p.readme);
    WriteFile(at.tempDir + "data.bin", p.data);
    auto copy = [&](const std::string& name, const std::string& target)
    {
        return "<file name=\"" + name + "\"><action type=\"copy\"><oldlocation>" + at.tempDir +
               name + "</oldlocation><newlocation>" + target +
               "</newlocation><overwrite>true</overwrite></action></file>";
    };
    const std::string manifest = at.root / "interrupted.xml";
    WriteFile(manifest, "<update-info><general><version>2.0.0.0</version></general><files>" +
                            copy("Tarnfold", at.macos + "Tarnfold") +
                            "<file name=\"Tarnfold\"><action type=\"chmod\"><location>" + at.macos +
                            "Tarnfold</location></action></file>" +
                            copy("readme.txt", at.resources + "readme.txt") +
                            copy("data.bin", at.resources + "data.bin") +
                            "<file name=\"old.dat\"><action type=\"delete\"><location>" + at.macos +
                            "old.dat</location></action></file></files></update-info>");
    ChildProcess helper({INSTALL_COPY_HELPER, "--home", at.home, "--kill-at", "commit:1", manifest},
                        at.root / "helper.txt");
    ASSERT_EQ(helper.Wait(RUN_TIMEOUT), -SIGKILL) << ReadFile(at.root / "helper.txt");
    ASSERT_EQ(JournalState(at), CInstallRecovery::JOURNAL_COMMITTED);
    // Three new files wait as drafts; the replaced client and the removed
    // file keep a second name until the commit is over.
    EXPECT_EQ(ListDrafts(at.bundle).size(), 5u);
    EXPECT_FALSE(Exists(at.macos + "old.dat")) << "the removal is the plan's first step";
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), at.ClientScript("1.0.0.0")) << "not yet replaced";
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");

    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_REINSTALL_REFUSED) << at.Output();
    const std::vector<std::string> log = at.LogLines();
    ASSERT_GE(log.size(), LOG_HEADER.size() + 2);
    EXPECT_TRUE(std::equal(LOG_HEADER.begin(), LOG_HEADER.end(), log.begin()));
    EXPECT_EQ(log[LOG_HEADER.size()], Utf8(CInstallRecovery::LOG_FINISHED));
    EXPECT_EQ(log[LOG_HEADER.size() + 1], "starting task: TASK_CHECKVERSION");
    EXPECT_EQ(log.back(), "ERROR: file corrupt");
    ExpectInstalled(at, p);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(JournalState(at), CInstallRecovery::JOURNAL_NONE);
    EXPECT_EQ(ListDrafts(at.bundle), std::vector<std::string>{});
}
// The published update on installations that differ from the one it was
// made for. An obsolete file that is already gone: its delete is done and
// the update installs with its version. A target that a copy cannot
// replace (a folder where the new file goes): nothing is installed, not
// even the other files, and the old version stays, so that the update is
// offered again.
TEST_F(CrashInstallE2E, DeleteOfWhatIsGoneInstallsAndAFailedCopyInstallsNothing)
{
    for (const bool gone : {true, false})
    {
        SCOPED_TRACE(gone ? "obsolete file already gone" : "a folder where a copy goes");
        Installation at;
        const Published p = Publish(at);
        if (gone)
            ASSERT_EQ(::unlink((at.macos + "old.dat").c_str()), 0);
        else
        {
            ASSERT_EQ(::mkdir((at.resources + "readme.txt").c_str(), 0755), 0);
            WriteFile(at.resources + "readme.txt/inside", "x");
        }
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client({"--update-answer", "yes", "--install-answer", "now"});
        ASSERT_TRUE(client.ok());
        at.RunUpdater();
        const std::string log = at.LogText();
        if (gone)
        {
            ExpectInstalled(at, p);
            EXPECT_EQ(at.InstalledVersion(), "2.0.0.0") << log;
            EXPECT_NE(log.find("already gone: " + at.macos + "old.dat"), std::string::npos) << log;
        }
        else
        {
            EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), at.ClientScript("1.0.0.0"));
            EXPECT_TRUE(Exists(at.macos + "old.dat"));
            EXPECT_FALSE(Exists(at.resources + "data.bin") &&
                         ReadFile(at.resources + "data.bin") == p.data)
                << "a new file beside the old client";
            EXPECT_EQ(ReadFile(at.resources + "readme.txt/inside"), "x");
            EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
            EXPECT_NE(log.find("err:copy readme.txt"), std::string::npos) << log;
            EXPECT_NE(log.find("install failed before its commit, nothing changed"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(JournalState(at), CInstallRecovery::JOURNAL_NONE);
        EXPECT_EQ(ListDrafts(at.bundle), std::vector<std::string>{});
    }
}
} // namespace

} // namespace tarnfold
