// The download's parallel transfers, sizes from the manifest, reuse of
// verified files and resume across runs, as a real task thread against nginx
// and the fault server (whose request log shows what the updater asked for).
#include "TransferFixtures.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Download.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Large enough to be kept and resumed (CFileFetch::RESUME_MIN_BYTES).
constexpr long long BIG = 3 * 1024 * 1024;
constexpr long long CUT = BIG / 2;

size_t CountRequests(const std::vector<std::string>& requests, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [&](const std::string& r)
                                             { return r.rfind(prefix, 0) == 0; }));
}

// Compares without printing megabytes when they differ.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, or other bytes";
}

class DownloadEngineTest : public LinkedTaskSuite
{
protected:
    void SetUp() override
    {
        LinkedTaskSuite::SetUp();
        NewRequests();
    }
    // A file of the fault server's /res/ family (see faultserver.py).
    ManifestFile Resumable(const std::string& mode, const std::string& name, long long cut,
                           long long size, int generation = 0)
    {
        const std::string path =
            "/res/" + mode + "/" + name + "/" + std::to_string(cut) + "/" + std::to_string(size);
        return {name,
                {m_faults.url(path)},
                Target(name),
                Md5OfBytes(PatternBytes(static_cast<size_t>(size), generation))};
    }
    std::string Draft(const std::string& name) const
    {
        return m_home.tempDir() + "." + name + ".tarnfold-draft";
    }
    std::string Record(const std::string& name) const
    {
        return m_home.tempDir() + "." + name + ".tarnfold-resume";
    }

    // Runs a download task to its end; its events.
    std::vector<RecordedEvent> RunDownload(long expectedExit)
    {
        m_recorder.Clear();
        CDownload task = m_home.NewDownload(&m_progress);
        task.GetEngine().SetIdleTimeout(std::chrono::seconds(10));
        EXPECT_EQ(expectedExit, RunToEnd(task)) << m_home.log();
        m_nPeakRunning = task.GetEngine().GetPeakRunning();
        m_nPeakJobs = task.GetPeakJobs();
        return m_recorder.Events();
    }
    // The requests the fault server saw since the last call.
    std::vector<std::string> NewRequests()
    {
        std::vector<std::string> all = m_faults.requests();
        std::vector<std::string> fresh(all.begin() + std::min(m_nSeenRequests, all.size()),
                                       all.end());
        m_nSeenRequests = all.size();
        return fresh;
    }
    std::vector<std::pair<long long, long long>> Received() { return ProgressAfterTheTask(); }

    int m_nPeakRunning = 0;
    size_t m_nPeakJobs = 0;
    size_t m_nSeenRequests = 0;
};

// Many files run at once; the progress texts keep their rules: one total,
// done never goes down, never past the total, and the last reads
// total-total.
TEST_F(DownloadEngineTest, ManyFilesRunAtOnceAndProgressKeepsItsRules)
{
    std::vector<ManifestFile> files;
    long long total = 0;
    for (int i = 0; i < 60; ++i)
    {
        const size_t size = 20000 + static_cast<size_t>(i) * 3000;
        files.push_back(Served("p" + std::to_string(i) + ".bin", size));
        total += static_cast<long long>(size);
    }
    LoadManifest(files);
    const auto events = RunDownload(0);
    EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    EXPECT_GT(m_nPeakRunning, 1);
    EXPECT_LE(m_nPeakRunning, CTransferEngine::CONNECTIONS_PER_HOST);
    for (const ManifestFile& f : files)
        EXPECT_TRUE(SameBytes(ReadFile(m_root / f.name), ReadFile(f.destination))) << f.name;

    const auto texts = Received();
    ASSERT_FALSE(texts.empty());
    long long previous = 0;
    for (const auto& [done, sentTotal] : texts)
    {
        EXPECT_EQ(total, sentTotal);
        EXPECT_GE(done, previous);
        EXPECT_LE(done, sentTotal);
        previous = done;
    }
    EXPECT_EQ(total, texts.back().first);
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(),
                               [&](const auto& t) { return t.first == total; }))
        << "the last text once";
}

