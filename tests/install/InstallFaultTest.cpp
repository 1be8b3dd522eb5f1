// The install under faults: whatever happens, the target is either the old
// file or the new one, never a mix, and no draft or open file is left.
#include "InstallFixture.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/install/Install.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace tarnfold
{

using install_test::CopyAction;
using install_test::FileEntry;
using install_test::InstallTest;
using install_test::Mode;
using install_test::SameContent;
using install_test::Size;

namespace
{
constexpr long long MIB = 1048576;

std::set<std::string> Listing(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

size_t OpenFileCount()
{
    return Listing("/proc/self/fd").size();
}

std::string Draft(const std::string& target)
{
    return CInstall::GetDraftPath(wxString::FromUTF8(target)).ToStdString();
}

class InstallFaults : public InstallTest
{
protected:
    // One copy of source to target with overwrite allowed, run in this process.
    int InstallOne(const std::string& source, const std::string& target, bool overwrite = true)
    {
        EXPECT_TRUE(Load({FileEntry("app.bin", {CopyAction(source, target, overwrite)})}));
        CInstall task = NewInstall();
        task.InstallFile(0);
        return task.GetError();
    }
    std::vector<std::string> HelperArgs(const std::string& manifest, bool asNobody)
    {
        std::vector<std::string> args{INSTALL_COPY_HELPER};
        if (asNobody)
            args.push_back("--as-nobody");
        args.push_back(manifest);
        return args;
    }
};

TEST_F(InstallFaults, TargetFolderNotWritable)
{
    const std::string folder = Path("app"), target = folder + "/app.bin";
    tarnfold_test::WriteFile(Path("new.bin"), "new");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    tarnfold_test::WriteFile(target, "old");
    ::chmod(target.c_str(), 0666); // only the folder is in the way
    ::chmod(folder.c_str(), 0555);

    if (::geteuid() == 0)
    {
        // Root writes anywhere: run the install as an ordinary user.
        ::chmod(m_dir.path().c_str(), 0755);
        tarnfold_test::WriteFile(Path("manifest.xml"),
                                 install_test::Manifest({FileEntry(
                                     "app.bin", {CopyAction(Path("new.bin"), target, true)})}));
        tarnfold_test::ChildProcess helper(HelperArgs(Path("manifest.xml"), true));
        EXPECT_EQ(helper.Wait(std::chrono::seconds(30)), 1);
    }
    else
    {
        const size_t files = OpenFileCount();
        EXPECT_EQ(InstallOne(Path("new.bin"), target), 1);
        EXPECT_EQ(OpenFileCount(), files);
    }
    EXPECT_EQ(tarnfold_test::ReadFile(target), "old");
    EXPECT_EQ(Listing(folder), std::set<std::string>{"app.bin"});
}

// The source is counted when the task is built and gone when its copy runs.
TEST_F(InstallFaults, SourceVanishes)
{
    const std::string target = Path("app.bin");
    tarnfold_test::WriteFile(Path("new.bin"), "new");
    tarnfold_test::WriteFile(target, "old");
    ASSERT_TRUE(Load({FileEntry("app.bin", {CopyAction(Path("new.bin"), target, true)})}));
    tarnfold_test::EventRecorder recorder;
    const size_t files = OpenFileCount();
    CInstall task = NewInstall();
    EXPECT_EQ(task.GetTotalPoints(), 10);
    ::unlink(Path("new.bin").c_str());
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(OpenFileCount(), files);
    EXPECT_EQ(tarnfold_test::ReadFile(target), "old");
    EXPECT_FALSE(tarnfold_test::Exists(Draft(target)));
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy app.bin"});
}

struct ModeCase
{
    int targetMode; // -1: no target yet
    int expected;
};

// A replaced file keeps its own mode (an executable stays one, a private
// file stays private); a new one gets 0666 less the umask. The source's
// mode plays no part.
TEST_F(InstallFaults, ReplacedTargetKeepsItsMode)
{
    const mode_t oldMask = ::umask(022);
    const ModeCase cases[] = {{0755, 0755}, {0640, 0640}, {0700, 0700}, {-1, 0644}};
    tarnfold_test::WriteFile(Path("new.bin"), "new");
    ::chmod(Path("new.bin").c_str(), 0600);
    for (const ModeCase& c : cases)
    {
        SCOPED_TRACE(c.targetMode);
        const std::string target = Path("target" + std::to_string(c.targetMode));
        if (c.targetMode >= 0)
        {
            tarnfold_test::WriteFile(target, "old");
            ::chmod(target.c_str(), c.targetMode);
        }
        EXPECT_EQ(InstallOne(Path("new.bin"), target), 0);
        EXPECT_EQ(tarnfold_test::ReadFile(target), "new");
        EXPECT_EQ(Mode(target), c.expected);
    }
    ::umask(oldMask);
}

// SIGKILL in the middle of a large copy: the old target is untouched and
// only the draft holds the partial content; the next install of that file
// (even one that keeps the existing target) clears the draft.
TEST_F(InstallFaults, KilledMidCopyLeavesOldTarget)
{
    const std::string source = Path("new.bin"), target = Path("app.bin"), draft = Draft(target);
    const long long length = 256 * MIB;
    install_test::WritePattern(source, length, 'k');
    tarnfold_test::WriteFile(target, "old");
    ::chmod(target.c_str(), 0755);
    tarnfold_test::WriteFile(
        Path("manifest.xml"),
        install_test::Manifest({FileEntry("app.bin", {CopyAction(source, target, true)})}));

    bool caught = false;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt)
    {
        tarnfold_test::ChildProcess helper(HelperArgs(Path("manifest.xml"), false));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Size(draft) <= 0 && helper.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        helper.Kill(SIGSTOP);
        const long long partial = Size(draft);
        caught = partial > 0 && partial < length;
        helper.Kill(SIGKILL);
        EXPECT_EQ(helper.Wait(std::chrono::seconds(10)) == -SIGKILL, caught || helper.running());
        EXPECT_EQ(tarnfold_test::ReadFile(target), "old");
    }
    ASSERT_TRUE(caught) << "the copy was never caught part-way";
    EXPECT_TRUE(tarnfold_test::Exists(draft));

    EXPECT_EQ(InstallOne(source, target, false), 0);
    EXPECT_FALSE(tarnfold_test::Exists(draft)) << "a keep-existing install clears it too";
    EXPECT_EQ(tarnfold_test::ReadFile(target), "old");

    EXPECT_EQ(InstallOne(source, target, true), 0);
    EXPECT_FALSE(tarnfold_test::Exists(draft));
    EXPECT_TRUE(SameContent(source, target));
    EXPECT_EQ(Mode(target), 0755);
}

// The draft's name stays within the 255-byte limit for the longest target
// names, and each target keeps a name of its own.
TEST_F(InstallFaults, LongTargetNamesStillInstall)
{
    tarnfold_test::WriteFile(Path("new.bin"), "new");
    const std::string a = Path(std::string(250, 'a') + "1"), b = Path(std::string(250, 'a') + "2");
    EXPECT_NE(Draft(a), Draft(b));
    EXPECT_EQ(InstallOne(Path("new.bin"), a), 0);
    EXPECT_EQ(tarnfold_test::ReadFile(a), "new");
}

// A target that is a symbolic link: the file it names is replaced (as
// writing through the link would) and the link stays a link.
TEST_F(InstallFaults, LinkedTargetReplacesTheFileItNames)
{
    tarnfold_test::WriteFile(Path("new.bin"), "new");
    ASSERT_EQ(::mkdir(Path("Versions").c_str(), 0755), 0);
    tarnfold_test::WriteFile(Path("Versions/lib.so"), "old");
    ASSERT_EQ(::symlink("Versions/lib.so", Path("lib.so").c_str()), 0);
    EXPECT_EQ(InstallOne(Path("new.bin"), Path("lib.so")), 0);
    struct stat info;
    ASSERT_EQ(::lstat(Path("lib.so").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(tarnfold_test::ReadFile(Path("Versions/lib.so")), "new");
    EXPECT_EQ(Listing(Path("Versions")), std::set<std::string>{"lib.so"});
}

// A 1 MiB tmpfs: a 3 MiB copy fails with no space, the old target stays
// and the draft's space is given back, so a small copy after it still fits
// (it is prepared without a failure; nothing is committed after one).
TEST_F(InstallFaults, FullFileSystem)
{
    const std::string small = Path("small");
    const auto disk = MountSmallDisk(small);
    if (!disk->ok())
        GTEST_SKIP() << "needs root to mount a small tmpfs";

    install_test::WritePattern(Path("big.bin"), 3 * MIB, 'f');
    install_test::WritePattern(Path("small.bin"), 600 * 1024, 's');
    tarnfold_test::WriteFile(small + "/app.bin", "old");
    tarnfold_test::WriteFile(
        Path("manifest.xml"),
        install_test::Manifest({
            FileEntry("app.bin", {CopyAction(Path("big.bin"), small + "/app.bin", true)}),
            FileEntry("lib.bin", {CopyAction(Path("small.bin"), small + "/lib.bin", true)}),
        }));
    ASSERT_TRUE(install_test::LoadManifest(m_context.m_info, Path("manifest.xml"),
                                           tarnfold_test::ReadFile(Path("manifest.xml"))));
    const size_t files = OpenFileCount();
    CInstall task = NewInstall();
    task.InstallFile(0);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(OpenFileCount(), files);
    EXPECT_EQ(tarnfold_test::ReadFile(small + "/app.bin"), "old");
    EXPECT_EQ(Listing(small), (std::set<std::string>{"app.bin"}));
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy app.bin"});
    const std::string log = tarnfold_test::ReadFile(LogPath());
    EXPECT_NE(log.find("action failed: copy app.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find("action failed: copy lib.bin"), std::string::npos) << log;
}
} // namespace

} // namespace tarnfold
