// An install interrupted at any point: killed (SIGKILL) at each step of each
// phase and at moments spread over its run, with its journal cut at any
// byte, with a full disk or a read-only folder. Whatever the interruption
// leaves is the old application or the new one (or, inside the commit
// window only, a committed journal that the next start finishes), and
// after the recovery that the updater's next start runs, the application
// is the new one with the new version recorded or the old one with the old
// version, with no draft left anywhere.
#include "InstallReference.h"

#include "tarnfold/install/Install.h"
#include "tarnfold/install/InstallRecovery.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarnfold
{

using namespace install_test;

namespace
{
constexpr long long MIB = 1048576;
const std::string OLD_VERSION = "1.0.0.0", NEW_VERSION = "2.0.0.0";
const char* const PHASES[] = {"prepare", "sync", "commit", "cleanup"};

// An installed application: a bundle in its parent folder, a file beside
// the bundle, the update folder with settings, downloaded sources and a
// folder of its own; and the update of about forty files that goes with
// it. Paths are relative to a root folder ("@").
class CLayout
{
public:
    static constexpr const char* APPS = "/apps";
    static constexpr const char* MACOS = "/apps/Client.app/Contents/MacOS";
    static constexpr const char* RESOURCES = "/apps/Client.app/Contents/Resources";
    static constexpr const char* HOME = "/home";
    static constexpr const char* UPDATE = "/home/Library/Application Support/Tarnfold2/update";
    static constexpr const char* WORK = "/work";

    // largeFiles: a few sources of 1-2 MiB, so that the run lasts.
    explicit CLayout(bool largeFiles) : m_bLarge(largeFiles) {}

    void Build(const std::string& root) const
    {
        const std::string update = root + UPDATE;
        tarnfold_test::Shell("mkdir -p '" + root + MACOS + "' '" + root + RESOURCES + "' '" +
                             update + "/temp' '" + update + "/plugins' '" + root + WORK +
                             "' && chmod 700 '" + update + "' '" + update + "/temp'");
        tarnfold_test::WriteFile(update + "/settings.xml", SettingsXml(OLD_VERSION));
        WriteTree(root, "old");
        WriteTree(root + UPDATE + "/temp", "new");
    }

    std::vector<SFile> Update() const
    {
        const std::string temp = std::string("@") + UPDATE + "/temp/";
        const std::string macos = std::string("@") + MACOS + "/";
        const std::string resources = std::string("@") + RESOURCES + "/";
        std::vector<SFile> files;
        files.push_back(
            {"Tarnfold", {Copy(temp + "Tarnfold", macos + "Tarnfold"), Chmod(macos + "Tarnfold")}});
        for (int n = 0; n < LIBS; ++n)
            files.push_back({Lib(n), {Copy(temp + Lib(n), macos + Lib(n))}});
        for (int n = 0; n < 5; ++n)
            files.push_back({"res" + std::to_string(n),
                             {Copy(temp + "res" + std::to_string(n),
                                   resources + "res" + std::to_string(n) + ".txt")}});
        for (int n = 0; n < 4; ++n)
            files.push_back({"p" + std::to_string(n),
                             {Copy(temp + "p" + std::to_string(n),
                                   resources + "Plugins/Sub/p" + std::to_string(n) + ".bin")}});
        for (int n = 0; n < 3; ++n)
            files.push_back(
                {"old" + std::to_string(n), {Delete(macos + "old" + std::to_string(n))}});
        files.push_back({"helper.sh", {Chmod(macos + "helper.sh")}});
        files.push_back(
            {"Shared.txt", {Copy(temp + "shared", std::string("@") + APPS + "/Shared.txt")}});
        files.push_back(
            {"x.dat", {Copy(temp + "x", std::string("@") + UPDATE + "/plugins/x.dat")}});
        files.push_back({"y.dat", {Copy(temp + "y", std::string("@") + UPDATE + "/new/y.dat")}});
        files.push_back({"keep.txt", {Copy(temp + "keep", resources + "keep.txt", false)}});
        files.push_back({"readme.txt",
                         {Delete(resources + "readme.txt"),
                          Copy(temp + "readme", resources + "readme.txt", false)}});
        files.push_back({"copy", {Copy(macos + Lib(0), resources + "lib-copy.so")}});
        return files;
    }

    static std::string SettingsXml(const std::string& version)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n  <updater>\n"
               "    <runmode>full</runmode>\n    <logo>l</logo>\n    <header>h</header>\n"
               "  </updater>\n  <updateinfo>\n    <servertimeout>5000</servertimeout>\n"
               "  </updateinfo>\n  <application>\n    <name>Tarnfold</name>\n    <version>" +
               version + "</version>\n  </application>\n</update-settings>\n";
    }
    static std::string Version(const std::string& root)
    {
        const std::string xml = tarnfold_test::ReadFile(root + UPDATE + "/settings.xml");
        const size_t begin = xml.find("<version>"), end = xml.find("</version>");
        return begin == std::string::npos || end == std::string::npos
                   ? std::string()
                   : xml.substr(begin + 9, end - begin - 9);
    }
    static std::string Journal(const std::string& root)
    {
        return root + UPDATE + "/install.journal";
    }
    // The application's files: the bundle's parent folder and the update
    // folder, without the settings and the journal.
    static Snapshot Tree(const std::string& root, bool skipDrafts)
    {
        return TakeSnapshot(
            root,
            {WORK, std::string(UPDATE) + "/settings.xml", std::string(UPDATE) + "/install.journal"},
            skipDrafts);
    }

private:
    static constexpr int LIBS = 20;
    static std::string Lib(int n)
    {
        return "lib" + std::to_string(n / 10) + std::to_string(n % 10) + ".so";
    }

    // The old files in the bundle (kind "old") or the new ones among the
    // downloaded sources (kind "new").
    void WriteTree(const std::string& folder, const std::string& kind) const
    {
        const bool old = kind == "old";
        const std::string macos = old ? folder + MACOS + "/" : folder + "/";
        const std::string resources = old ? folder + RESOURCES + "/" : folder + "/";
        tarnfold_test::WriteFile(macos + "Tarnfold", kind + " client\n");
        for (int n = 0; n < LIBS; ++n)
        {
            const long long size = m_bLarge && n % 7 == 3 ? (1 + n % 2) * MIB : 1000 + 37 * n;
            WritePattern(macos + Lib(n), size, static_cast<char>((old ? 'o' : 'n') + n));
        }
        if (old)
        {
            for (int n = 0; n < 3; ++n)
                tarnfold_test::WriteFile(macos + "old" + std::to_string(n), "obsolete");
            tarnfold_test::WriteFile(macos + "helper.sh", "#!/bin/sh\n");
            ::chmod((macos + "helper.sh").c_str(), 0644);
            tarnfold_test::WriteFile(resources + "keep.txt", "kept");
            tarnfold_test::WriteFile(resources + "readme.txt", "old readme");
            tarnfold_test::WriteFile(folder + APPS + "/Shared.txt", "old shared");
            tarnfold_test::WriteFile(folder + UPDATE + "/plugins/x.dat", "old x");
            return;
        }
        for (int n = 0; n < 5; ++n)
            tarnfold_test::WriteFile(resources + "res" + std::to_string(n),
                                     "resource " + std::to_string(n));
        for (int n = 0; n < 4; ++n)
            WritePattern(resources + "p" + std::to_string(n), 5000 + n, static_cast<char>('p' + n));
        for (const char* name : {"shared", "x", "y", "keep", "readme"})
            tarnfold_test::WriteFile(resources + name, std::string("new ") + name);
    }

    bool m_bLarge;
};

// One fresh installation in a folder of its own, and the helper processes
// that install into it and recover it.
class CInstallation
{
public:
    explicit CInstallation(const CLayout& layout) : m_layout(layout)
    {
        m_layout.Build(root());
        tarnfold_test::WriteFile(Manifest(), ManifestXml(m_layout.Update(), root(), NEW_VERSION));
    }
    const std::string& root() const { return m_root.path(); }
    std::string Manifest() const { return root() + CLayout::WORK + "/manifest.xml"; }
    std::string Log() const { return root() + CLayout::WORK + "/update.txt"; }
    std::string Home() const { return root() + CLayout::HOME; }
    std::string Apps() const { return root() + CLayout::APPS; }

    std::vector<std::string> InstallArgs(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args{
            INSTALL_COPY_HELPER, "--apps", Apps(), "--home", Home(), "--log", Log()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Manifest());
        return args;
    }
    // Runs the install to its end or to the kill point; the exit status.
    int Install(const std::vector<std::string>& extra = {}) const
    {
        tarnfold_test::ChildProcess helper(InstallArgs(extra), root() + CLayout::WORK + "/out.txt");
        return helper.Wait(std::chrono::seconds(60));
    }
    // The recovery of the next start, in a process of its own: its log lines.
    std::vector<std::string> Recover(const std::vector<std::string>& extra = {},
                                     int status = 0) const
    {
        const std::string output = root() + CLayout::WORK + "/recovery.txt";
        ::unlink(output.c_str());
        // extra comes last: its options override these.
        std::vector<std::string> args{INSTALL_COPY_HELPER, "--apps", Apps(), "--home", Home(),
                                      "--recover"};
        args.insert(args.end(), extra.begin(), extra.end());
        tarnfold_test::ChildProcess helper(args, output);
        EXPECT_EQ(helper.Wait(std::chrono::seconds(60)), status);
        std::vector<std::string> lines;
        for (const std::string& line : Split(tarnfold_test::ReadFile(output)))
            lines.push_back(line);
        return lines;
    }
    CInstallRecovery::EJournal JournalState() const
    {
        return CInstallRecovery::Inspect(wxString::FromUTF8(CLayout::Journal(root())));
    }

private:
    static std::vector<std::string> Split(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    tarnfold_test::TempDir m_root;
    const CLayout& m_layout;
};

enum class ETree
{
    OLD,
    NEW,
    MIXED
};

class InstallCrash : public ::testing::Test
{
protected:
    // The old tree and the one the in-order walk makes of it.
    void Expect(const CLayout& layout)
    {
        tarnfold_test::TempDir walked;
        layout.Build(walked.path());
        m_old = CLayout::Tree(walked.path(), false);
        ASSERT_EQ(ReferenceWalk(layout.Update(), walked.path()), 0);
        m_new = CLayout::Tree(walked.path(), false);
        ASSERT_NE(m_old, m_new);
    }

    ETree Classify(const std::string& root, bool skipDrafts = true) const
    {
        const Snapshot tree = CLayout::Tree(root, skipDrafts);
        return tree == m_old ? ETree::OLD : tree == m_new ? ETree::NEW : ETree::MIXED;
    }

    // What an interruption left: the old or the new application, or
    // (committed journal only) something in between.
    void CheckInterrupted(const CInstallation& at, const std::string& where)
    {
        SCOPED_TRACE(where);
        const ETree tree = Classify(at.root());
        const auto journal = at.JournalState();
        if (tree == ETree::MIXED)
        {
            EXPECT_EQ(journal, CInstallRecovery::JOURNAL_COMMITTED)
                << "a mixed application outside the commit window:\n"
                << Differences(CLayout::Tree(at.root(), true), m_old);
        }
        if (tree == ETree::NEW && journal != CInstallRecovery::JOURNAL_COMMITTED)
        {
            EXPECT_EQ(CLayout::Version(at.root()), NEW_VERSION) << "new files, old version";
        }
        if (journal != CInstallRecovery::JOURNAL_COMMITTED && tree == ETree::OLD)
        {
            EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION) << "old files, new version";
        }
    }

    // The next start's recovery: new and its version, or old and its version.
    ETree CheckRecovered(const CInstallation& at, const std::string& where)
    {
        SCOPED_TRACE(where);
        const auto journal = at.JournalState();
        const std::vector<std::string> lines = at.Recover();
        if (journal == CInstallRecovery::JOURNAL_NONE)
        {
            EXPECT_TRUE(lines.empty());
        }
        else
        {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 wxString(journal == CInstallRecovery::JOURNAL_COMMITTED
                                              ? CInstallRecovery::LOG_FINISHED
                                              : CInstallRecovery::LOG_UNDONE)
                                     .ToStdString()});
        }
        EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_NONE);
        EXPECT_EQ(Drafts(at.root() + CLayout::APPS), std::vector<std::string>{});
        EXPECT_EQ(Drafts(at.root() + CLayout::HOME), std::vector<std::string>{});
        const ETree tree = Classify(at.root(), false);
        EXPECT_NE(tree, ETree::MIXED) << Differences(CLayout::Tree(at.root(), false), m_new);
        EXPECT_EQ(CLayout::Version(at.root()), tree == ETree::NEW ? NEW_VERSION : OLD_VERSION);
        return tree;
    }

    Snapshot m_old, m_new;
};

