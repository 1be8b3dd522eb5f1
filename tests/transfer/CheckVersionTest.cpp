// The reachability test and the version-check task, run as real threads
// against nginx and the fault-injecting server.
#include "TransferFixtures.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/transfer/Reachability.h"

#include <gtest/gtest.h>

#include <wx/utils.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
TEST(Reachability, AnswersWhetherATcpConnectCanBeMade)
{
    FaultServer listening;
    ASSERT_TRUE(listening.ok());
    const ClosedPort closed;
    const std::string open = listening.url("").substr(std::string("http://").size());
    struct Case
    {
        std::string host;
        bool connected;
    } cases[] = {
        {open, true},
        {"localhost:" + open.substr(open.find(':') + 1), true},
        {"127.0.0.1:" + std::to_string(closed.port()), false}, // refused
        {"127.0.0.1:notaport", false},
        {"127.0.0.1:0", false},
        {":80", false},
        {"no-such-host.invalid:80", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.connected, CReachability::TestConnection(c.host)) << c.host;
}

// ServerSuite supplies m_nginx, m_faults and m_root; the installed version is set to 1.9, and
// every manifest version here is compared against it.
class CheckVersionTest : public ServerSuite
{
protected:
    void SetUp() override
    {
        ServerSuite::SetUp();
        m_home.settings().SetAppVersion("1.9");
        m_recorder.Clear();
    }

    // A version check against our servers; the connection test goes to nginx.
    std::unique_ptr<CCheckVersion> Task(bool reinstall, const std::string& manifestUrl)
    {
        // The reinstall flag makes the task read the stored manifest in updateDir instead of
        // downloading one.
        auto task = std::make_unique<CCheckVersion>(m_home.info(), m_home.context().m_directory,
                                                    m_home.settings(), m_home.context().m_keys,
                                                    nullptr, nullptr, reinstall);
        task->SetManifestUrl(manifestUrl);
        // The connection test always goes to nginx, so it passes even when the manifest URL points
        // at the fault server.
        task->SetConnectionTestHost("127.0.0.1:" + std::to_string(m_nginx.port()));
        return task;
    }
    // Runs the task to its end; every event it posted is queued by then.
    std::vector<RecordedEvent> Run(CCheckVersion& task, long expectedExit)
    {
        // RunToEnd returns the task's exit code; once the task has ended, every event it posted
        // has been recorded.
        EXPECT_EQ(expectedExit, RunToEnd(task));
        return m_recorder.Events();
    }
    std::string ManifestUrl() const { return m_nginx.url("/updatefile.xml"); }
    // The manifest copy the task left in the temp folder.
    std::string Downloaded() const { return ReadFile(m_home.tempDir() + "updatefile.xml"); }

    UpdaterHome m_home;
    EventRecorder m_recorder;
};

TEST_F(CheckVersionTest, DecidesOnTheVersionsWithProgressEvents)
{
    struct Case
    {
        const char* version;
        bool checkSeparately;
        bool update;
    } cases[] = {
        {"2.0", false, true},  {"1.10", false, true}, // component 10 against 9
        {"1.9", false, false}, {"1.8.7", false, false},
        {"3.0", true, false}, // a separate check never updates
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        m_home.info().Clear();
        m_recorder.Clear();
        // The third argument to ManifestXml is the separate-check flag that case "3.0" sets.
        WriteFile(m_root / "updatefile.xml", ManifestXml(c.version, {}, c.checkSeparately));
        auto task = Task(false, ManifestUrl());
        const auto events = Run(*task, 0);
        // The offered version is stored in the info even when it is not newer.
        EXPECT_EQ(c.version, m_home.info().GetNewVersion());
        std::vector<unsigned int> progress;
        for (const RecordedEvent& e : events)
            if (e.type == EVT_UPDATE_FILEPROGRESS)
                progress.push_back(e.code);
        if (c.update)
        {
            // With an update the task posts progress 5, 35, 70 and 100 and ends with
            // TASK_CHECKVERSION complete; "1.10" counts as newer because 10 > 9 per component, not
            // as text or a decimal.
            EXPECT_EQ((std::vector<unsigned int>{5, 35, 70, 100}), progress);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(EVT_TASK_COMPLETE, events.back().type);
            EXPECT_EQ(unsigned(TASK_CHECKVERSION), events.back().code);
            EXPECT_EQ(0u, Count(events, EVT_TASK_ERROR));
        }
        else
        {
            // Without an update 100 is never posted, and ERROR_NONEWVERSION stands in place of
            // completion.
            EXPECT_EQ((std::vector<unsigned int>{5, 35, 70}), progress);
            EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_NONEWVERSION));
            EXPECT_EQ(0u, Count(events, EVT_TASK_COMPLETE));
        }
    }
    EXPECT_NE(std::string::npos, m_home.log().find("Check Version Complete!"));
}

