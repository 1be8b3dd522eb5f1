// What a faulty or hostile server cannot do to CTransfer: keep a request
// waiting for ever (silence ends it as a broken connection), fill the disk
// (a body is capped), or leave unfinished bytes under the destination's
// name (bodies go to a draft). A full disk is told apart from other failures.
#include "TransferFixtures.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/transfer/Transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace tarnfold
{

using namespace tarnfold_test;
using namespace std::chrono_literals;

namespace
{
constexpr long CONNECT_TIMEOUT = 2;
// Short for the tests; what is checked is that silence ends a request at
// all, and that a slow but living transfer is not taken for silence.
constexpr auto IDLE = 1500ms;

long long FileSize(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

class TransferLimitsTest : public ServerSuite
{
protected:
    TempDir m_out;
};

TEST_F(TransferLimitsTest, TheBoundIsThirtySecondsWithoutAByte)
{
    if (std::getenv("TARNFOLD_TEST_IDLE_TIMEOUT_MS") != nullptr)
        GTEST_SKIP() << "the environment shortens the bound";
    EXPECT_EQ(CTransfer::IDLE_TIMEOUT_SECONDS, 30);
    EXPECT_EQ(CTransfer().GetIdleTimeout(), std::chrono::seconds(30));
}

// A server that accepts and says nothing, or stops in the middle: the
// request fails as a broken connection does, once nothing has come for the
// bound. A slow server that keeps sending is not silent.
TEST_F(TransferLimitsTest, SilenceEndsARequestAsABrokenConnection)
{
    struct Case
    {
        const char* name;
        std::string url;
        bool probe; // a header request, else a GET
        bool ok;
    } cases[] = {
        {"HEAD never answered", m_faults.url("/silent"), true, false},
        {"answer later than the bound", m_faults.url("/slow/4000/77"), true, false},
        {"GET never answered", m_faults.url("/silentget/1000"), false, false},
        {"headers, then nothing", m_faults.url("/stall/0/1000"), false, false},
        {"part of the body, then nothing", m_faults.url("/stall/1000/100000"), false, false},
        // 1 KiB every 300 ms: 3 s in all, twice the bound, but never silent for long.
        {"slow but steady", m_faults.url("/trickle/300/10240"), false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransfer transfer;
        transfer.SetIdleTimeout(IDLE);
        const auto start = std::chrono::steady_clock::now();
        if (c.probe)
        {
            EXPECT_EQ(CTransfer::NO_SIZE, transfer.Probe(c.url, CONNECT_TIMEOUT));
        }
        else
        {
            const std::string target = m_out / "target";
            EXPECT_EQ(c.ok, transfer.Fetch(c.url, target, CONNECT_TIMEOUT));
            EXPECT_EQ(c.ok, Exists(target));
            EXPECT_FALSE(Exists(m_out / ".target.tarnfold-draft"));
            ::unlink(target.c_str());
        }
        EXPECT_EQ(c.ok ? CTransfer::FAILURE_NONE : CTransfer::FAILURE_TRANSFER,
                  transfer.GetFailure());
        if (!c.ok)
        {
            EXPECT_GE(std::chrono::steady_clock::now() - start, IDLE) << "it did wait";
        }
    }
}

// A body larger than its cap is stopped there and fails: the draft never
// holds more than the cap, and the destination is never written.
TEST_F(TransferLimitsTest, ABodyPastItsCapIsStoppedAndFails)
{
    struct Case
    {
        const char* name;
        std::string url;
        long long cap;
        bool ok;
    } cases[] = {
        // Announced at 150 000 by its probe, then sent without a length for ever.
        {"endless body", m_faults.url("/endless/150000"), 150000, false},
        // The GET announces more than the probe did.
        {"longer than probed", m_faults.url("/grow/1000/300000"), 1000, false},
        {"exactly the cap", m_faults.url("/file/300000"), 300000, true},
        {"no cap", m_faults.url("/file/300000"), CTransfer::NO_LIMIT, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransfer transfer;
        const std::string target = m_out / "target";
        {
            CFileReplacement draft(target);
            long long largest = 0;
            const bool fetched = transfer.Fetch(
                c.url, draft, CONNECT_TIMEOUT,
                [&](long long, long long)
                {
                    largest = std::max(largest, FileSize(draft.GetDraft().ToStdString()));
                    return 0;
                },
                c.cap);
            EXPECT_EQ(c.ok, fetched);
            if (c.cap != CTransfer::NO_LIMIT)
            {
                EXPECT_LE(largest, c.cap);
                EXPECT_LE(FileSize(draft.GetDraft().ToStdString()), c.cap);
            }
            EXPECT_EQ(c.ok ? CTransfer::FAILURE_NONE : CTransfer::FAILURE_TOO_LARGE,
                      transfer.GetFailure());
            if (fetched)
            {
                EXPECT_TRUE(draft.Commit());
            }
        }
        EXPECT_EQ(c.ok, Exists(target));
        EXPECT_FALSE(Exists(m_out / ".target.tarnfold-draft"));
        if (c.ok)
        {
            EXPECT_EQ(PatternBytes(300000), ReadFile(target));
        }
        ::unlink(target.c_str());
    }
}

TEST_F(TransferLimitsTest, AFullDiskIsToldApart)
{
    TempDir mountPoint;
    SmallDisk disk(mountPoint.path(), 256 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    CTransfer transfer;
    const std::string target = mountPoint / "big.bin";
    EXPECT_FALSE(transfer.Fetch(m_faults.url("/file/1000000"), target, CONNECT_TIMEOUT));
    EXPECT_EQ(CTransfer::FAILURE_DISK_FULL, transfer.GetFailure());
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(mountPoint / ".big.bin.tarnfold-draft")) << "the space is given back";
    // A file that fits still comes in.
    EXPECT_TRUE(transfer.Fetch(m_faults.url("/file/100000"), target, CONNECT_TIMEOUT));
    EXPECT_EQ(PatternBytes(100000), ReadFile(target));
}
} // namespace

} // namespace tarnfold