// SIGKILL at every step of every phase. Before the commit the application
// is the old one and the next start removes what was prepared; from the
// commit record on, the next start finishes the install, also when the
// kill came after the last step (replayed steps are idempotent).
TEST_F(InstallCrash, KilledAtEachStepOfEachPhase)
{
    const CLayout layout(false);
    Expect(layout);
    int killed = 0;
    for (int phase = 0; phase < 4; ++phase)
        for (int step = 0;; ++step)
        {
            const std::string where = std::string(PHASES[phase]) + ":" + std::to_string(step);
            CInstallation at(layout);
            const int status = at.Install({"--kill-at", where});
            if (status != -SIGKILL)
            {
                // Past the phase's last step: the install ran to its end.
                EXPECT_EQ(status, 0) << where;
                EXPECT_EQ(Classify(at.root(), false), ETree::NEW) << where;
                EXPECT_EQ(CLayout::Version(at.root()), NEW_VERSION);
                EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_NONE);
                EXPECT_GT(step, 0) << "the phase was never reached: " << where;
                break;
            }
            ++killed;
            CheckInterrupted(at, where);
            const bool committed = phase >= 2;
            if (!committed || where == "commit:0")
            {
                EXPECT_EQ(Classify(at.root()), ETree::OLD) << where;
            }
            EXPECT_EQ(CheckRecovered(at, where), committed ? ETree::NEW : ETree::OLD) << where;
        }
    // Every copy, delete and chmod of the update, the flushes, the plan's
    // steps and the journal's removal.
    EXPECT_GE(killed, 80);
}