TEST_F(CheckVersionTest, AFailedManifestTransferIsAServerError)
{
    WriteFile(m_root / "updatefile.xml", ManifestXml("2.0", {}));
    const std::string port = std::to_string(m_nginx.port());
    // Error pages and cut-off bodies are never taken as the manifest, and
    // never replace what the temp folder held before.
    const std::string cases[] = {
        m_faults.url("/status/404"),
        m_faults.url("/status/500"),
        m_nginx.url("/missing.xml"),
        m_faults.url("/close/100/5000"),
        "ftp://127.0.0.1:" + port + "/updatefile.xml",
        "HTTP://127.0.0.1:" + port + "/updatefile.xml",
    };
    for (const std::string& url : cases)
    {
        SCOPED_TRACE(url);
        // The "earlier" content proves that a failed transfer never replaces the previous manifest
        // copy.
        WriteFile(m_home.tempDir() + "updatefile.xml", "earlier");
        m_recorder.Clear();
        auto task = Task(false, url);
        const auto events = Run(*task, 1);
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_SERVERERROR));
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR));
        EXPECT_EQ("earlier", Downloaded());
        // No draft of the transfer may be left beside it.
        EXPECT_FALSE(Exists(m_home.tempDir() + ".updatefile.xml.tarnfold-draft"));
    }
    const std::string log = m_home.log();
    EXPECT_NE(std::string::npos, log.find("now downloading updatefile.xml!"));
    EXPECT_NE(std::string::npos, log.find("download updatefile.xml failed!"));
    // No log line containing "analy" means parsing was never attempted.
    EXPECT_EQ(std::string::npos, log.find("analy"));
}

// A manifest server that accepts and never answers, or stops halfway: the
// check ends as for a broken connection once nothing came for the bound.
TEST_F(CheckVersionTest, ASilentManifestServerIsAServerError)
{
    for (const std::string& url : {m_faults.url("/silent"), m_faults.url("/stall/100/5000")})
    {
        SCOPED_TRACE(url);
        m_recorder.Clear();
        auto task = Task(false, url);
        // A 1500 ms idle bound ends the silent or stalled transfer well before any longer default
        // would.
        task->GetTransfer().SetIdleTimeout(std::chrono::milliseconds(1500));
        const auto events = Run(*task, 1);
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_SERVERERROR));
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR));
    }
}

// A manifest that never ends is stopped at the most the reader takes, and
// counts as corrupt, as a stored one of that size would.
TEST_F(CheckVersionTest, AManifestPastTheReaderLimitIsCorrupt)
{
    WriteFile(m_home.tempDir() + "updatefile.xml", "earlier");
    auto task = Task(false, m_faults.url("/endless/100"));
    const auto events = Run(*task, 1);
    // Stopping at the reader's byte limit counts as a corrupt manifest, not a server error, and
    // the earlier copy stays.
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILECORRUPT));
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR));
    EXPECT_EQ("earlier", Downloaded());
    const std::string log = m_home.log();
    EXPECT_NE(std::string::npos,
              log.find("updatefile.xml is larger than " +
                       std::to_string(CUntrustedXml::MANIFEST_LIMITS.nMaxBytes) + " bytes"));
    EXPECT_NE(std::string::npos, log.find("analy updatefile.xml failed!"));
}

TEST_F(CheckVersionTest, AFullDiskIsReportedAsSuch)
{
    // A 200 KiB comment before <general> makes the manifest larger than the 64 KiB filesystem
    // mounted over the temp folder.
    std::string big = ManifestXml("2.0", {});
    big.insert(big.find("<general>"), "<!--" + std::string(200 * 1024, 'x') + "-->");
    WriteFile(m_root / "big.xml", big);
    SmallDisk disk(m_home.tempDir(), 64 * 1024);
    // Mounting the small tmpfs needs root; without it the test is skipped rather than failed.
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    auto task = Task(false, m_nginx.url("/big.xml"));
    const auto events = Run(*task, 1);
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_NODISKSPACE));
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR));
}

TEST_F(CheckVersionTest, NoConnectionIsReportedWithoutALogLine)
{
    auto task = Task(false, ManifestUrl());
    const ClosedPort closed;
    // Pointing the connection test at a closed port makes it fail before any manifest request is
    // made.
    task->SetConnectionTestHost("127.0.0.1:" + std::to_string(closed.port()));
    const auto events = Run(*task, 1);
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_NOCONNECTION));
    EXPECT_EQ(1u, Count(events, EVT_UPDATE_FILEPROGRESS, 5));
    // Exactly two events arrive: progress 5 and ERROR_NOCONNECTION; the log never names the
    // manifest.
    EXPECT_EQ(2u, events.size());
    EXPECT_EQ(std::string::npos, m_home.log().find("updatefile"));
}

