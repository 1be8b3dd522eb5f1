// The download task as a real thread against nginx and the fault-injecting
// server, reporting through a real CUpdateClient to a stand-in for the
// client application.
#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <wx/utils.h>

#include <sstream>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
constexpr long long THREE_GIB = 3LL * 1024 * 1024 * 1024;

struct ProgressText
{
    long long done;
    long long total;
};

std::vector<ProgressText> ProgressTexts(const std::vector<std::string>& messages)
{
    std::vector<ProgressText> texts;
    for (const std::string& m : messages)
    {
        ProgressText text{0, 0};
        const bool parsed = ParseProgressText(m, text.done, text.total);
        EXPECT_TRUE(parsed) << m;
        if (parsed)
            texts.push_back(text);
    }
    return texts;
}

class DownloadTest : public LinkedTaskSuite
{
protected:
    std::vector<RecordedEvent> Run(CDownload& task, long expectedExit)
    {
        EXPECT_EQ(expectedExit, RunToEnd(task));
        return m_recorder.Events();
    }
    // The progress texts the client application received; nothing else.
    std::vector<ProgressText> Received() { return ProgressTexts(ReceivedAfterTheTask()); }
    // Waits until the client application has received a first text.
    bool WaitForFirstText()
    {
        return m_peer.WaitFor([](const std::vector<std::string>& m) { return !m.empty(); },
                              std::chrono::seconds(10));
    }
};

TEST_F(DownloadTest, FetchesEveryFileWithDigestsAndReportsProgressUpToTheTotal)
{
    ManifestFile a = Served("a.bin", 300000), b = Served("b.bin", 1), c = Served("c.bin", 150000);
    for (char& ch : b.hash)
        ch = static_cast<char>(std::toupper(ch)); // capitals match too
    c.hash.clear();                               // no digest asked for
    LoadManifest({a, b, c});

    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 0);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVT_TASK_COMPLETE, events[0].type);
    EXPECT_EQ(unsigned(TASK_DOWNLOAD), events[0].code);
    EXPECT_EQ(0u, events[0].value);
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(ReadFile(m_root / name), ReadFile(Target(name))) << name;
    EXPECT_EQ(450001, task.GetTotalSize());

    const auto texts = Received();
    ASSERT_FALSE(texts.empty());
    long long previous = 0;
    for (const ProgressText& t : texts)
    {
        EXPECT_EQ(450001, t.total);
        EXPECT_GE(t.done, previous);
        EXPECT_LE(t.done, t.total);
        previous = t.done;
    }
    EXPECT_EQ(450001, texts.back().done);
    const std::string log = m_home.log();
    EXPECT_LT(log.find("get download file size"), log.find("begin downlading"));
}

TEST_F(DownloadTest, LocationsAreTriedInOrderUntilOneAnswersWithASize)
{
    WriteFile(m_root / "x.bin", PatternBytes(4000));
    const std::string good = m_nginx.url("/x.bin");
    const std::vector<ManifestFile> files = {
        {"fallback.bin",
         {m_faults.url("/nolength/4000"), m_faults.url("/redirect/file/4000"),
          m_faults.url("/status/404"), "ftp://127.0.0.1/x.bin", good},
         Target("fallback.bin"),
         ""},
        // A size of 0 ends the search: the file is skipped.
        {"empty.bin", {m_faults.url("/zero"), good}, Target("empty.bin"), ""},
        {"nowhere.bin", {m_faults.url("/status/500")}, Target("nowhere.bin"), ""},
        // A size whose header name a proxy wrote in lower case.
        {"lower.bin", {m_faults.url("/lower/3000")}, Target("lower.bin"), ""},
        {"last.bin", {good}, Target("last.bin"), ""},
    };
    LoadManifest(files);
    CDownload task = m_home.NewDownload(&m_progress);
    Run(task, 0);
    ASSERT_EQ(3u, task.GetTable().size());
    EXPECT_EQ("fallback.bin", task.GetTable()[0].GetName());
    EXPECT_EQ(good, task.GetTable()[0].GetUrl());
    EXPECT_EQ("lower.bin", task.GetTable()[1].GetName());
    EXPECT_EQ("last.bin", task.GetTable()[2].GetName());
    EXPECT_EQ(11000, task.GetTotalSize());
    EXPECT_FALSE(Exists(Target("empty.bin")));
}

