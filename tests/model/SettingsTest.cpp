// The settings file: defaults, completion and saving (only ever to the
// working copy), Compare.
#include "ModelTest.h"

#include "tarnfold/model/Settings.h"

#include <wx/xml/xml.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnfold
{

using tarnfold_test::Exists;
using tarnfold_test::ReadFile;

namespace
{
std::string SettingsXml(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>" + body +
           "</update-settings>\n";
}

const std::string COMPLETE_UPDATER =
    "<updater><runmode>silent</runmode><logo>%updaterres%l.bmp</logo>"
    "<header>%updaterres%h.bmp</header></updater>";
const std::string COMPLETE_INFO = "<updateinfo><servertimeout>5000</servertimeout></updateinfo>";
const std::string COMPLETE_APP =
    "<application><name>Tarnfold</name><version>1.2.0.0</version></application>";

// Names of the element children of node, in order.
std::vector<std::string> ChildNames(const wxXmlNode* node)
{
    std::vector<std::string> names;
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
        if (child->GetType() == wxXML_ELEMENT_NODE)
            names.push_back(child->GetName().ToStdString());
    return names;
}
} // namespace

class SettingsTest : public ModelTest
{
protected:
    std::string SavedPath() const { return UpdateDir() + "settings.xml"; }
    std::string Res() const
    {
        return m_context.m_directory.ReplaceDirectoryConstants("%updaterres%").ToStdString();
    }
};

TEST_F(SettingsTest, CompleteFileIsReadAsItStandsAndNothingIsWritten)
{
    CSettings settings(m_context.m_directory);
    ASSERT_TRUE(settings.ReadFile(Fixture("settings_complete.xml")));
    EXPECT_EQ(settings.GetRunMode(), "silent");
    EXPECT_EQ(settings.GetLogoPath(), Res() + "logo.bmp");
    EXPECT_EQ(settings.GetHeaderPath(), Res() + "header.bmp");
    EXPECT_EQ(settings.GetAppName(), "Tarnfold");
    EXPECT_EQ(settings.GetAppVersion(), "1.0.2.3");
    EXPECT_FALSE(Exists(SavedPath()));
}

struct SettingsCase
{
    const char* label;
    std::string body;
    std::string runMode, logo, header, name, version; // logo/header: after %res%
    bool saved;
};

TEST_F(SettingsTest, ValuesDefaultsAndCompletion)
{
    const std::string R = "%res%";
    const SettingsCase cases[] = {
        {"empty runmode reads as full",
         "<updater><runmode/><logo>a</logo><header>b</header></updater>" + COMPLETE_INFO +
             COMPLETE_APP,
         "full", "a", "b", "Tarnfold", "1.2.0.0", false},
        {"empty logo and header give empty paths",
         "<updater><runmode>hidden</runmode><logo/><header></header></updater>" + COMPLETE_INFO +
             COMPLETE_APP,
         "hidden", "", "", "Tarnfold", "1.2.0.0", false},
        {"empty name and version",
         COMPLETE_UPDATER + COMPLETE_INFO + "<application><name/><version/></application>",
         "silent", R + "l.bmp", R + "h.bmp", "Unknown application", "0.0.0.0", false},
        {"missing updater children", "<updater/>" + COMPLETE_INFO + COMPLETE_APP, "full",
         R + "logo.bmp", R + "header.bmp", "Tarnfold", "1.2.0.0", true},
        {"missing name",
         COMPLETE_UPDATER + COMPLETE_INFO + "<application><version>3</version></application>",
         "silent", R + "l.bmp", R + "h.bmp", "tarnfold", "3", true},
        {"missing version",
         COMPLETE_UPDATER + COMPLETE_INFO + "<application><name>X</name></application>", "silent",
         R + "l.bmp", R + "h.bmp", "X", "0.0.0.0", true},
        {"missing updateinfo only", COMPLETE_UPDATER + COMPLETE_APP, "silent", R + "l.bmp",
         R + "h.bmp", "Tarnfold", "1.2.0.0", true},
        {"root only", "", "full", R + "logo.bmp", R + "header.bmp", "tarnfold", "0.0.0.0", true},
        {"later occurrence wins",
         COMPLETE_UPDATER + COMPLETE_INFO + COMPLETE_APP +
             "<application><name>Y</name><version>9</version></application>",
         "silent", R + "l.bmp", R + "h.bmp", "Y", "9", false},
    };
    auto res = [&](std::string s) { return s.rfind(R, 0) == 0 ? Res() + s.substr(R.size()) : s; };
    for (const SettingsCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The working copy: completed in place when it lacked elements.
        tarnfold_test::WriteFile(SavedPath(), SettingsXml(c.body));
        CSettings settings(m_context.m_directory);
        ASSERT_TRUE(settings.ReadFile(SavedPath()));
        EXPECT_EQ(settings.GetRunMode(), c.runMode);
        EXPECT_EQ(settings.GetLogoPath(), res(c.logo));
        EXPECT_EQ(settings.GetHeaderPath(), res(c.header));
        EXPECT_EQ(settings.GetAppName(), c.name);
        EXPECT_EQ(settings.GetAppVersion(), c.version);
        EXPECT_EQ(ReadFile(SavedPath()) != SettingsXml(c.body), c.saved);
        CSettings reread(m_context.m_directory);
        ASSERT_TRUE(reread.ReadFile(SavedPath()));
        EXPECT_EQ(reread.GetAppVersion(), c.version);

        // Any other file (the copy shipped in the bundle): the same values,
        // and nothing is written, neither there nor to the working copy.
        std::filesystem::remove(SavedPath());
        CSettings other(m_context.m_directory);
        ASSERT_TRUE(other.ReadFile(Write("in.xml", SettingsXml(c.body))));
        EXPECT_EQ(other.GetAppVersion(), c.version);
        EXPECT_EQ(other.GetLogoPath(), res(c.logo));
        EXPECT_EQ(ReadFile(m_home / "in.xml"), SettingsXml(c.body));
        EXPECT_FALSE(Exists(SavedPath()));
    }
}

TEST_F(SettingsTest, RootOnlyGainsEveryElementInOrderAndIsSavedIndented)
{
    tarnfold_test::WriteFile(SavedPath(), SettingsXml(""));
    CSettings settings(m_context.m_directory);
    // The same file under another spelling is still the working copy.
    ASSERT_TRUE(settings.ReadFile(UpdateDir() + "temp/../settings.xml"));
    wxXmlDocument saved;
    ASSERT_TRUE(saved.Load(SavedPath()));
    const wxXmlNode* root = saved.GetRoot();
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"updater", "updateinfo", "application"}));
    EXPECT_EQ(ChildNames(root->GetChildren()),
              (std::vector<std::string>{"runmode", "logo", "header"}));
    const std::string text = ReadFile(SavedPath());
    EXPECT_NE(
        text.find("\n <updater>\n  <runmode>full</runmode>\n  <logo>%updaterres%logo.bmp</logo>"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("<servertimeout>5000</servertimeout>"), std::string::npos);
    EXPECT_NE(text.find("<name>tarnfold</name>"), std::string::npos);
    EXPECT_FALSE(Exists(UpdateDir() + ".settings.xml.tarnfold-draft"));
}