// Kills at moments spread over a whole run, with no help from the install,
// and kills sent as soon as the commit record is seen in the journal (the
// commit lasts milliseconds: spread kills seldom land in it). Each kill's
// status says whether it landed before the install ended; together the
// kills must have landed before, inside and after the commit.
TEST_F(InstallCrash, KilledAtAnyMoment)
{
    const CLayout layout(true);
    Expect(layout);
    std::vector<double> runs;
    for (int n = 0; n < 3; ++n)
    {
        CInstallation at(layout);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(at.Install(), 0);
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(Classify(at.root(), false), ETree::NEW);
    }
    std::sort(runs.begin(), runs.end());
    const double span = runs[1];

    enum ELanded
    {
        BEFORE,
        INSIDE,
        AFTER
    };
    int landed[3] = {};
    auto kill =
        [&](CInstallation& at, tarnfold_test::ChildProcess& helper, const std::string& where)
    {
        helper.Kill(SIGKILL);
        const int status = helper.Wait(std::chrono::seconds(60));
        const auto journal = at.JournalState();
        const ETree tree = Classify(at.root());
        ELanded when;
        if (status == -SIGKILL)
            when = journal == CInstallRecovery::JOURNAL_COMMITTED ? INSIDE
                   : tree == ETree::NEW                           ? AFTER
                                                                  : BEFORE;
        else
        {
            // The install had ended by itself before the signal came.
            EXPECT_EQ(status, 0) << where;
            EXPECT_EQ(tree, ETree::NEW) << where;
            EXPECT_EQ(journal, CInstallRecovery::JOURNAL_NONE) << where;
            when = AFTER;
        }
        ++landed[when];
        CheckInterrupted(at, where);
        EXPECT_EQ(CheckRecovered(at, where), when == BEFORE ? ETree::OLD : ETree::NEW) << where;
    };

    constexpr int KILLS = 40;
    for (int n = 0; n < KILLS; ++n)
    {
        const auto delay = std::chrono::duration<double>(span * (n + 0.5) / KILLS);
        const std::string where = "after " + std::to_string(delay.count() * 1000) + " ms";
        CInstallation at(layout);
        tarnfold_test::ChildProcess helper(at.InstallArgs(),
                                           at.root() + CLayout::WORK + "/out.txt");
        std::this_thread::sleep_for(delay);
        kill(at, helper, where);
    }
    // Aimed at the commit: killed when its record is seen.
    for (int n = 0; n < 10 && landed[INSIDE] < 2; ++n)
    {
        CInstallation at(layout);
        tarnfold_test::ChildProcess helper(at.InstallArgs(),
                                           at.root() + CLayout::WORK + "/out.txt");
        const std::string journal = CLayout::Journal(at.root());
        while (helper.running() &&
               tarnfold_test::ReadFile(journal).find("\nC ") == std::string::npos)
            std::this_thread::yield();
        kill(at, helper, "at the commit record, try " + std::to_string(n));
    }
    // On a loaded machine a run takes longer than the runs measured above,
    // and the spread kills may all land before its end: later kills then,
    // each twice as late as the one before.
    for (int n = 0; n < 8 && landed[AFTER] < 1; ++n)
    {
        const auto delay = std::chrono::duration<double>(span * (2 << n));
        CInstallation at(layout);
        tarnfold_test::ChildProcess helper(at.InstallArgs(),
                                           at.root() + CLayout::WORK + "/out.txt");
        std::this_thread::sleep_for(delay);
        kill(at, helper, "late, after " + std::to_string(delay.count() * 1000) + " ms");
    }
    std::printf("run %.0f ms; kills landed: %d before, %d inside, %d after the commit\n",
                span * 1000, landed[BEFORE], landed[INSIDE], landed[AFTER]);
    EXPECT_GE(landed[BEFORE], 1);
    EXPECT_GE(landed[INSIDE], 1);
    EXPECT_GE(landed[AFTER], 1);
}