TEST_F(DownloadTest, NothingToFetchFailsBeforeAnyTransfer)
{
    LoadManifest({{"a.bin",
                   {m_faults.url("/nolength/10"), m_faults.url("/status/404")},
                   Target("a.bin"),
                   ""},
                  {"b.bin", {m_faults.url("/zero")}, Target("b.bin"), ""}});
    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
    EXPECT_EQ(std::string::npos, m_home.log().find("begin downlading"));
}

TEST_F(DownloadTest, AFailingFileEndsTheRunAndLaterFilesAreNotFetched)
{
    struct Case
    {
        const char* name;
        ManifestFile second;
    } cases[] = {
        // The probe answers, the transfer breaks off.
        {"closed mid-body", {"b.bin", {m_faults.url("/close/100/5000")}, Target("b.bin"), ""}},
        {"wrong digest", {"b.bin", {m_nginx.url("/b.bin")}, Target("b.bin"), std::string(32, '0')}},
    };
    WriteFile(m_root / "b.bin", PatternBytes(5000));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_home.info().Clear();
        m_recorder.Clear();
        Shell("rm -f '" + m_home.tempDir() + "'*.bin");
        // c.bin would take 20 s: it is still running when b.bin fails.
        const ManifestFile slow{
            "c.bin", {m_faults.url("/trickle/20/1000000")}, Target("c.bin"), ""};
        LoadManifest({Served("a.bin", 1000), c.second, slow});
        CDownload task = m_home.NewDownload(&m_progress);
        const auto events = Run(task, 1);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
        // Files run at once: a.bin may have been complete (and checked)
        // before b.bin failed, never half written.
        if (Exists(Target("a.bin")))
        {
            EXPECT_EQ(PatternBytes(1000), ReadFile(Target("a.bin")));
        }
        // The failed file's bytes never took its name, and its draft is gone.
        EXPECT_FALSE(Exists(Target("b.bin")));
        EXPECT_FALSE(Exists(m_home.tempDir() + ".b.bin.tarnfold-draft"));
        // The running one was cancelled.
        EXPECT_FALSE(Exists(Target("c.bin")));
        EXPECT_FALSE(Exists(m_home.tempDir() + ".c.bin.tarnfold-draft"));
    }
}

// A file lies under its destination's name only once its digest matched: a
// wrong file leaves the destination as it was, without a draft beside it.
TEST_F(DownloadTest, AMismatchedFileNeverTakesTheDestinationsName)
{
    WriteFile(m_root / "m.bin", PatternBytes(5000));
    LoadManifest({{"m.bin", {m_nginx.url("/m.bin")}, Target("m.bin"), std::string(32, '0')}});
    WriteFile(Target("m.bin"), "earlier");
    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 1);
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
    EXPECT_EQ("earlier", ReadFile(Target("m.bin")));
    EXPECT_FALSE(Exists(m_home.tempDir() + ".m.bin.tarnfold-draft"));
}