TEST_F(SettingsTest, UnreadableFilesFailAndKeepValues)
{
    const struct
    {
        const char* label;
        std::string content;
    } cases[] = {
        {"wrong root", "<settings><application><version>7</version></application></settings>"},
        {"malformed", "<update-settings><application>"},
        {"empty file", ""},
    };
    CSettings settings(m_context.m_directory);
    ASSERT_TRUE(settings.ReadFile(Fixture("settings_complete.xml")));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(settings.ReadFile(Write("bad.xml", c.content)));
        EXPECT_EQ(settings.GetAppVersion(), "1.0.2.3");
    }
    EXPECT_FALSE(settings.ReadFile(m_home / "missing.xml"));
    EXPECT_FALSE(Exists(SavedPath()));
}

TEST_F(SettingsTest, SaveRecordsVersionAndKeepsForeignElements)
{
    CSettings settings(m_context.m_directory);
    ASSERT_TRUE(settings.ReadFile(Fixture("settings_foreign.xml")));
    EXPECT_FALSE(Exists(SavedPath())) << "a complete file is not written by reading it";
    settings.SetAppVersion("2.0.0.1");
    ASSERT_TRUE(settings.SaveFile());

    CSettings reread(m_context.m_directory);
    ASSERT_TRUE(reread.ReadFile(SavedPath()));
    EXPECT_EQ(reread.GetAppVersion(), "2.0.0.1");
    const wxXmlNode* root = reread.GetDocument().GetRoot();
    EXPECT_EQ(root->GetAttribute("channel"), "beta");
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"updater", "updateinfo", "application",
                                                          "application", "telemetry"}));
    int versions = 0;
    for (const wxXmlNode* app = root->GetChildren(); app; app = app->GetNext())
        for (const wxXmlNode* child = app->GetChildren(); child; child = child->GetNext())
            if (app->GetName() == "application" && child->GetName() == "version")
            {
                ++versions; // the empty <version/> of the second application included
                EXPECT_EQ(child->GetNodeContent(), "2.0.0.1");
            }
    EXPECT_EQ(versions, 2);
    const std::string text = ReadFile(SavedPath());
    for (const char* kept : {"<theme colour=\"dark\">night</theme>", "<build>4711</build>",
                             "<mirror>http://mirror.example.com/</mirror>",
                             "<telemetry enabled=\"false\"/>", "settings with elements"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

TEST_F(SettingsTest, SaveWithoutSettingsDocumentWritesNothing)
{
    CSettings settings(m_context.m_directory);
    EXPECT_FALSE(settings.SaveFile());
    EXPECT_FALSE(settings.ReadFile(Write("bad.xml", "<other/>")));
    EXPECT_FALSE(settings.SaveFile());
    EXPECT_FALSE(Exists(SavedPath()));
}

TEST_F(SettingsTest, Compare)
{
    const std::string newer =
        Write("newer.xml",
              SettingsXml(COMPLETE_UPDATER + COMPLETE_INFO +
                          "<application><name>T</name><version>1.2.0.0</version></application>"));
    const std::string older =
        Write("older.xml",
              SettingsXml(COMPLETE_UPDATER + COMPLETE_INFO +
                          "<application><name>T</name><version>1.1.9.9</version></application>"));
    const std::string broken = Write("broken.xml", "<update-settings>");
    const std::string missing = m_home / "missing.xml";
    const struct
    {
        std::string first, second;
        int expected;
    } cases[] = {
        {newer, older, 1},    {older, newer, 0},      {newer, newer, 0},   {missing, older, -2},
        {newer, missing, -2}, {missing, missing, -2}, {broken, older, -1}, {newer, broken, -1},
    };
    CSettings settings(m_context.m_directory);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first + " vs " + c.second);
        EXPECT_EQ(settings.Compare(c.first, c.second), c.expected);
    }
    EXPECT_EQ(settings.GetAppVersion(), "") << "Compare uses instances of its own";
}

