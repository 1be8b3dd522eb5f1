/*
 * Exercises the log reached through CLog::Get(). Entries reach the file only between CreateLog and
 * CloseLog, and each is written as CR LF followed by its UTF-8 text. A new CreateLog empties the
 * old file, a path inside a missing folder is skipped without creating it, and entries logged from
 * several threads at once never interleave.
 */
#include "TestSupport.h"

#include "tarnfold/core/Log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnfold
{

using namespace tarnfold_test;

class LogTest : public ::testing::Test
{
protected:
    // Closing after each test, pass or fail, keeps a log left open by one test from receiving the
    // next test's entries.
    void TearDown() override { CLog::Get()->CloseLog(); }
    TempDir m_dir;
    std::string m_path = m_dir / "update.txt";
};

TEST_F(LogTest, EntriesArePrecededByCrLfInUtf8)
{
    CLog* log = CLog::Get();
    // This entry, and the one logged after CloseLog, must not reach the file.
    log->Log("before the file is open");
    log->CreateLog(m_path);
    log->Log("UPDATER LOG FILE");
    log->Log("================");
    log->Log("");
    log->Log("*****************************************************");
    log->Log(wxString::FromUTF8("Gr\xC3\xBC\xC3\x9F"
                                "e \xE2\x82\xAC"));
    log->CloseLog();
    log->Log("after close");
    // The file starts with CR LF and ends without one, the empty entry yields two CR LFs in a row,
    // and the multibyte UTF-8 bytes pass through unchanged.
    EXPECT_EQ(ReadFile(m_path), "\r\nUPDATER LOG FILE\r\n================\r\n\r\n"
                                "*****************************************************"
                                "\r\nGr\xC3\xBC\xC3\x9F"
                                "e \xE2\x82\xAC");
}

TEST_F(LogTest, EachRunReplacesThePreviousLog)
{
    CLog::Get()->CreateLog(m_path);
    CLog::Get()->Log("first run");
    CLog::Get()->CloseLog();
    CLog::Get()->CreateLog(m_path);
    CLog::Get()->Log("second");
    CLog::Get()->CloseLog();
    EXPECT_EQ(ReadFile(m_path), "\r\nsecond");
}

TEST_F(LogTest, UnopenableFileIsIgnored)
{
    CLog::Get()->CreateLog(m_dir / "missing/update.txt");
    CLog::Get()->Log("nowhere");
    CLog::Get()->CloseLog();
    // CreateLog must not create the missing folder.
    EXPECT_FALSE(Exists(m_dir / "missing"));
}

TEST_F(LogTest, ConcurrentEntriesStayWhole)
{
    CLog::Get()->CreateLog(m_path);
    constexpr int THREADS = 4, LINES = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < LINES; ++i)
                    CLog::Get()->Log(wxString::Format("thread %d line %d", t, i));
            });
    for (auto& t : threads)
        t.join();
    CLog::Get()->CloseLog();

    const std::string content = ReadFile(m_path);
    ASSERT_EQ(content.substr(0, 2), "\r\n");
    std::set<std::string> seen;
    size_t pos = 2;
    while (pos <= content.size())
    {
        size_t next = content.find("\r\n", pos);
        std::string entry =
            content.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        int t, i;
        char tail;
        // A return of 2 means nothing follows the line number; a third conversion into tail would
        // expose two entries run together without their CR LF.
        ASSERT_EQ(std::sscanf(entry.c_str(), "thread %d line %d%c", &t, &i, &tail), 2) << entry;
        seen.insert(entry);
        if (next == std::string::npos)
            break;
        pos = next + 2;
    }
    // Every entry text is distinct, so 4 × 500 = 2000 set members means no entry was lost or torn.
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
}

} // namespace tarnfold