// A server cannot make the download wait for ever or fill the disk: silence
// for the bound (the stall watch does not see a transfer that never
// started) and a body past its probed size both fail the file.
TEST_F(DownloadTest, SilenceAndOverlongBodiesFailTheFile)
{
    struct Case
    {
        const char* name;
        std::string url;
    } cases[] = {
        {"probe never answered", m_faults.url("/silent")},
        {"GET never answered", m_faults.url("/silentget/150000")},
        {"endless body", m_faults.url("/endless/150000")},
        {"longer than probed", m_faults.url("/grow/150000/300000")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_home.info().Clear();
        m_recorder.Clear();
        LoadManifest({{"x.bin", {c.url}, Target("x.bin"), ""}});
        CDownload task = m_home.NewDownload(&m_progress);
        task.GetEngine().SetIdleTimeout(std::chrono::milliseconds(1500));
        const auto events = Run(task, 1);
        EXPECT_GE(Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND), 1u);
        EXPECT_EQ(Count(events, EVT_TASK_ERROR), Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
        EXPECT_EQ(0u, Count(events, EVT_TASK_COMPLETE));
        EXPECT_FALSE(Exists(Target("x.bin")));
        EXPECT_FALSE(Exists(m_home.tempDir() + ".x.bin.tarnfold-draft"));
    }
}

TEST_F(DownloadTest, AFullDiskIsReportedAsSuch)
{
    // A destination must lie in the update directory: the small disk is
    // mounted on a folder of its temp folder.
    const std::string small = m_home.tempDir() + "small";
    std::filesystem::create_directories(small);
    SmallDisk disk(small, 256 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    ManifestFile big = Served("big.bin", 1000000);
    big.destination = small + "/big.bin";
    LoadManifest({big});
    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_NODISKSPACE));
    EXPECT_FALSE(Exists(small + "/big.bin"));
    EXPECT_FALSE(Exists(small + "/.big.bin.tarnfold-draft")) << "the space is given back";
}

// Over HTTP/2 (https, nginx offering it) the probes find the sizes and the
// files come in checked.
TEST_F(DownloadTest, ProbesAndFilesWorkOverHttp2)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    WriteFile(m_root / "h.bin", PatternBytes(70000));
    NginxServer::Options options{m_root.path(), certs.certificate(), certs.key(), ""};
    options.http2 = true;
    NginxServer server(options);
    ASSERT_TRUE(server.ok()) << server.errorLog();
    LoadManifest({{"h.bin",
                   {server.httpsUrl("localhost", "/h.bin")},
                   Target("h.bin"),
                   Md5Of(m_root / "h.bin")}});
    CDownload task = m_home.NewDownload(&m_progress);
    task.GetEngine().SetCaFile(certs.caFile());
    const auto events = Run(task, 0);
    EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    EXPECT_EQ(70000, task.GetTotalSize());
    EXPECT_EQ(PatternBytes(70000), ReadFile(Target("h.bin")));
}

TEST_F(DownloadTest, ManySmallFilesNeverAddUpToAStall)
{
    // Each arrives in one piece: no call of its transfer shows progress
    // between "headers in" and "all in".
    std::vector<ManifestFile> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(Served("small" + std::to_string(i) + ".bin", 100));
    LoadManifest(files);
    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 0);
    EXPECT_EQ(0u, Count(events, EVT_TASK_ERROR));
    EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
}

