// What an install may copy and touch: copy sources against their file
// entries' digests before the first action (a reinstall needs a digest for
// every copy), the copied bytes again before they replace a target, and the
// paths of every action against the folders an update may touch, at the
// moment the action runs.
#include "InstallFixture.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/install/SourceCheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnfold
{

using install_test::ChmodAction;
using install_test::CopyAction;
using install_test::DeleteAction;
using install_test::Escape;
using install_test::InstallTest;
using install_test::Mode;
using tarnfold_test::EventRecorder;
using tarnfold_test::Exists;
using tarnfold_test::ReadFile;
using tarnfold_test::WriteFile;

namespace
{
std::string Md5(const std::string& path)
{
    return CMd5::OfFile(wxString::FromUTF8(path)).ToStdString();
}

// A file entry that names its digest (empty: none).
std::string Entry(const std::string& name, const std::string& hash,
                  const std::vector<std::string>& actions)
{
    std::string xml =
        "<file name=\"" + Escape(name) + "\" loaction=\"/nowhere\" hash=\"" + hash + "\">";
    for (const std::string& action : actions)
        xml += action;
    return xml + "</file>";
}

class InstallGuard : public InstallTest
{
protected:
    // Reads files as the stored manifest of a reinstall (or a normal one).
    ::testing::AssertionResult LoadAs(bool reinstall, const std::vector<std::string>& files)
    {
        WriteFile(Path("manifest.xml"), install_test::Manifest(files));
        m_context.m_info.Clear();
        if (!m_context.m_info.ReadFile(wxString::FromUTF8(Path("manifest.xml")), reinstall))
            return ::testing::AssertionFailure() << "manifest not read";
        return ::testing::AssertionSuccess();
    }
    std::string LogText() const { return ReadFile(LogPath()); }
};

struct SourceCase
{
    const char* name;
    bool reinstall;
    bool withDigest;
    const char* source; // "good", "changed", "missing"
    bool allowed;
    const char* why; // the reason's tail
};

const SourceCase SOURCE_CASES[] = {
    {"GoodSource", false, true, "good", true, ""},
    {"ChangedSource", false, true, "changed", false, "does not match the MD5 digest of b.bin"},
    {"MissingSource", false, true, "missing", false, "is missing"},
    {"NoDigestIsCopiedAsAsked", false, false, "changed", true, ""},
    {"ReinstallGoodSource", true, true, "good", true, ""},
    {"ReinstallChangedSource", true, true, "changed", false,
     "does not match the MD5 digest of b.bin"},
    {"ReinstallWithoutDigest", true, false, "good", false, "against"},
};

void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SourceCheckCases : public InstallGuard, public ::testing::WithParamInterface<SourceCase>
{
};

// Two files; the second one's source is the one under test. A refused
// install changes nothing at all, the first file included.
TEST_P(SourceCheckCases, EveryCopySourceBeforeTheFirstAction)
{
    const SourceCase& c = GetParam();
    WriteFile(Path("a.bin"), "new a");
    WriteFile(Path("b.bin"), "new b");
    const std::string hashA = Md5(Path("a.bin")), hashB = Md5(Path("b.bin"));
    WriteFile(Path("old.dat"), "old");
    if (std::string(c.source) == "changed")
        WriteFile(Path("b.bin"), "tampered");
    else if (std::string(c.source) == "missing")
        ::unlink(Path("b.bin").c_str());
    ASSERT_TRUE(LoadAs(c.reinstall, {Entry("a.bin", hashA,
                                           {CopyAction(Path("a.bin"), Path("app/a.bin"), true),
                                            DeleteAction(Path("old.dat"))}),
                                     Entry("b.bin", c.withDigest ? hashB : "",
                                           {CopyAction(Path("b.bin"), Path("app/b.bin"), true)})}));

    wxString why;
    const CSourceCheck::EDigestRule rule =
        c.reinstall ? CSourceCheck::DIGEST_REQUIRED : CSourceCheck::DIGEST_IF_GIVEN;
    EXPECT_EQ(CSourceCheck::CheckSources(m_context.m_info, rule, why), c.allowed);
    EXPECT_TRUE(why.EndsWith(c.why)) << why;

    EventRecorder recorder;
    CInstall task = NewInstall();
    ASSERT_EQ(task.Run(), wxTHREAD_NO_ERROR);
    task.Wait();
    const auto events = recorder.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, EVT_TASK_COMPLETE);
    EXPECT_EQ(events.back().value, c.allowed ? 0u : 1u);
    if (c.allowed)
    {
        EXPECT_EQ(ReadFile(Path("app/a.bin")), "new a");
        EXPECT_FALSE(Exists(Path("old.dat")));
    }
    else
    {
        EXPECT_FALSE(Exists(Path("app"))) << "nothing copied, no folder made";
        EXPECT_TRUE(Exists(Path("old.dat"))) << "nothing deleted";
        EXPECT_NE(LogText().find("install refused, nothing changed: " + why.ToStdString()),
                  std::string::npos)
            << LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SourceCheckCases, ::testing::ValuesIn(SOURCE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A source changed after the check before the first action: the copied
// bytes are checked again and never replace the target.
TEST_F(InstallGuard, BytesChangedAfterTheFirstCheckNeverReplaceTheTarget)
{
    WriteFile(Path("new.bin"), "new");
    WriteFile(Path("target.bin"), "old");
    ASSERT_TRUE(LoadAs(false, {Entry("target.bin", Md5(Path("new.bin")),
                                     {CopyAction(Path("new.bin"), Path("target.bin"), true)})}));
    CInstall task = NewInstall();
    ASSERT_TRUE(task.CheckBeforeFirstAction());
    WriteFile(Path("new.bin"), "changed in between");
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(ReadFile(Path("target.bin")), "old");
    EXPECT_FALSE(
        Exists(CInstall::GetDraftPath(wxString::FromUTF8(Path("target.bin"))).ToStdString()));
    EXPECT_NE(LogText().find("not installed, changed since it was checked: " + Path("new.bin")),
              std::string::npos);
}

// A link planted between reading the manifest and the install must not lead
// a copy, delete or chmod outside: the action fails and touches nothing.
TEST_F(InstallGuard, ALinkPlantedAfterReadingLeadsNowhere)
{
    tarnfold_test::TempDir outside;
    WriteFile(outside / "private.txt", "secret");
    ::chmod((outside / "private.txt").c_str(), 0600);
    WriteFile(Path("new.bin"), "new");
    ASSERT_EQ(::mkdir(Path("plugins").c_str(), 0755), 0);
    ASSERT_TRUE(LoadAs(
        false,
        {Entry("p", "",
               {CopyAction(Path("new.bin"), Path("plugins/private.txt"), true),
                DeleteAction(Path("plugins/private.txt")), ChmodAction(Path("plugins/private.txt")),
                CopyAction(Path("plugins/private.txt"), Path("stolen"), true)})}));
    ASSERT_EQ(::rmdir(Path("plugins").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), Path("plugins").c_str()), 0);

    CInstall task = NewInstall();
    EXPECT_TRUE(task.CheckBeforeFirstAction());
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(ReadFile(outside / "private.txt"), "secret");
    EXPECT_EQ(Mode(outside / "private.txt"), 0600);
    EXPECT_FALSE(Exists(Path("stolen")));
    EXPECT_NE(LogText().find("not touched, outside the application and update folders: " +
                             Path("plugins/private.txt")),
              std::string::npos)
        << LogText();
}

// Folders a copy creates in the bundle get 0755 whatever the umask.
TEST_F(InstallGuard, CreatedFoldersGet0755WhateverTheUmask)
{
    WriteFile(Path("new.bin"), "new");
    for (mode_t mask : {000, 077})
    {
        SCOPED_TRACE(mask);
        const std::string folder = Path("made" + std::to_string(mask));
        ASSERT_TRUE(LoadAs(
            false, {Entry("f", "", {CopyAction(Path("new.bin"), folder + "/a/b.bin", true)})}));
        CInstall task = NewInstall();
        const mode_t previous = ::umask(mask);
        task.InstallFile(0);
        ::umask(previous);
        EXPECT_EQ(task.GetError(), 0);
        EXPECT_EQ(Mode(folder), 0755);
        EXPECT_EQ(Mode(folder + "/a"), 0755);
    }
}
} // namespace

} // namespace tarnfold