// A journal cut short at any byte (a power cut while it was written), or
// with a byte changed: only a complete commit record decides the install;
// anything less is undone.
TEST_F(InstallCrash, TornJournalIsUndone)
{
    const CLayout layout(false);
    Expect(layout);
    CInstallation at(layout);
    ASSERT_EQ(at.Install({"--kill-at", "commit:0"}), -SIGKILL);
    const std::string journal = tarnfold_test::ReadFile(CLayout::Journal(at.root()));
    // The folder records were flushed before the first draft existed; the
    // plan and its commit record are what a power cut can cut.
    const size_t plan = journal.find('\n', journal.rfind("\nF ") + 1) + 1;
    const size_t commit = journal.rfind("\nC ") + 1;
    ASSERT_GT(plan, 1u);
    ASSERT_GT(commit, plan);
    // The killed state, kept to start each case from.
    const std::string saved = at.root() + CLayout::WORK + "/saved";
    ASSERT_EQ(tarnfold_test::Shell("mkdir '" + saved + "' && cp -a '" + at.root() + "/apps' '" +
                                   at.root() + "/home' '" + saved + "'"),
              0);

    std::vector<size_t> lengths;
    for (size_t length = plan; length < commit; length += 61)
        lengths.push_back(length);
    for (size_t length = commit - 40; length <= journal.size(); ++length)
        lengths.push_back(length);
    for (size_t length : lengths)
    {
        const std::string where =
            "cut at " + std::to_string(length) + " of " + std::to_string(journal.size());
        ASSERT_EQ(tarnfold_test::Shell("rm -rf '" + at.root() + "/apps' '" + at.root() +
                                       "/home' && cp -a '" + saved + "/apps' '" + saved +
                                       "/home' '" + at.root() + "'"),
                  0);
        tarnfold_test::WriteFile(CLayout::Journal(at.root()), journal.substr(0, length));
        EXPECT_EQ(CheckRecovered(at, where), length == journal.size() ? ETree::NEW : ETree::OLD)
            << where;
    }

    // One changed byte in the middle of the plan.
    std::string changed = journal;
    changed[(plan + commit) / 2] ^= 0x20;
    ASSERT_EQ(tarnfold_test::Shell("rm -rf '" + at.root() + "/apps' '" + at.root() +
                                   "/home' && cp -a '" + saved + "/apps' '" + saved + "/home' '" +
                                   at.root() + "'"),
              0);
    tarnfold_test::WriteFile(CLayout::Journal(at.root()), changed);
    EXPECT_EQ(CheckRecovered(at, "changed byte"), ETree::OLD);
}

