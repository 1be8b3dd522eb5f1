// Fixture of the model tests: a private home folder with the update
// directory laid out as at start-up, a fresh log, and empty manifest events.
#pragma once

#include "TestSupport.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/EventInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_home / "Library/Application Support/Tarnfold2");
        CUpdateDirectory::Get()->Init(
            wxString::FromUTF8(m_home / "Client.app/Contents/MacOS/updater"),
            wxString::FromUTF8(m_home.path()));
        ASSERT_TRUE(CUpdateDirectory::Get()->CreateUpdateDirectory());
        CLog::Get()->CreateLog(CUpdateDirectory::Get()->GetUpdaterTempDirectory() + "update.txt");
        CEventInfo::Get()->GetEventData(0)->Clear();
    }
    void TearDown() override
    {
        CLog::Get()->CloseLog();
        CEventInfo::Get()->GetEventData(0)->Clear();
    }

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
    static std::string UpdateDir()
    {
        return CUpdateDirectory::Get()->GetUpdateDirectory().ToStdString();
    }
    static std::string TempFolder()
    {
        return CUpdateDirectory::Get()->GetUpdaterTempDirectory().ToStdString();
    }

    // The entries logged so far (each entry is CR LF + text).
    static std::vector<std::string> LogLines()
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
};