TEST_F(DownloadTest, AStalledTransferIsAbortedAfterElevenIdleCalls)
{
    LoadManifest({{"s.bin", {m_faults.url("/stall/1000/100000")}, Target("s.bin"), ""}});
    CDownload task = m_home.NewDownload(&m_progress);
    const auto start = std::chrono::steady_clock::now();
    const auto events = Run(task, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The callback's error, then the task's own.
    EXPECT_EQ(2u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
    EXPECT_EQ(2u, events.size());
    EXPECT_GT(took, std::chrono::seconds(3));
    EXPECT_FALSE(Exists(Target("s.bin")));
    EXPECT_FALSE(Exists(m_home.tempDir() + ".s.bin.tarnfold-draft"));
}

TEST_F(DownloadTest, ALostLinkAsksForAnAbortAndAStopEndsTheTransferQuickly)
{
    // 1 KiB every 20 ms: the transfer would take about 20 s.
    LoadManifest({{"t.bin", {m_faults.url("/trickle/20/1000000")}, Target("t.bin"), ""}});
    CDownload task = m_home.NewDownload(&m_progress);
    ASSERT_EQ(wxTHREAD_NO_ERROR, task.Run());
    if (!WaitForFirstText())
    {
        task.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
        FAIL() << "no progress text arrived";
    }
    EXPECT_EQ(0u, Count(m_recorder.Events(), EVT_TASK_CONTROL));

    m_peer.Close();
    EXPECT_TRUE(m_recorder.WaitFor([](const std::vector<RecordedEvent>& e)
                                   { return Count(e, EVT_TASK_CONTROL, CONTROL_ABORT) >= 2; },
                                   std::chrono::seconds(5)));
    // What the application does on CONTROL_ABORT: stop the worker.
    const auto start = std::chrono::steady_clock::now();
    task.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    // Generous for a loaded machine, well below the 20 s the transfer takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(0u, Count(m_recorder.Events(), EVT_TASK_ERROR));
    EXPECT_EQ(0u, Count(m_recorder.Events(), EVT_TASK_COMPLETE));
}

TEST_F(DownloadTest, ALinkDownDuringTheProbesAbortsBeforeAnyTransfer)
{
    LoadManifest({Served("a.bin", 1000)});
    m_client.disconnect();
    CDownload task = m_home.NewDownload(&m_progress);
    const auto events = Run(task, 1);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVT_TASK_CONTROL, events[0].type);
    EXPECT_EQ(unsigned(CONTROL_ABORT), events[0].code);
    EXPECT_EQ(EVT_TASK_ERROR, events[1].type);
    EXPECT_EQ(unsigned(ERROR_FILENOTFOUND), events[1].code);
    EXPECT_FALSE(Exists(Target("a.bin")));
}

// The table grows with the manifest: past the 2048 rows it once held.
TEST_F(DownloadTest, TheTableTakesEveryDownloadOfTheManifest)
{
    WriteFile(m_root / "x.bin", "x");
    std::ostringstream xml;
    xml << "<update-info><general><version>2.0</version></general><files>";
    const int files = 3, actionsPerFile = 700; // 2100 download actions
    for (int f = 0; f < files; ++f)
    {
        xml << "<file name=\"f" << f << "\" loaction=\"/opt/f\">";
        for (int a = 0; a < actionsPerFile; ++a)
            xml << "<action type=\"download\"><location>" << m_nginx.url("/x.bin")
                << "</location><destination>" << Target("x.bin") << "</destination></action>";
        xml << "</file>";
    }
    xml << "</files></update-info>";
    LoadManifest(xml.str());

    CDownload task = m_home.NewDownload(&m_progress);
    Run(task, 0);
    EXPECT_EQ(size_t(files * actionsPerFile), task.GetTable().size());
    EXPECT_EQ(files * actionsPerFile, task.GetTotalSize());
    EXPECT_EQ(std::string::npos, m_home.log().find("too many files"));
    EXPECT_EQ("x", ReadFile(Target("x.bin")));
}

TEST_F(DownloadTest, FilesOfSeveralGibibytesAreProbedAndReportedIn64Bits)
{
    Shell("truncate -s " + std::to_string(THREE_GIB) + " '" + (m_root / "huge.bin") + "'");
    // Slowed down so that the test stops it after a few megabytes.
    NginxServer slow({m_root.path(), "", "", "limit_rate 4m;"});
    ASSERT_TRUE(slow.ok()) << slow.errorLog();
    LoadManifest({{"huge.bin", {slow.url("/huge.bin")}, Target("huge.bin"), ""},
                  {"a.bin", {m_nginx.url("/huge.bin")}, Target("a.bin"), ""}});
    CDownload task = m_home.NewDownload(&m_progress);
    ASSERT_EQ(wxTHREAD_NO_ERROR, task.Run());
    const bool progressed = WaitForFirstText();
    task.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    ASSERT_TRUE(progressed) << "no progress text arrived";

    EXPECT_EQ(2 * THREE_GIB, task.GetTotalSize());
    const auto texts = Received();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(2 * THREE_GIB, texts.front().total);
    EXPECT_GT(texts.front().done, 0);
    EXPECT_LT(texts.front().done, THREE_GIB);
}
} // namespace

} // namespace tarnfold