// A committed journal whose replay meets a step it cannot carry out (the
// file a chmod is for went away after the commit record): the other steps
// are finished, but the version stays the old one, as an install whose
// action failed leaves it.
TEST_F(InstallCrash, FailedStepOfTheRecoveryKeepsTheOldVersion)
{
    const CLayout layout(false);
    CInstallation at(layout);
    ASSERT_EQ(at.Install({"--kill-at", "commit:0"}), -SIGKILL);
    ASSERT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_COMMITTED);
    const std::string macos = at.root() + CLayout::MACOS;
    ASSERT_EQ(::unlink((macos + "/helper.sh").c_str()), 0);

    EXPECT_EQ(at.Recover(),
              std::vector<std::string>{wxString(CInstallRecovery::LOG_FINISHED).ToStdString()});
    EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_NONE);
    EXPECT_EQ(Drafts(at.root() + CLayout::APPS), std::vector<std::string>{});
    EXPECT_EQ(tarnfold_test::ReadFile(macos + "/Tarnfold"), "new client\n");
    EXPECT_FALSE(tarnfold_test::Exists(macos + "/old0"));
    EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION);
}

// Killed during the recovery itself, at steps of its replay and right
// before it removes the journal: the next recovery finishes the install.
TEST_F(InstallCrash, KilledDuringTheRecovery)
{
    const CLayout layout(false);
    Expect(layout);
    for (const int step : {0, 7, 20, 33, CInstallRecovery::STEP_REMOVING_JOURNAL})
    {
        const std::string where = "recovery killed at " + std::to_string(step);
        CInstallation at(layout);
        ASSERT_EQ(at.Install({"--kill-at", "commit:0"}), -SIGKILL);
        at.Recover({"--kill-at", "recover:" + std::to_string(step)}, -SIGKILL);
        EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_COMMITTED) << where;
        EXPECT_EQ(CheckRecovered(at, where), ETree::NEW) << where;
    }
}