TEST_F(CheckVersionTest, ABrokenManifestIsCorrupt)
{
    // Truncated XML downloads fine but fails to parse, so the log shows a successful download
    // followed by a failed analysis.
    WriteFile(m_root / "updatefile.xml", "<update-info><general>");
    auto task = Task(false, ManifestUrl());
    const auto events = Run(*task, 1);
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILECORRUPT));
    EXPECT_NE(std::string::npos, m_home.log().find("download updatefile.xml successed!"));
    EXPECT_NE(std::string::npos, m_home.log().find("analy updatefile.xml failed!"));
}

TEST_F(CheckVersionTest, ReinstallReadsTheStoredManifestOnly)
{
    const std::string stored = m_home.updateDir() + "reinstall.xml";
    {
        WriteFile(stored, ManifestXml("2.0", {}));
        // The URL and the connection host both point at port 1, so the run can succeed only
        // without any network use.
        auto task = Task(true, "http://127.0.0.1:1/never-asked");
        task->SetConnectionTestHost("127.0.0.1:1");
        const auto events = Run(*task, 0);
        // The only event jumps straight to TASK_INSTALL, and the stored manifest is removed once
        // it has been read.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(EVT_TASK_CONTROL, events[0].type);
        EXPECT_EQ(unsigned(CONTROL_GOTO_TASK), events[0].code);
        EXPECT_EQ(unsigned(TASK_INSTALL), events[0].value);
        EXPECT_FALSE(Exists(stored));
        EXPECT_EQ("2.0", m_home.info().GetNewVersion());
    }
    m_recorder.Clear();
    auto task = Task(true, ManifestUrl());
    // With nothing stored the reinstall fails as a corrupt file, with one event and no progress.
    const auto events = Run(*task, 1); // nothing stored any more
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILECORRUPT));
    EXPECT_EQ(1u, events.size());
}

TEST_F(CheckVersionTest, AStopDuringTheManifestTransferPostsNoError)
{
    // Counting stalls before the run lets the wait observe this task's transfer reaching the
    // stall.
    const int stallsBefore = m_faults.stalls();
    auto task = Task(false, m_faults.url("/stall/10/1000"));
    ASSERT_EQ(wxTHREAD_NO_ERROR, task->Run());
    // The server has sent the first bytes and holds the answer: the task is
    // inside the manifest transfer.
    const bool stalled =
        WaitUntil([&] { return m_faults.stalls() > stallsBefore; }, std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    // Deleting the thread with a blocking wait stops it; the clock measures how long the stop
    // takes.
    task->Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    // Generous for a loaded machine, well below the idle abort that would
    // end the stalled transfer without the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    ASSERT_TRUE(stalled) << "the manifest transfer never reached the stall";
    // Progress 35 shows the manifest transfer had begun; a stop posts no error.
    EXPECT_EQ(1u, Count(m_recorder.Events(), EVT_UPDATE_FILEPROGRESS, 35));
    EXPECT_EQ(0u, Count(m_recorder.Events(), EVT_TASK_ERROR));
}

TEST(CheckVersionHttpsTest, TheManifestComesOverVerifiedHttps)
{
    UpdaterHome home;
    TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    TempDir root;
    WriteFile(root / "updatefile.xml", ManifestXml("2.0", {}));
    NginxServer server({root.path(), certs.certificate(), certs.key(), ""});
    ASSERT_TRUE(server.ok()) << server.errorLog();
    home.settings().SetAppVersion("1.0");
    for (const bool trusted : {true, false})
    {
        EventRecorder recorder;
        home.info().Clear();
        CCheckVersion task = home.NewCheckVersion(false);
        task.SetManifestUrl(server.httpsUrl("localhost", "/updatefile.xml"));
        task.SetConnectionTestHost("127.0.0.1:" + std::to_string(server.httpsPort()));
        // Only the CA that signed the server certificate lets the transfer verify; the other CA
        // makes it fail as ERROR_SERVERERROR with exit code 1.
        task.GetTransfer().SetCaFile(trusted ? certs.caFile() : certs.otherCaFile());
        EXPECT_EQ(trusted ? 0 : 1, RunToEnd(task));
        const auto events = recorder.Events();
        EXPECT_EQ(trusted ? 1u : 0u, Count(events, EVT_TASK_COMPLETE, TASK_CHECKVERSION))
            << trusted;
        EXPECT_EQ(trusted ? 0u : 1u, Count(events, EVT_TASK_ERROR, ERROR_SERVERERROR)) << trusted;
    }
}
} // namespace

} // namespace tarnfold