// A shipped file that lacks optional elements meets a working copy that
// records a newer version: comparing them, and reading the shipped file,
// write nothing, so the recorded version stays. (A completed shipped
// document saved over the working copy would offer and install the same
// update on every start.)
TEST_F(SettingsTest, TheShippedFileNeverOverwritesTheWorkingCopy)
{
    const std::string shipped =
        Write("shipped.xml",
              SettingsXml("<updater><runmode>full</runmode></updater>"
                          "<application><name>T</name><version>1.0.0.0</version></application>"));
    const std::string recorded =
        SettingsXml(COMPLETE_UPDATER + COMPLETE_INFO +
                    "<application><name>T</name><version>2.0.0.0</version></application>");
    tarnfold_test::WriteFile(SavedPath(), recorded);

    CSettings settings(m_context.m_directory);
    EXPECT_EQ(settings.Compare(shipped, SavedPath()), 0);
    EXPECT_EQ(settings.Compare(SavedPath(), shipped), 1);
    EXPECT_EQ(ReadFile(SavedPath()), recorded);
    CSettings shippedSettings(m_context.m_directory);
    ASSERT_TRUE(shippedSettings.ReadFile(shipped));
    EXPECT_EQ(shippedSettings.GetAppVersion(), "1.0.0.0");
    EXPECT_EQ(ReadFile(SavedPath()), recorded);
    EXPECT_EQ(ReadFile(shipped),
              SettingsXml("<updater><runmode>full</runmode></updater>"
                          "<application><name>T</name><version>1.0.0.0</version></application>"));
}

TEST_F(SettingsTest, CompareNeverWritesNotEvenAnIncompleteWorkingCopy)
{
    const std::string incomplete =
        SettingsXml("<application><name>T</name><version>5.0</version></application>");
    tarnfold_test::WriteFile(SavedPath(), incomplete);
    CSettings settings(m_context.m_directory);
    EXPECT_EQ(settings.Compare(SavedPath(), Fixture("settings_complete.xml")), 1);
    EXPECT_EQ(ReadFile(SavedPath()), incomplete);
}