// A recovery whose replay fails (the client's executable became a folder
// after the commit record), killed after it cleared the drafts and before
// the journal went (or a power cut that lost the journal's removal): the
// next recovery must not take the failed rename, whose draft is gone, for
// done, and keeps the old version.
TEST_F(InstallCrash, FailedRecoveryInterruptedInItsCleanUpKeepsTheOldVersion)
{
    const CLayout layout(false);
    CInstallation at(layout);
    ASSERT_EQ(at.Install({"--kill-at", "commit:0"}), -SIGKILL);
    const std::string client = at.root() + CLayout::MACOS + "/Tarnfold";
    ASSERT_EQ(::unlink(client.c_str()), 0);
    ASSERT_EQ(::mkdir(client.c_str(), 0755), 0);
    tarnfold_test::WriteFile(client + "/inside", "x");

    at.Recover({"--kill-at", "recover:-1"}, -SIGKILL);
    EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_COMMITTED);
    EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION);
    EXPECT_EQ(at.Recover(),
              std::vector<std::string>{wxString(CInstallRecovery::LOG_FAILED).ToStdString()});
    EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_NONE);
    EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION) << "a failed install recorded";
    EXPECT_EQ(Drafts(at.root() + CLayout::APPS), std::vector<std::string>{});
}

// The update folder is shared by every application of the user. Another
// application's interrupted install is neither finished, nor undone, nor
// removed by this one's recovery, and this one's install leaves it too;
// its own application's next start then finishes it.
TEST_F(InstallCrash, JournalOfAnotherApplicationIsLeftAlone)
{
    const CLayout layout(false);
    Expect(layout);
    CInstallation at(layout);
    ASSERT_EQ(at.Install({"--kill-at", "commit:0"}), -SIGKILL);
    const std::string journal = tarnfold_test::ReadFile(CLayout::Journal(at.root()));
    const Snapshot before = CLayout::Tree(at.root(), false);

    const std::string other = at.root() + CLayout::WORK + "/other"; // outside the tree compared
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    EXPECT_EQ(at.Recover({"--apps", other}),
              std::vector<std::string>{wxString(CInstallRecovery::LOG_FOREIGN).ToStdString() +
                                       at.Apps() + "/Client.app/Contents/MacOS/"});
    // The other application's install of a file of its own.
    tarnfold_test::WriteFile(other + "/new", "other new");
    tarnfold_test::WriteFile(at.root() + CLayout::WORK + "/other.xml",
                             ManifestXml({{"f", {Copy(other + "/new", other + "/f")}}}, "", "3.0"));
    tarnfold_test::ChildProcess install({INSTALL_COPY_HELPER, "--apps", other, "--home", at.Home(),
                                         at.root() + CLayout::WORK + "/other.xml"},
                                        at.root() + CLayout::WORK + "/other.txt");
    EXPECT_EQ(install.Wait(std::chrono::seconds(60)), 1);
    EXPECT_FALSE(tarnfold_test::Exists(other + "/f"));

    EXPECT_EQ(tarnfold_test::ReadFile(CLayout::Journal(at.root())), journal);
    EXPECT_EQ(CLayout::Tree(at.root(), false), before);
    EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION);
    EXPECT_EQ(CheckRecovered(at, "its own application"), ETree::NEW);
}

