// The single-instance lock belongs to the application being updated: one
// holder per bundle, none left behind by a killed holder, and none that a
// user who cannot write the bundle could take.
#include "tarnfold/app/InstanceLock.h"

#include "tarnfold/core/UpdateDirectory.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// A bundle "<root>/Client.app" with its executable folder, and a layout of
// it for a home folder below root.
struct Bundle
{
    explicit Bundle(const TempDir& root, const std::string& name = "Client.app")
        : folder(root / name), home(root / ("home-" + name))
    {
        Shell("mkdir -p '" + folder + "/Contents/MacOS' '" + home + "'");
        directory.Init(wxString::FromUTF8((folder + "/Contents/MacOS/updater").c_str()),
                       wxString::FromUTF8(home.c_str()));
    }
    std::string LockBeside() const
    {
        return folder.substr(0, folder.rfind('/') + 1) + "." +
               folder.substr(folder.rfind('/') + 1) + ".updater-lock";
    }
    std::string folder, home;
    CUpdateDirectory directory;
};

// Runs check in a child process (as uid when given); its exit status.
int InChild(const std::function<int()>& check, uid_t uid = static_cast<uid_t>(-1))
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(InstanceLock, OneHolderPerApplication)
{
    TempDir root;
    Bundle one(root), other(root, "Other.app");
    const CInstanceLock first = CInstanceLock::ForApplication(one.directory);
    ASSERT_TRUE(first.IsHeld());
    EXPECT_EQ(first.GetPath(), one.LockBeside());
    EXPECT_FALSE(CInstanceLock::ForApplication(one.directory).IsHeld())
        << "a second lock of the same application, even in this process";
    EXPECT_EQ(InChild([&] { return CInstanceLock::ForApplication(one.directory).IsHeld(); }), 0)
        << "a second updater of the same application";
    EXPECT_TRUE(CInstanceLock::ForApplication(other.directory).IsHeld())
        << "another application's updater";
}

TEST(InstanceLock, AKilledHolderBlocksNoOne)
{
    TempDir root;
    Bundle bundle(root);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        const CInstanceLock lock = CInstanceLock::ForApplication(bundle.directory);
        const char held = lock.IsHeld() ? 'y' : 'n';
        (void)::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(CInstanceLock::ForApplication(bundle.directory).IsHeld());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(CInstanceLock::ForApplication(bundle.directory).IsHeld());
    ::close(ready[0]);
    ::close(ready[1]);
}

// Whoever may write the bundle may take its lock: a new lock file gets the
// bundle folder's write bits, whatever the umask.
TEST(InstanceLock, TheLockFileTakesTheBundlesWritePermissions)
{
    const struct
    {
        mode_t bundle, lock;
    } cases[] = {{0755, 0644}, {0775, 0664}, {0777, 0666}, {0700, 0644}};
    for (const auto& c : cases)
    {
        TempDir root;
        Bundle bundle(root);
        ASSERT_EQ(::chmod(bundle.folder.c_str(), c.bundle), 0);
        const mode_t before = ::umask(077);
        const CInstanceLock lock = CInstanceLock::ForApplication(bundle.directory);
        ::umask(before);
        struct stat info = {};
        ASSERT_EQ(::stat(lock.GetPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.lock) << std::oct << c.bundle;
    }
}

// A user who cannot write the lock file beside the bundle (nor so the
// bundle) cannot hold it: such an updater keeps to a lock of its own user,
// so it blocks no updater that can change the application.
TEST(InstanceLock, AUserWhoCannotWriteTheBundleTakesOnlyALockOfItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    Bundle bundle(root);
    const CInstanceLock owner = CInstanceLock::ForApplication(bundle.directory);
    ASSERT_TRUE(owner.IsHeld());
    Shell("mkdir -p '" + bundle.home +
          "/Library/Application Support/Tarnfold2' && chown -R 65534:65534 '" + bundle.home + "'");
    EXPECT_EQ(InChild(
                  [&]
                  {
                      if (!bundle.directory.CreateUpdateDirectory())
                          return 10;
                      const CInstanceLock lock = CInstanceLock::ForApplication(bundle.directory);
                      if (lock.GetPath() == bundle.LockBeside())
                          return 11;
                      return lock.IsHeld() ? 0 : 12;
                  },
                  65534),
              0);
    EXPECT_TRUE(owner.IsHeld());
    EXPECT_FALSE(CInstanceLock::ForApplication(bundle.directory).IsHeld());
}
} // namespace

} // namespace tarnfold