// A release of many files holds a job (its draft, digests and texts) only
// for the files in flight, so the memory of the transfers does not grow
// with the number of files.
TEST_F(DownloadEngineTest, JobsAreHeldOnlyForTheFilesInFlight)
{
    std::vector<ManifestFile> files;
    for (int i = 0; i < 3 * CDownload::REQUEST_WINDOW; ++i)
        files.push_back(Served("m" + std::to_string(i) + ".bin", 512 + static_cast<size_t>(i)));
    LoadManifest(files);
    const auto events = RunDownload(0);
    EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    EXPECT_GE(m_nPeakJobs, 1u);
    EXPECT_LE(m_nPeakJobs, static_cast<size_t>(CDownload::REQUEST_WINDOW));
    for (const ManifestFile& f : files)
        EXPECT_TRUE(SameBytes(ReadFile(m_root / f.name), ReadFile(f.destination))) << f.name;
}

// With every size in the manifest no header request is sent; a file
// without one is probed, alone.
TEST_F(DownloadEngineTest, SizesFromTheManifestSendNoHeaderRequest)
{
    ManifestFile sized = Resumable("ranges", "sized", 0, 5000);
    sized.size = 5000;
    ManifestFile unsized = Resumable("ranges", "unsized", 0, 7000);

    LoadManifest({sized});
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    auto requests = NewRequests();
    EXPECT_EQ(0u, CountRequests(requests, "HEAD ")) << ::testing::PrintToString(requests);
    EXPECT_EQ(1u, CountRequests(requests, "GET /res/ranges/sized/"));

    Shell("rm -f '" + Target("sized") + "'");
    LoadManifest({sized, unsized});
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    requests = NewRequests();
    EXPECT_EQ(1u, CountRequests(requests, "HEAD ")) << ::testing::PrintToString(requests);
    EXPECT_EQ(1u, CountRequests(requests, "HEAD /res/ranges/unsized/"));
    EXPECT_TRUE(SameBytes(PatternBytes(7000), ReadFile(Target("unsized"))));
}