// The write goes through a draft and a rename: a failure is reported and
// leaves neither a half file nor a draft.
TEST_F(SettingsTest, SaveReportsAFailedWrite)
{
    CSettings settings(m_context.m_directory);
    ASSERT_TRUE(settings.ReadFile(Fixture("settings_complete.xml")));
    settings.SetAppVersion("3.0");
    ASSERT_TRUE(settings.SaveFile());
    EXPECT_NE(ReadFile(SavedPath()).find("<version>3.0</version>"), std::string::npos);

    // A folder where the file should be: the rename cannot replace it.
    std::filesystem::remove(SavedPath());
    std::filesystem::create_directory(SavedPath());
    EXPECT_FALSE(settings.SaveFile());
    EXPECT_TRUE(std::filesystem::is_directory(SavedPath()));
    EXPECT_FALSE(Exists(UpdateDir() + ".settings.xml.tarnfold-draft"));
}

// The settings as two saves leave them: the same document with two
// versions, made large (a foreign element of 200 KiB, kept by every save):
// more than the small disk below has room for.
class SettingsInterruptedSave : public SettingsTest
{
protected:
    std::string Large(const std::string& version) const
    {
        return SettingsXml(COMPLETE_UPDATER + COMPLETE_INFO +
                           "<application><name>Tarnfold</name><version>" + version +
                           "</version></application><notes>" + std::string(200 * 1024, 'n') +
                           "</notes>");
    }
    // The working copy saved once with version (the exact bytes a save writes).
    std::string Saved(const std::string& version)
    {
        CSettings settings(m_context.m_directory);
        EXPECT_TRUE(settings.ReadFile(Write("large.xml", Large("0"))));
        settings.SetAppVersion(wxString::FromUTF8(version));
        EXPECT_TRUE(settings.SaveFile());
        return ReadFile(SavedPath());
    }
};

// The writer killed in the middle of writing the new bytes: a file-size
// limit below the new file's size makes the system end the process
// (SIGXFSZ) at that byte of its write, at several bytes of the save. The
// working copy is still the old save, whole.
TEST_F(SettingsInterruptedSave, WriterKilledInTheMiddleOfItsWriteLeavesTheOldFile)
{
    const std::string second = Saved("2.0"), first = Saved("1.0");
    ASSERT_NE(first, second);
    for (const rlim_t limit :
         {rlim_t(1), rlim_t(4096), rlim_t(second.size() / 2), rlim_t(second.size() - 1)})
    {
        SCOPED_TRACE("killed at byte " + std::to_string(limit));
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0)
        {
            CSettings settings(m_context.m_directory);
            if (!settings.ReadFile(SavedPath()))
                ::_exit(2);
            settings.SetAppVersion("2.0");
            const struct rlimit size = {limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
                ::_exit(3);
            settings.SaveFile();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            << "the writer was not stopped in its write: " << status;
        EXPECT_EQ(ReadFile(SavedPath()), first);
    }
}

// A disk that fills up during the save: the save fails, the old bytes are
// whole, and the space of the draft is given back.
TEST_F(SettingsInterruptedSave, FullDiskKeepsTheOldFile)
{
    CSettings settings(m_context.m_directory);
    ASSERT_TRUE(settings.ReadFile(Fixture("settings_complete.xml")));
    settings.SetAppVersion("1.0");
    ASSERT_TRUE(settings.SaveFile());
    const std::string old = ReadFile(SavedPath());

    // A small disk in the update folder, holding the saved file and a
    // filler that leaves less room than the large save needs.
    const tarnfold_test::SmallDisk disk(UpdateDir(), 256 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    tarnfold_test::WriteFile(SavedPath(), old);
    tarnfold_test::WriteFile(UpdateDir() + "filler", std::string(128 * 1024, 'f'));

    ASSERT_TRUE(settings.ReadFile(Write("large.xml", Large("0"))));
    settings.SetAppVersion("2.0");
    EXPECT_FALSE(settings.SaveFile());
    EXPECT_EQ(ReadFile(SavedPath()), old);
    EXPECT_FALSE(Exists(UpdateDir() + ".settings.xml.tarnfold-draft"));
    // What the failed save held is free again: a small save fits.
    ASSERT_TRUE(settings.ReadFile(SavedPath()));
    settings.SetAppVersion("3.0");
    EXPECT_TRUE(settings.SaveFile());
    EXPECT_NE(ReadFile(SavedPath()).find("<version>3.0</version>"), std::string::npos);
}

} // namespace tarnfold
