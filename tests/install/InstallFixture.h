// Helpers of the install tests: manifests written as XML and read into a
// test's own run context, a fresh update log per test, and file checks.
#pragma once

#include "TestContext.h"
#include "TestSupport.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/model/UpdateInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnfold
{

namespace install_test
{
inline std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    return out;
}

inline std::string CopyAction(const std::string& source, const std::string& target, bool overwrite)
{
    return "<action type=\"copy\"><oldlocation>" + Escape(source) + "</oldlocation><newlocation>" +
           Escape(target) + "</newlocation><overwrite>" + (overwrite ? "true" : "false") +
           "</overwrite></action>";
}
inline std::string DeleteAction(const std::string& location)
{
    return "<action type=\"delete\"><location>" + Escape(location) + "</location></action>";
}
inline std::string ChmodAction(const std::string& location)
{
    return "<action type=\"chmod\"><location>" + Escape(location) + "</location></action>";
}
inline std::string DownloadAction()
{
    return "<action type=\"download\"><location>http://127.0.0.1:1/x.bin</location></action>";
}
inline std::string FileEntry(const std::string& name, const std::vector<std::string>& actions)
{
    std::string xml = "<file name=\"" + Escape(name) + "\" loaction=\"/nowhere\">";
    for (const auto& action : actions)
        xml += action;
    return xml + "</file>";
}
inline std::string Manifest(const std::vector<std::string>& files)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general>"
                      "<version>2.0</version></general><files>";
    for (const auto& file : files)
        xml += file;
    return xml + "</files></update-info>";
}

// Replaces the manifest in info with the given XML.
inline ::testing::AssertionResult LoadManifest(CUpdateInfo& info, const std::string& path,
                                               const std::string& xml, bool clear = true)
{
    tarnfold_test::WriteFile(path, xml);
    if (clear)
        info.Clear();
    if (!info.ReadFile(wxString::FromUTF8(path), false))
        return ::testing::AssertionFailure() << "manifest not read: " << path;
    return ::testing::AssertionSuccess();
}

inline int Mode(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

inline long long Size(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

inline bool SameContent(const std::string& a, const std::string& b)
{
    return tarnfold_test::Shell("cmp -s '" + a + "' '" + b + "'") == 0;
}

// A file of size bytes whose content depends on seed (written, not sparse).
inline void WritePattern(const std::string& path, long long size, char seed)
{
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(seed + i * 7 + i / 4093);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (long long left = size; left > 0; left -= static_cast<long long>(block.size()))
        std::fwrite(block.data(), 1,
                    left < static_cast<long long>(block.size()) ? left : block.size(), out);
    std::fclose(out);
}

// Lays out context with folder as the bundle's parent folder (and
// folder/home as the home folder), so that an update may touch what lies
// in folder.
inline void LayOutBundleIn(CTestContext& context, const std::string& folder)
{
    context.LayOut(folder, folder + "/home", false);
}

// Every test gets its own folder (the bundle's parent folder of the
// layout), a run context of its own with an empty manifest, and a fresh
// update log.
class InstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LayOutBundleIn(m_context, m_dir.path());
        CLog::Get()->CreateLog(wxString::FromUTF8(LogPath()));
    }
    void TearDown() override { CLog::Get()->CloseLog(); }
    // The install task of the context's manifest.
    CInstall NewInstall()
    {
        return CInstall(m_context.m_info, m_context.m_directory, m_context.m_settings);
    }
    ::testing::AssertionResult LoadManifest(const std::string& path, const std::string& xml,
                                            bool clear = true)
    {
        return install_test::LoadManifest(m_context.m_info, path, xml, clear);
    }
    std::string LogPath() const { return m_dir / "update.txt"; }
    std::string Path(const std::string& name) const { return m_dir / name; }
    ::testing::AssertionResult Load(const std::vector<std::string>& files)
    {
        return LoadManifest(Path("manifest.xml"), Manifest(files));
    }
    // A 1 MiB tmpfs mounted on folder (made here) while the disk lives: a
    // disk that fills up. Its ok() is false where mounting is not allowed.
    static std::unique_ptr<tarnfold_test::SmallDisk> MountSmallDisk(const std::string& folder)
    {
        ::mkdir(folder.c_str(), 0755);
        return std::make_unique<tarnfold_test::SmallDisk>(folder, 1024 * 1024, 01777);
    }
    // The "err:" entries of the log so far.
    std::vector<std::string> ErrorLines() const
    {
        const std::string log = tarnfold_test::ReadFile(LogPath());
        std::vector<std::string> lines;
        for (size_t at = log.find("\r\nerr:"); at != std::string::npos;
             at = log.find("\r\nerr:", at + 2))
        {
            const size_t end = log.find("\r\n", at + 2);
            lines.push_back(log.substr(at + 2, end == std::string::npos ? end : end - at - 2));
        }
        return lines;
    }

    tarnfold_test::TempDir m_dir;
    CTestContext m_context;
};
} // namespace install_test

} // namespace tarnfold