// The first file that fails for good stops new transfers and cancels the
// running ones (slow ones that would take 20 s): none of them takes its
// destination, no later file is asked for, and the failure is reported once.
TEST_F(DownloadEngineTest, TheFirstFailureCancelsTheRunningFilesAndStartsNoOther)
{
    std::vector<ManifestFile> files;
    auto slow = [&](int i)
    {
        ManifestFile f{"slow" + std::to_string(i),
                       {m_faults.url("/trickle/20/1000000?" + std::to_string(i))},
                       Target("slow" + std::to_string(i)),
                       ""};
        f.size = 1000000;
        return f;
    };
    files.push_back(slow(0));
    ManifestFile broken{"broken", {m_faults.url("/status/404")}, Target("broken"), ""};
    broken.size = 100;
    files.push_back(broken);
    for (int i = 1; i < 12; ++i)
        files.push_back(slow(i));
    LoadManifest(files);

    const auto events = RunDownload(1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
    for (const ManifestFile& f : files)
    {
        EXPECT_FALSE(Exists(f.destination)) << f.name;
        EXPECT_FALSE(Exists(Draft(f.name))) << f.name;
    }
    const auto requests = NewRequests();
    // At most the first window was asked for; the rest never.
    EXPECT_LE(CountRequests(requests, "GET /trickle/"),
              size_t(CTransferEngine::CONNECTIONS_PER_HOST))
        << ::testing::PrintToString(requests);
    EXPECT_EQ(0u, CountRequests(requests, "GET /trickle/20/1000000?11 "));
    EXPECT_NE(std::string::npos,
              m_home.log().find("request failed: " + m_faults.url("/status/404")));
}

// A transfer cut off mid-body keeps its draft and validator; the next run of
// the same version asks only for the rest ("Range" guarded by "If-Range").
// A server that ignores the range, or whose file changed (its validator no
// longer matches), sends the whole file, which replaces the kept bytes.
// Either way the file is checked whole.
TEST_F(DownloadEngineTest, ACutOffFileIsResumedOrFetchedWholeAsTheServerAnswers)
{
    struct Case
    {
        const char* mode;
        bool changeFile;
    } cases[] = {
        {"ranges", false},
        {"noranges", false},
        {"ranges", true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string name = "cut" + std::to_string(n++);
        SCOPED_TRACE(name + " " + c.mode + (c.changeFile ? " changed" : ""));
        ManifestFile file = Resumable(c.mode, name, CUT, BIG);
        file.size = BIG;
        LoadManifest({file});
        const auto first = RunDownload(1);
        EXPECT_EQ(1u, Count(first, EVT_TASK_ERROR, ERROR_FILENOTFOUND));
        EXPECT_FALSE(Exists(file.destination));
        ASSERT_TRUE(Exists(Draft(name))) << "the bytes so far are kept";
        ASSERT_TRUE(Exists(Record(name)));
        NewRequests();

        if (c.changeFile)
        {
            ASSERT_TRUE(m_faults.setGeneration(name, 1));
            file = Resumable(c.mode, name, CUT, BIG, 1);
            file.size = BIG;
        }
        LoadManifest({file});
        const auto second = RunDownload(0);
        EXPECT_EQ(1u, Count(second, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
        EXPECT_TRUE(SameBytes(PatternBytes(BIG, c.changeFile ? 1 : 0), ReadFile(file.destination)));
        EXPECT_FALSE(Exists(Draft(name)));
        EXPECT_FALSE(Exists(Record(name)));

        const auto requests = NewRequests();
        ASSERT_EQ(1u, requests.size()) << ::testing::PrintToString(requests);
        EXPECT_NE(std::string::npos, requests[0].find(" bytes=" + std::to_string(CUT) + "-"))
            << requests[0];
        EXPECT_NE(std::string::npos, m_home.log().find("resuming " + file.locations[0]));
        const auto texts = Received();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(BIG, texts.back().first);
    }
}

// Kept bytes that do not make up the file (spoilt between the runs) are
// noticed when the resumed file is checked whole: the file is fetched once
// more from zero, not installed wrong.
TEST_F(DownloadEngineTest, SpoiltKeptBytesAreFetchedAgainWhole)
{
    ManifestFile file = Resumable("ranges", "spoilt", CUT, BIG);
    file.size = BIG;
    LoadManifest({file});
    RunDownload(1);
    ASSERT_TRUE(Exists(Draft("spoilt")));
    Shell("printf 'XXXX' | dd of='" + Draft("spoilt") +
          "' bs=1 seek=1000 conv=notrunc 2>/dev/null");
    NewRequests();

    const auto events = RunDownload(0);
    EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    EXPECT_TRUE(SameBytes(PatternBytes(BIG), ReadFile(file.destination)));
    const auto requests = NewRequests();
    ASSERT_EQ(2u, requests.size()) << ::testing::PrintToString(requests);
    EXPECT_NE(std::string::npos, requests[0].find(" bytes=")) << requests[0];
    EXPECT_NE(std::string::npos, requests[1].find(" -")) << requests[1];
}

// Files a run already downloaded and verified are not asked for again (no
// HEAD, no GET) and count as done from the first text; a destination that
// holds something else is fetched.
TEST_F(DownloadEngineTest, VerifiedFilesAreReusedWithoutAnyRequest)
{
    ManifestFile a = Resumable("ranges", "reuse-a", 0, 40000);
    ManifestFile b = Resumable("ranges", "reuse-b", 0, 50000);
    ManifestFile c = Resumable("ranges", "reuse-c", 0, 60000);
    b.size = 50000;
    LoadManifest({a, b, c});
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    NewRequests();
    const size_t textsBefore = Received().size();

    WriteFile(c.destination, PatternBytes(60000, 7)); // the right size, other bytes
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    const auto requests = NewRequests();
    EXPECT_EQ(0u, CountRequests(requests, "HEAD /res/ranges/reuse-a/"));
    EXPECT_EQ(0u, CountRequests(requests, "GET /res/ranges/reuse-a/"));
    EXPECT_EQ(0u, CountRequests(requests, "GET /res/ranges/reuse-b/"));
    EXPECT_EQ(1u, CountRequests(requests, "GET /res/ranges/reuse-c/"))
        << ::testing::PrintToString(requests);
    EXPECT_TRUE(SameBytes(PatternBytes(60000), ReadFile(c.destination)));

    const auto texts = Received();
    ASSERT_GT(texts.size(), textsBefore);
    EXPECT_EQ(150000, texts[textsBefore].second);
    EXPECT_GE(texts[textsBefore].first, 90000) << "the reused files count from the start";
    EXPECT_EQ(150000, texts.back().first);
}

// Drafts kept for another manifest version (or another file) are removed
// when the transfers start; a draft of this version is continued.
TEST_F(DownloadEngineTest, DraftsOfAnotherVersionAreRemoved)
{
    ManifestFile old = Resumable("ranges", "old", CUT, BIG);
    old.size = BIG;
    LoadManifest({old}, "1.5");
    RunDownload(1);
    ASSERT_TRUE(Exists(Draft("old")));
    ASSERT_TRUE(Exists(Record("old")));
    // A stray draft without a record, deeper down.
    Shell("mkdir -p '" + m_home.tempDir() + "sub' && echo x > '" + m_home.tempDir() +
          "sub/.x.tarnfold-draft'");
    NewRequests();

    // Same file, another version: fetched from zero.
    LoadManifest({old}, "2.0");
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    const auto requests = NewRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find(" -")) << requests[0];
    EXPECT_TRUE(SameBytes(PatternBytes(BIG), ReadFile(old.destination)));
    EXPECT_FALSE(Exists(Record("old")));
    EXPECT_FALSE(Exists(m_home.tempDir() + "sub/.x.tarnfold-draft"));

    // Another file of another version: its draft goes too.
    ManifestFile gone = Resumable("ranges", "gone", CUT, BIG);
    gone.size = BIG;
    LoadManifest({gone}, "2.0");
    RunDownload(1);
    ASSERT_TRUE(Exists(Draft("gone")));
    LoadManifest({Served("other.bin", 1000)}, "3.0");
    EXPECT_EQ(1u, Count(RunDownload(0), EVT_TASK_COMPLETE, TASK_DOWNLOAD));
    EXPECT_FALSE(Exists(Draft("gone")));
    EXPECT_FALSE(Exists(Record("gone")));
}
} // namespace

namespace
{
// A file whose server holds it half sent must not hold back the other
// files of that server: they come over connections of their own and are
// complete (checked, renamed) by the time the held one stalls and fails
// the run.
TEST_F(DownloadEngineTest, AHeldFileDoesNotHoldBackTheOthersOfItsServer)
{
    ManifestFile held = Resumable("ranges-hold", "held", CUT, BIG);
    held.size = BIG;
    std::vector<ManifestFile> files = {held};
    for (int i = 0; i < 5; ++i)
    {
        files.push_back(Resumable("ranges", "other" + std::to_string(i), 0, 30000 + i));
        files.back().size = 30000 + i;
    }
    LoadManifest(files);
    const auto events = RunDownload(1);
    EXPECT_EQ(2u, Count(events, EVT_TASK_ERROR, ERROR_FILENOTFOUND)) << "a stall, reported twice";
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_TRUE(SameBytes(PatternBytes(30000 + i - 1), ReadFile(files[i].destination)))
            << files[i].name;
    EXPECT_TRUE(Exists(Draft("held"))) << "kept for the next run";
}
} // namespace

} // namespace tarnfold