// A committed journal planted in the update folder whose steps lead outside
// the application and update folders: no step is carried out, every one is
// logged, no draft outside is cleared, the version is not recorded, and the
// journal goes.
TEST_F(InstallCrash, PlantedJournalLeadingOutsideIsNotCarriedOut)
{
    const CLayout layout(false);
    CInstallation at(layout);
    const std::string outside = at.root() + CLayout::WORK;
    tarnfold_test::WriteFile(outside + "/victim", "victim");
    tarnfold_test::WriteFile(outside + "/.x.tarnfold-draft", "planted");
    ::chmod((outside + "/victim").c_str(), 0600);
    auto field = [](const std::string& text)
    { return " " + std::to_string(text.size()) + ":" + text; };
    const std::string plan = "U" + field(outside + "/victim") + "\n" + "R" +
                             field(outside + "/.x.tarnfold-draft") + field(outside + "/x") + "\n" +
                             "M" + field("777") + field(outside + "/victim") + "\n" + "V" +
                             field(NEW_VERSION) + "\n";
    const std::string commit =
        "C" + field("4") + field(CMd5::OfBytes(plan.data(), plan.size()).ToStdString()) + "\n";
    for (const bool named : {true, false})
    {
        SCOPED_TRACE(named ? "naming this application" : "naming none");
        const std::string application =
            named ? "A" + field(at.Apps() + "/Client.app/Contents/MacOS/") + "\n" : "";
        tarnfold_test::WriteFile(CLayout::Journal(at.root()),
                                 "tarnfold install journal 1\n" + application + "F" +
                                     field(outside) + "\n" + plan + commit);
        ASSERT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_COMMITTED);
        const std::string refused = "not touched, outside the application and update folders: ";
        EXPECT_EQ(at.Recover(),
                  (std::vector<std::string>{wxString(CInstallRecovery::LOG_FINISHED).ToStdString(),
                                            refused + outside + "/victim", refused + outside + "/x",
                                            refused + outside + "/victim"}));
        EXPECT_EQ(at.JournalState(), CInstallRecovery::JOURNAL_NONE);
        EXPECT_EQ(tarnfold_test::ReadFile(outside + "/victim"), "victim");
        EXPECT_EQ(Mode(outside + "/victim"), 0600);
        EXPECT_FALSE(tarnfold_test::Exists(outside + "/x"));
        EXPECT_EQ(tarnfold_test::ReadFile(outside + "/.x.tarnfold-draft"), "planted")
            << "a draft outside was cleared";
        EXPECT_EQ(CLayout::Version(at.root()), OLD_VERSION);
    }
}

// ---- faults during preparation ---------------------------------------------

using InstallFaultsStaged = InstallTest;

// A 1 MiB tmpfs: the 3 MiB copy fails with no space while it is prepared
// and its draft's space is given back; the other actions are still
// prepared, but after the failure nothing is committed: the live files are
// exactly the old ones and no draft is left.
TEST_F(InstallFaultsStaged, FullDiskBeforeTheCommit)
{
    const std::string small = Path("small");
    const auto disk = MountSmallDisk(small);
    if (!disk->ok())
        GTEST_SKIP() << "needs root to mount a small tmpfs";

    WritePattern(Path("big.bin"), 3 * MIB, 'f');
    WritePattern(Path("lib.bin"), 600 * 1024, 's');
    tarnfold_test::WriteFile(small + "/app.bin", "old");
    tarnfold_test::WriteFile(small + "/gone.dat", "x");
    tarnfold_test::WriteFile(small + "/keep.dat", "keep");
    ::chmod((small + "/keep.dat").c_str(), 0644);
    const std::vector<SFile> files = {{"app.bin", {Copy(Path("big.bin"), small + "/app.bin")}},
                                      {"lib.bin", {Copy(Path("lib.bin"), small + "/lib.bin")}},
                                      {"gone.dat", {Delete(small + "/gone.dat")}},
                                      {"keep.dat", {Chmod(small + "/keep.dat")}}};
    ASSERT_TRUE(LoadManifest(Path("manifest.xml"), ManifestXml(files, "")));

    const Snapshot before = TakeSnapshot(small);
    bool committed = false;
    CInstall task = NewInstall();
    task.SetStepHook([&](CInstall::EPhase phase, int)
                     { committed = committed || phase != CInstall::PHASE_PREPARE; });
    task.InstallFile(0);
    EXPECT_FALSE(committed) << "a failed install reached its commit";
    EXPECT_EQ(TakeSnapshot(small), before) << Differences(TakeSnapshot(small), before);
    EXPECT_EQ(task.GetError(), 1);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"err:copy app.bin"});
    const std::string log = tarnfold_test::ReadFile(LogPath());
    EXPECT_EQ(log.find("action failed: copy lib.bin"), std::string::npos)
        << "the failed copy's space was not given back\n"
        << log;
}

