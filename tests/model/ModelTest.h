// Fixture of the model tests: a private home folder with a run context of
// the test's own (the update directory laid out as at start-up, empty
// manifest events, a manifest model bound to both) and a fresh log.
#pragma once

#include "TestContext.h"
#include "TestSupport.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/EventInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnfold
{

class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_home / "Library/Application Support/Tarnfold2");
        ASSERT_TRUE(m_context.LayOut(m_home.path(), m_home.path(), true));
        CLog::Get()->CreateLog(m_context.m_directory.GetUpdaterTempDirectory() + "update.txt");
    }
    void TearDown() override { CLog::Get()->CloseLog(); }

    // Writes content to a file in the home folder; its path.
    std::string Write(const std::string& name, const std::string& content)
    {
        tarnfold_test::WriteFile(m_home / name, content);
        return m_home / name;
    }
    static std::string Fixture(const std::string& name)
    {
        return tarnfold_test::SourceDir() + "/tests/model/fixtures/" + name;
    }
    std::string UpdateDir() const
    {
        return m_context.m_directory.GetUpdateDirectory().ToStdString();
    }
    std::string TempFolder() const
    {
        return m_context.m_directory.GetUpdaterTempDirectory().ToStdString();
    }
    // The events of the context's manifest (event 0).
    CEventData* Events() { return m_context.m_events.GetEventData(0); }
    // A manifest reader of its own, bound to the context's layout and events.
    CUpdateInfo NewReader()
    {
        return CUpdateInfo(m_context.m_directory, *CLog::Get(), m_context.m_events);
    }

    // The entries logged so far (each entry is CR LF + text).
    std::vector<std::string> LogLines() const
    {
        const std::string text = tarnfold_test::ReadFile(TempFolder() + "update.txt");
        std::vector<std::string> lines;
        size_t at = text.find("\r\n");
        while (at != std::string::npos)
        {
            const size_t next = text.find("\r\n", at + 2);
            lines.push_back(text.substr(at + 2, next == std::string::npos ? next : next - at - 2));
            at = next;
        }
        return lines;
    }

    tarnfold_test::TempDir m_home;
    CTestContext m_context;
};

} // namespace tarnfold