// A folder the installing user may not write: its copy and its delete fail
// while they are prepared, the chmod (the user owns the file) and the copy
// elsewhere are prepared, and nothing is committed. Killed right before
// the last action the live files are untouched and the next start removes
// what was prepared; a run to its end leaves the same: the old files, the
// old version, no draft.
TEST_F(InstallFaultsStaged, ReadOnlyFolderBeforeTheCommit)
{
    const bool root = ::geteuid() == 0;
    const std::string update = "/home/Library/Application Support/Tarnfold2/update";
    const std::vector<SFile> files = {
        {"app.bin", {Copy("@" + update + "/temp/new", "@/apps/ro/app.bin")}},
        {"lib.bin", {Copy("@" + update + "/temp/new2", "@/apps/rw/lib.bin")}},
        {"gone", {Delete("@/apps/ro/gone")}},
        {"mode", {Chmod("@/apps/ro/app.bin")}}};
    for (const bool killed : {true, false})
    {
        SCOPED_TRACE(killed ? "killed before the commit, then recovered" : "run to its end");
        tarnfold_test::TempDir at;
        const std::string r = at.path();
        tarnfold_test::Shell("mkdir -p '" + r + "/apps/ro' '" + r + "/apps/rw' '" + r + update +
                             "/temp' '" + r + "/work'");
        tarnfold_test::WriteFile(r + "/apps/ro/app.bin", "old");
        tarnfold_test::WriteFile(r + "/apps/ro/gone", "x");
        tarnfold_test::WriteFile(r + "/apps/rw/lib.bin", "old");
        tarnfold_test::WriteFile(r + update + "/temp/new", "new");
        tarnfold_test::WriteFile(r + update + "/temp/new2", "new2");
        tarnfold_test::WriteFile(r + update + "/settings.xml", CLayout::SettingsXml(OLD_VERSION));
        tarnfold_test::WriteFile(r + "/work/manifest.xml", ManifestXml(files, r, NEW_VERSION));
        ::chmod((r + "/apps/ro/app.bin").c_str(), 0644);
        std::vector<std::string> user;
        if (root)
        {
            // Root writes anywhere: the install runs as an ordinary user.
            ::chmod(r.c_str(), 0755);
            ASSERT_EQ(tarnfold_test::Shell("chown -R 65534:65534 '" + r + "'"), 0);
            user.push_back("--as-nobody");
        }
        ::chmod((r + "/apps/ro").c_str(), 0555);
        const Snapshot before = TakeSnapshot(r + "/apps");

        std::vector<std::string> args{INSTALL_COPY_HELPER};
        args.insert(args.end(), user.begin(), user.end());
        for (const std::string& arg : {std::string("--apps"), r + "/apps", std::string("--home"),
                                       r + "/home", std::string("--log"), r + "/work/update.txt"})
            args.push_back(arg);
        if (killed)
        {
            args.push_back("--kill-at");
            args.push_back("prepare:3");
        }
        args.push_back(r + "/work/manifest.xml");
        tarnfold_test::ChildProcess helper(args, r + "/work/out.txt");
        EXPECT_EQ(helper.Wait(std::chrono::seconds(60)), killed ? -SIGKILL : 1)
            << tarnfold_test::ReadFile(r + "/work/out.txt");
        if (killed)
        {
            EXPECT_EQ(TakeSnapshot(r + "/apps", {}, true), before);
            args = {INSTALL_COPY_HELPER};
            args.insert(args.end(), user.begin(), user.end());
            for (const std::string& arg :
                 {std::string("--apps"), r + "/apps", std::string("--home"), r + "/home",
                  std::string("--recover")})
                args.push_back(arg);
            tarnfold_test::ChildProcess recovery(args, r + "/work/recovery.txt");
            EXPECT_EQ(recovery.Wait(std::chrono::seconds(60)), 0);
            EXPECT_EQ(tarnfold_test::ReadFile(r + "/work/recovery.txt"),
                      wxString(CInstallRecovery::LOG_UNDONE).ToStdString() + "\n");
        }
        else
        {
            EXPECT_NE(tarnfold_test::ReadFile(r + "/work/update.txt").find("\r\nerr:copy app.bin"),
                      std::string::npos);
        }
        EXPECT_EQ(TakeSnapshot(r + "/apps"), before);
        EXPECT_EQ(Drafts(r + "/apps"), std::vector<std::string>{});
        EXPECT_EQ(CLayout::Version(r), OLD_VERSION) << "no version after a failed action";
        ::chmod((r + "/apps/ro").c_str(), 0755);
    }
}
} // namespace

} // namespace tarnfold
