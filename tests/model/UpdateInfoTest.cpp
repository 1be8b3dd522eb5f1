// The manifest reader: general values, constants, lists with their
// carry-over, actions, events, failures with their log lines, and bounds.
#include "ModelTest.h"

#include "tarnfold/model/UpdateInfo.h"

#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/xml/xml.h>

#include <algorithm>
#include <functional>
#include <sstream>

namespace tarnfold
{

using tarnfold_test::Exists;

namespace
{
// Wraps body in an XML declaration and the update-info root element. The wrong-root case in
// InvalidManifests depends on this root being checked. Example: Manifest("<files/>") gives the
// declaration, then "<update-info><files/></update-info>" and a newline.
std::string Manifest(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>" + body + "</update-info>\n";
}

// Puts body inside a single files element of a manifest, so a case only has to spell out its file
// entries and actions.
std::string Files(const std::string& body)
{
    return Manifest("<files>" + body + "</files>");
}

// Casts through ActionAs, which yields null for an action of another kind (the read lambda further
// down tests its result for exactly that). On null it adds a non-fatal failure and still returns
// the null it got.
CActionDownload* Download(CAction* action)
{
    CActionDownload* download = ActionAs<CActionDownload>(action);
    EXPECT_NE(download, nullptr);
    return download;
}
} // namespace

// Works on the CUpdateInfo held by the fixture's context, so every read uses the context's
// directory layout and the log that LogLines reads.
class UpdateInfoTest : public ModelTest
{
protected:
    // Reads body (a whole manifest) as "updatefile.xml".
    bool Read(const std::string& manifest, bool reinstall = false)
    {
        // The manifest is always written under the same base name, and the expected log lines name
        // the file by that base name only. The reinstall flag is passed straight through to
        // ReadFile.
        return m_info.ReadFile(Write("updatefile.xml", manifest), reinstall);
    }
    std::string Expand(const std::string& text) const
    {
        // Resolves directory constants such as %app% with the context's layout, so expectations
        // compare against the already-expanded paths the reader stores.
        return m_context.m_directory.ReplaceDirectoryConstants(text).ToStdString();
    }

    // A reference, so Clear, the reads and the checks all act on the one object the context owns
    // and the cases share.
    CUpdateInfo& m_info = m_context.m_info;
};

// Reads the fixture that uses every part of a manifest, then checks the general values, the fields
// a later entry takes over from an earlier one, each action kind and the single event action.
TEST_F(UpdateInfoTest, CompleteManifest)
{
    ASSERT_TRUE(m_info.ReadFile(Fixture("manifest_complete.xml"), false));
    // A successful read leaves exactly two log lines, a start line and a success line.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Start parsing manifest_complete.xml",
                                                    "manifest_complete.xml succesfully parsed"}));
    EXPECT_EQ(m_info.GetNewVersion(), "2.1.0.0");
    EXPECT_EQ(m_info.GetAppCloseMode(), 2);
    EXPECT_FALSE(m_info.IsCheckSeparately());
    EXPECT_TRUE(m_info.IsShowErrors());
    EXPECT_FALSE(m_info.IsSelfUpdate());
    EXPECT_TRUE(m_info.IsForceUpdate());
    // FromUTF8 because the expected text holds non-ASCII characters and must compare as wide text.
    EXPECT_EQ(m_info.GetIntroduction(), wxString::FromUTF8("Faster sync. Größere Dateien."));
    EXPECT_EQ(m_info.GetConstantCount(), 2);

    // The second section gives only its name. The version, description and enable flag marked as
    // carried over come from the section before it.
    ASSERT_EQ(m_info.GetSectionCount(), 2);
    CSection* help = m_info.GetSection(1);
    EXPECT_EQ(help->GetName(), "help");
    EXPECT_EQ(help->GetVersion(), "2.1.0.0") << "carried over";
    EXPECT_EQ(help->GetDescription(), "The application") << "carried over";
    EXPECT_FALSE(help->GetCheck());
    EXPECT_FALSE(help->GetSelectedByUser());
    EXPECT_FALSE(help->GetEnable()) << "carried over";
    EXPECT_TRUE(m_info.GetSection(0)->GetSelectedByUser());

    // The first entry is the application binary, with its actions in document order: download,
    // copy, chmod.
    ASSERT_EQ(m_info.GetFileCount(), 2);
    CFileData* app = m_info.GetFileData(0);
    EXPECT_EQ(app->GetFullPath(), Expand("%app%Tarnfold"));
    EXPECT_EQ(app->GetFileHash(), "0123456789abcdef0123456789ABCDEF");
    ASSERT_EQ(app->GetActionCount(), 3);
    CActionDownload* download = Download(app->GetAction(0));
    // Each location child of a download action adds one location, kept in the order they appear.
    ASSERT_EQ(download->GetDownloadLocationCount(), 2);
    EXPECT_EQ(download->GetDownloadLocation(0), "http://updates.example.com/2.1.0/files/Tarnfold");
    EXPECT_EQ(download->GetDownloadLocation(1), "http://mirror.example.com/Tarnfold");
    EXPECT_EQ(download->GetDownloadDestination(), TempFolder() + "Tarnfold");
    EXPECT_TRUE(download->IsDelete());
    ASSERT_EQ(app->GetAction(1)->GetType(), ACTION_COPY);
    auto* copy = ActionAs<CActionCopy>(app->GetAction(1));
    EXPECT_EQ(copy->GetOldLocation(), TempFolder() + "Tarnfold");
    EXPECT_EQ(copy->GetNewLocation(), Expand("%app%Tarnfold"));
    EXPECT_TRUE(copy->IsOverwrite());
    ASSERT_EQ(app->GetAction(2)->GetType(), ACTION_CHMOD);
    EXPECT_EQ(ActionAs<CActionChmod>(app->GetAction(2))->GetLocation(), Expand("%app%Tarnfold"));

    // The second entry takes over its hash and section from the first. Its own single action is a
    // delete that asks for confirmation.
    CFileData* old = m_info.GetFileData(1);
    EXPECT_EQ(old->GetFileHash(), app->GetFileHash()) << "carried over";
    EXPECT_EQ(old->GetSection(), "core") << "carried over";
    ASSERT_EQ(old->GetActionCount(), 1);
    ASSERT_EQ(old->GetAction(0)->GetType(), ACTION_DELETE);
    EXPECT_TRUE(ActionAs<CActionDelete>(old->GetAction(0))->IsAskConfirmation());

    // The static_cast below assumes the action is a setmode one. The event case in ValidManifests
    // checks the type before it casts.
    CEventData* event = Events();
    ASSERT_EQ(event->GetEventActionCount(), 1);
    EXPECT_EQ(static_cast<CEventActionSetMode*>(event->GetEventAction(0))->GetMode(), "silent");
}

// After a successful read the info reports itself loaded and remembers the path. Clear must undo
// both and drop files, constants and event actions.
TEST_F(UpdateInfoTest, ClearForgetsTheManifest)
{
    ASSERT_TRUE(m_info.ReadFile(Fixture("manifest_complete.xml"), false));
    EXPECT_TRUE(m_info.IsLoaded());
    EXPECT_EQ(m_info.GetPath(), Fixture("manifest_complete.xml"));

    m_info.Clear();
    EXPECT_FALSE(m_info.IsLoaded());
    EXPECT_EQ(m_info.GetPath(), "");
    EXPECT_EQ(m_info.GetFileCount(), 0);
    EXPECT_EQ(m_info.GetConstantCount(), 0);
    // Self-update reads true here, as it does for a manifest without a general element. Clear
    // restores the defaults rather than zeroing every flag.
    EXPECT_TRUE(m_info.IsSelfUpdate());
    EXPECT_EQ(Events()->GetEventActionCount(), 0);
}

// One manifest and what must hold after it was read successfully.
struct ValidCase
{
    // Shown through SCOPED_TRACE so a failing expectation names its case.
    const char* label;
    std::string manifest;
    // Run only after the read succeeded and the success line was logged. Lambdas that capture this
    // use fixture helpers such as Events, UpdateDir or Expand.
    std::function<void(CUpdateInfo&)> check;
    // Passed to ReadFile. Only the reinstall case sets it.
    bool reinstall = false;
};

// Each case starts from a cleared info. Together the cases show that closeapplication changes the
// mode only for the exact text "true", that a later unknown text leaves it alone, and that a
// foreign element ends a list of files, actions or sections while an XML comment does not.
TEST_F(UpdateInfoTest, ValidManifests)
{
    // Left unclosed on purpose: each case appends its own children, such as overwrite, and then
    // the closing action tag. Both paths lie inside the allowed folders.
    const std::string copyAction = "<action type=\"copy\"><oldlocation>%updatertemp%a</oldlocation>"
                                   "<newlocation>%app%b</newlocation>";
    const ValidCase cases[] = {
        {"no general element", Manifest("<files/>"),
         [](CUpdateInfo& i)
         {
             // Without a general element the values keep their defaults: no version, close mode 0,
             // self-update on, separate check off.
             EXPECT_EQ(i.GetNewVersion(), "");
             EXPECT_EQ(i.GetAppCloseMode(), 0);
             EXPECT_TRUE(i.IsSelfUpdate());
             EXPECT_FALSE(i.IsCheckSeparately());
         }},
        {"closeapplication TRUE leaves the mode",
         Manifest("<general><closeapplication>TRUE</closeapplication></general>"),
         [](CUpdateInfo& i) { EXPECT_EQ(i.GetAppCloseMode(), 0); }},
        {"closeapplication true, then unknown text",
         Manifest("<general><closeapplication>true</closeapplication>"
                  "<closeapplication>maybe</closeapplication></general>"),
         [](CUpdateInfo& i) { EXPECT_EQ(i.GetAppCloseMode(), 1); }},
        {"yes/no values are true unless exactly false",
         Manifest("<general><checkseparately/><showerrors>False</showerrors>"
                  "<selfupdate>false</selfupdate><forceupdate>no</forceupdate></general>"),
         [](CUpdateInfo& i)
         {
             // These flags are true unless the text is exactly "false". The empty checkseparately,
             // the capitalised "False" and "no" all read as true.
             EXPECT_TRUE(i.IsCheckSeparately());
             EXPECT_TRUE(i.IsShowErrors());
             EXPECT_FALSE(i.IsSelfUpdate());
             EXPECT_TRUE(i.IsForceUpdate());
         }},
        {"constant applies only after its definition",
         Manifest("<general><version>%root%</version></general>"
                  "<constant><constant name=\"%root%\" value=\"/tmp/pkg\"/></constant>"
                  "<files><file name=\"a\" loaction=\"%root%/a.bin\"/></files>"),
         [](CUpdateInfo& i)
         {
             // The version is read before the constant element and keeps "%root%" literally. The
             // file's location comes after it and is expanded: "%root%/a.bin" becomes
             // "/tmp/pkg/a.bin".
             EXPECT_EQ(i.GetNewVersion(), "%root%");
             EXPECT_EQ(i.GetFileData(0)->GetFullPath(), "/tmp/pkg/a.bin");
         }},
        {"a constant's value uses earlier constants, then directories",
         Manifest("<constant><constant name=\"$a\" value=\"%updater%x\"/>"
                  "<constant name=\"$b\" value=\"$a/y\"/><constant name=\"$c\" value=\"\"/>"
                  "<other/><constant name=\"$d\"/></constant>"
                  "<general><version>$b</version></general>"),
         [this](CUpdateInfo& i)
         {
             // $c has an empty value; $d carries $c's (empty) value over.
             EXPECT_EQ(i.GetConstantCount(), 2);
             // Expansion at definition time, first by earlier constants, then by directory
             // constants: $b is "$a/y", which becomes "%updater%x/y" and then the update directory
             // plus "x/y".
             EXPECT_EQ(i.GetNewVersion(), UpdateDir() + "x/y");
             // The stored value of $a is already expanded, so replacing custom constants alone
             // gives the full path.
             EXPECT_EQ(i.ReplaceCustomConstants("$a"), UpdateDir() + "x");
         }},
        {"loaction carries over, empty at the start",
         Files("<file name=\"a\"/><file name=\"b\" loaction=\"/p/b\"/><file name=\"c\"/>"),
         [](CUpdateInfo& i)
         {
             // The location attribute carries over from the previous file, and there is nothing to
             // carry for the first one. So a gets an empty path, and c takes b's "/p/b" while
             // keeping its own name.
             ASSERT_EQ(i.GetFileCount(), 3);
             EXPECT_EQ(i.GetFileData(0)->GetFullPath(), "");
             EXPECT_EQ(i.GetFileData(2)->GetFullPath(), "/p/b");
             EXPECT_EQ(i.GetFileData(2)->GetName(), "c");
         }},
        {"action type carries over across files",
         Files("<file name=\"a\"><action type=\"delete\"><location>%app%x</location></action>"
               "</file><file name=\"b\"><action><location>%app%y</location></action></file>"),
         [](CUpdateInfo& i)
         {
             // An action without a type attribute takes the type of the previous action, even one
             // in an earlier file. Here that makes b's action a delete.
             ASSERT_EQ(i.GetFileData(1)->GetActionCount(), 1);
             EXPECT_EQ(i.GetFileData(1)->GetAction(0)->GetType(), ACTION_DELETE);
         }},
        {"actions end at a foreign element",
         Files("<file name=\"a\">" + copyAction + "</action>" + copyAction + "</action><note/>" +
               copyAction + "</action></file>"),
         [](CUpdateInfo& i) { EXPECT_EQ(i.GetFileData(0)->GetActionCount(), 2); }},
        {"files end at a foreign element", Files("<file name=\"a\"/><note/><file name=\"b\"/>"),
         [](CUpdateInfo& i) { EXPECT_EQ(i.GetFileCount(), 1); }},
        {"comments do not end a list",
         Files("<file name=\"a\"/><!-- b is gone --><file name=\"c\"/>"),
         [](CUpdateInfo& i) { EXPECT_EQ(i.GetFileCount(), 2); }},
        {"sections end at a foreign element; check and enable",
         Manifest("<sections><section name=\"s\" check=\"False\" enable=\"false\"/>"
                  "<section name=\"t\"/><x/><section name=\"u\"/></sections><sections/>"),
         [](CUpdateInfo& i)
         {
             // The sections list ends at the foreign x element, so u is never read, and the empty
             // second sections element adds nothing. check="False" still counts as checked. t has
             // no enable attribute and takes s's false.
             ASSERT_EQ(i.GetSectionCount(), 2);
             EXPECT_TRUE(i.GetSection(0)->GetCheck());
             EXPECT_FALSE(i.GetSection(1)->GetEnable());
         }},
        {"unknown action types are ignored",
         Files("<file name=\"a\"><action type=\"move\"><location/></action></file>"),
         [](CUpdateInfo& i)
         {
             // An unknown type stores no action, yet the file stays and the read succeeds.
             ASSERT_EQ(i.GetFileCount(), 1);
             EXPECT_EQ(i.GetFileData(0)->GetActionCount(), 0);
         }},
        {"reinstall creates no download actions",
         Files(
             "<file name=\"a\"><action type=\"download\"><location>http://h/a</location></action>" +
             copyAction + "</action><action type=\"chmod\"/></file>"),
         [](CUpdateInfo& i)
         {
             // With reinstall the download is skipped and the copy and chmod stay, in order.
             // IsReinstall reports the flag given to ReadFile.
             ASSERT_EQ(i.GetFileData(0)->GetActionCount(), 2);
             EXPECT_EQ(i.GetFileData(0)->GetAction(0)->GetType(), ACTION_COPY);
             EXPECT_TRUE(i.IsReinstall());
         },
         true},
        {"copy overwrite: absent, empty, true, other",
         Files("<file name=\"a\">" + copyAction + "</action>" + copyAction +
               "<overwrite/></action>" + copyAction + "<overwrite>true</overwrite></action>" +
               copyAction + "<overwrite>yes</overwrite></action></file>"),
         [](CUpdateInfo& i)
         {
             // Only the exact text "true" sets overwrite. An absent element, an empty one and
             // "yes" all leave it false.
             const bool expected[] = {false, false, true, false};
             for (int n = 0; n < 4; ++n)
                 EXPECT_EQ(ActionAs<CActionCopy>(i.GetFileData(0)->GetAction(n))->IsOverwrite(),
                           expected[n])
                     << n;
         }},
        {"actions without children; paths with backslashes",
         Files("<file name=\"a\"><action type=\"copy\"/><action type=\"delete\"/>"
               "<action type=\"delete\"><location>%app%x\\y</location><askuser>no</askuser>"
               "</action><action type=\"chmod\"><location>%app%z</location><askuser>true</askuser>"
               "</action></file>"),
         [this](CUpdateInfo& i)
         {
             // Actions with no children are stored with empty locations. Compare InvalidManifests,
             // where an empty location element refuses the file. The C++ "x\\y" is a single
             // backslash in the XML, and it is stored as a slash. The chmod action reports no
             // confirmation here even with askuser "true".
             CFileData* f = i.GetFileData(0);
             ASSERT_EQ(f->GetActionCount(), 4);
             EXPECT_EQ(ActionAs<CActionCopy>(f->GetAction(0))->GetOldLocation(), "");
             EXPECT_EQ(ActionAs<CActionDelete>(f->GetAction(1))->GetLocation(), "");
             auto* del = ActionAs<CActionDelete>(f->GetAction(2));
             EXPECT_EQ(del->GetLocation(), Expand("%app%x/y"));
             EXPECT_FALSE(del->IsAskConfirmation());
             EXPECT_FALSE(ActionAs<CActionChmod>(f->GetAction(3))->IsAskConfirmation());
         }},
        {"download without destination or location",
         Files("<file name=\"a\"><action type=\"download\"/></file>"),
         [](CUpdateInfo& i)
         {
             // A download with no children has no locations and an empty destination. A
             // destination given without a location yields the temp folder instead (see
             // DownloadDestination).
             CActionDownload* d = Download(i.GetFileData(0)->GetAction(0));
             EXPECT_EQ(d->GetDownloadLocationCount(), 0);
             EXPECT_EQ(d->GetDownloadDestination(), "");
         }},
        {"events: modes in order over two onnewversion elements",
         Manifest("<events><onnewversion><action type=\"setmode\"><mode>full</mode></action>"
                  "<action><mode>silent</mode></action>"
                  "<action type=\"other\"><mode>x</mode></action></onnewversion><foo/>"
                  "<onnewversion><action type=\"setmode\"><x/><mode>late</mode></action>"
                  "<action type=\"setmode\"/><note/><action type=\"setmode\"/></onnewversion>"
                  "</events>"),
         [this](CUpdateInfo&)
         {
             // The actions of both onnewversion elements go into one list, and the foo element
             // between them does not end it. The action without a type is taken as setmode, while
             // the "other" action adds nothing. The second element contributes two empty modes,
             // four in all.
             CEventData* e = Events();
             std::vector<std::string> modes;
             for (int n = 0; n < e->GetEventActionCount(); ++n)
             {
                 EXPECT_EQ(e->GetEventAction(n)->GetType(), EVENTACTION_SETMODE);
                 modes.push_back(static_cast<CEventActionSetMode*>(e->GetEventAction(n))
                                     ->GetMode()
                                     .ToStdString());
             }
             EXPECT_EQ(modes, (std::vector<std::string>{"full", "silent", "", ""}));
         }},
        {"empty events element", Manifest("<events/>"),
         [this](CUpdateInfo&) { EXPECT_EQ(Events()->GetEventActionCount(), 0); }},
    };
    // Clear before each case, so constants, carried-over values and event actions from the
    // previous case cannot leak in.
    for (const ValidCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        m_info.Clear();
        ASSERT_TRUE(Read(c.manifest, c.reinstall));
        // The last log line is checked rather than the whole log, because the log is not reopened
        // between these cases.
        EXPECT_EQ(LogLines().back(), "updatefile.xml succesfully parsed");
        c.check(m_info);
    }
}

// Seven download actions (all but the first take their type by carry-over). Each shows how the
// destination is settled: an unusable folder falls back to the temp folder under the file name of
// the last location read so far, or to the bare temp folder when no location has been read yet.
TEST_F(UpdateInfoTest, DownloadDestination)
{
    // A regular file where a folder would have to be makes the folder impossible.
    tarnfold_test::WriteFile(UpdateDir() + "blocker", "");
    // Its folder would have to be made inside a regular file, so that folder can never exist.
    const std::string blocked = UpdateDir() + "blocker/sub/x.bin";
    // Single backslashes in folders that do not exist yet: a valid destination inside the update
    // folder.
    const std::string creatable = UpdateDir() + "new\\deeper\\x.bin";
    // In the home folder, outside the update folder.
    const std::string outside = m_home / "elsewhere/x.bin";
    ASSERT_TRUE(Read(Files("<file name=\"a\"><action type=\"download\">"
                           "<location>http://h/dir/first.bin</location><destination>" +
                           blocked +
                           "</destination><location>http://h/second.bin</location>"
                           "</action><action><destination>" +
                           creatable +
                           "</destination></action>"
                           "<action><destination>" +
                           blocked +
                           "</destination></action>"
                           "<action><destination>nofolder.bin</destination>"
                           "<location>http://h/late.bin</location></action>"
                           "<action><location>http://h/o.bin</location><destination>" +
                           outside +
                           "</destination></action>"
                           "<action><destination>%updatertemp%a/./../b.bin</destination></action>"
                           "<action><location>http://h/u.bin</location>"
                           "<destination>%updatertemp%../../u.bin</destination></action>"
                           "</file>")));
    CFileData* f = m_info.GetFileData(0);
    ASSERT_EQ(f->GetActionCount(), 7);
    EXPECT_EQ(Download(f->GetAction(0))->GetDownloadDestination(), TempFolder() + "first.bin");
    EXPECT_EQ(Download(f->GetAction(0))->GetDownloadLocationCount(), 2);
    // Kept as written, with the backslashes turned into slashes, and the folders are only checked,
    // not made.
    EXPECT_EQ(Download(f->GetAction(1))->GetDownloadDestination(),
              UpdateDir() + "new/deeper/x.bin");
    EXPECT_FALSE(Exists(UpdateDir() + "new")) << "reading creates no folder";
    EXPECT_EQ(Download(f->GetAction(2))->GetDownloadDestination(), TempFolder())
        << "no location read yet";
    // The destination comes before the action's location, so there is no name yet and only the
    // temp folder is used.
    EXPECT_EQ(Download(f->GetAction(3))->GetDownloadDestination(), TempFolder());
    // Outside the update directory: as a folder that cannot be created.
    EXPECT_EQ(Download(f->GetAction(4))->GetDownloadDestination(), TempFolder() + "o.bin");
    EXPECT_FALSE(Exists(m_home / "elsewhere"));
    // "a/./../b.bin" normalises back into the temp folder itself.
    EXPECT_EQ(Download(f->GetAction(5))->GetDownloadDestination(), TempFolder() + "b.bin");
    // Two levels above the temp folder lies outside the update folder, so the temp folder is used
    // under the location's name.
    EXPECT_EQ(Download(f->GetAction(6))->GetDownloadDestination(), TempFolder() + "u.bin");
    const std::vector<std::string> log = LogLines();
    // The fallback is logged with the destination as written.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "download destination outside the update folder, the temp folder is "
                        "used instead: " +
                            outside),
              log.end());
}

// A layout where the home folder lies outside the bundle's parent folder,
// with a link in the bundle pointing out of it.
class PathConfinementTest : public ::testing::Test
{
protected:
    // A bundle layout under a temp root: the updater runs from Contents/MacOS, and the home folder
    // lies beside Applications. The out link inside the bundle resolves to a folder outside it, so
    // a path through it only looks as if it stays in the bundle.
    void SetUp() override
    {
        // The home folder gets the Application Support folder that the update folder is made in
        // (see the stored %updater% paths).
        std::filesystem::create_directories(m_root / "home/Library/Application Support/Tarnfold2");
        std::filesystem::create_directories(m_root / "Applications/Client.app/Contents/MacOS");
        std::filesystem::create_directories(m_root / "outside");
        std::filesystem::create_directory_symlink(m_root / "outside",
                                                  m_root / "Applications/Client.app/Contents/out");
        ASSERT_TRUE(m_layout.Init(
            wxString::FromUTF8(m_root / "Applications/Client.app/Contents/MacOS/updater"),
            wxString::FromUTF8(m_root / "home")));
        ASSERT_TRUE(m_layout.CreateUpdateDirectory());
    }
    // Reads the manifest; the log lines it left.
    bool Read(const std::string& manifest, std::vector<std::string>& lines)
    {
        // A fresh log file for each read, so the lines returned come from this read only. It is
        // closed before being read so everything written is in the file.
        tarnfold_test::WriteFile(m_root / "updatefile.xml", manifest);
        m_log.CreateLog(wxString::FromUTF8(m_root / "read.txt"));
        m_info.Clear();
        const bool read = m_info.ReadFile(wxString::FromUTF8(m_root / "updatefile.xml"), false);
        m_log.CloseLog();
        const std::string text = tarnfold_test::ReadFile(m_root / "read.txt");
        lines.clear();
        // Each line is the text after a CRLF up to the next CRLF or the end, and whatever comes
        // before the first CRLF is dropped. Example: "H\r\nA\r\nB" gives {"A", "B"}. A trailing
        // CRLF would add an empty line.
        for (size_t at = text.find("\r\n"); at != std::string::npos;)
        {
            const size_t next = text.find("\r\n", at + 2);
            lines.push_back(text.substr(at + 2, next == std::string::npos ? next : next - at - 2));
            at = next;
        }
        return read;
    }
    // Uses this fixture's own layout, not a context's.
    wxString Expand(const std::string& path) const
    {
        return m_layout.ReplaceDirectoryConstants(wxString::FromUTF8(path));
    }

    tarnfold_test::TempDir m_root;
    CUpdateDirectory m_layout;
    CLog m_log;
    CEventInfo m_events;
    // Declared after the layout, log and event store it refers to, so those are constructed before
    // it.
    CUpdateInfo m_info{m_layout, m_log, m_events};
};

// Every path an action touches, for every way out: the manifest is refused
// like one with a malformed action, with a line naming the path.
TEST_F(PathConfinementTest, PathsOutsideTheFoldersMakeTheManifestUnusable)
{
    // Each path leads out of the allowed folders: an absolute file in home, a system file,
    // climbing up from every directory constant, a walk through the bundle's out link with slashes
    // and with backslashes, a relative path, and an absolute path that goes up into home.
    // "%updater%../x" being refused shows that only the update folder itself is allowed, not its
    // parent.
    const std::string hostile[] = {m_root / "home/.profile",
                                   "/etc/passwd",
                                   "%app%../../../../x",
                                   "%updaterres%../../../../../../x",
                                   "%tarnfold_app%../x",
                                   "%updater%../x",
                                   "%updatertemp%../../../x",
                                   "%app%../out/x",
                                   "%app%..\\out\\x",
                                   "relative.bin",
                                   m_root / "Applications/../home/x"};
    // Puts the path into one of four places: a copy's new location, a copy's old location, a
    // delete location or a chmod location.
    const std::function<std::string(const std::string&)> actions[] = {
        [](const std::string& p)
        {
            return "<action type=\"copy\"><oldlocation>%updatertemp%a</oldlocation><newlocation>" +
                   p + "</newlocation></action>";
        },
        [](const std::string& p)
        {
            return "<action type=\"copy\"><oldlocation>" + p +
                   "</oldlocation><newlocation>%app%a</newlocation></action>";
        },
        [](const std::string& p)
        { return "<action type=\"delete\"><location>" + p + "</location></action>"; },
        [](const std::string& p)
        { return "<action type=\"chmod\"><location>" + p + "</location></action>"; }};
    for (const auto& action : actions)
        for (const std::string& path : hostile)
        {
            SCOPED_TRACE(action(path));
            std::vector<std::string> lines;
            EXPECT_FALSE(Read(Files("<file name=\"a\">" + action(path) + "</file>"), lines));
            // The logged path is the expanded text with backslashes turned into slashes but not
            // normalised. Example: "%app%..\\out\\x" logs the app folder followed by "../out/x".
            std::string written = Expand(path).ToStdString();
            std::replace(written.begin(), written.end(), '\\', '/');
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "Start parsing updatefile.xml",
                                 "UPDATEFILE PARSE ERROR: path outside the application and "
                                 "update folders: " +
                                     written,
                                 "updatefile.xml NOT succesfully parsed"}));
        }
}

// What the directory constants are for keeps working, stored normalised.
TEST_F(PathConfinementTest, PathsInsideTheFoldersAreStoredNormalised)
{
    // Every case leads to a place that counts as inside: the whole bundle, including its
    // Resources, the folder that holds the bundle (Other.app beside Client.app), and the update
    // folder in home. Dots, backslashes and doubled slashes are removed from what is stored.
    const struct
    {
        std::string written;
        std::string stored; // below the test's root
    } cases[] = {
        {"%app%Tarnfold", "/Applications/Client.app/Contents/MacOS/Tarnfold"},
        {"%app%../Resources/readme.txt", "/Applications/Client.app/Contents/Resources/readme.txt"},
        {"%updaterres%logo.bmp", "/Applications/Client.app/Contents/Resources/update/res/logo.bmp"},
        {"%tarnfold_app%Helper.app/x", "/Applications/Helper.app/x"},
        {"%app%../../../Other.app", "/Applications/Other.app"},
        {"%updater%saved/x.dat", "/home/Library/Application Support/Tarnfold2/update/saved/x.dat"},
        {"%updatertemp%.\\a//b", "/home/Library/Application Support/Tarnfold2/update/temp/a/b"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.written);
        std::vector<std::string> lines;
        // One text in all four path fields, so a single read checks that each field is normalised
        // the same way.
        ASSERT_TRUE(Read(Files("<file name=\"a\"><action type=\"copy\"><oldlocation>" + c.written +
                               "</oldlocation><newlocation>" + c.written +
                               "</newlocation></action><action type=\"delete\"><location>" +
                               c.written + "</location></action><action type=\"chmod\"><location>" +
                               c.written + "</location></action></file>"),
                         lines));
        const CFileData* file = m_info.GetFileData(0);
        // The expected values are relative to the temp root, which is added in front here.
        const wxString stored = wxString::FromUTF8(m_root.path() + c.stored);
        EXPECT_EQ(ActionAs<CActionCopy>(file->GetAction(0))->GetOldLocation(), stored);
        EXPECT_EQ(ActionAs<CActionCopy>(file->GetAction(0))->GetNewLocation(), stored);
        EXPECT_EQ(ActionAs<CActionDelete>(file->GetAction(1))->GetLocation(), stored);
        EXPECT_EQ(ActionAs<CActionChmod>(file->GetAction(2))->GetLocation(), stored);
    }
}

struct InvalidCase
{
    // Shown through SCOPED_TRACE.
    const char* label;
    std::string manifest;
    std::vector<std::string> errorLines; // between "Start parsing" and "NOT succesfully parsed"
};

// Each manifest is refused. A missing root or general element logs its own error line. The other
// cases, such as an empty location or askuser element or a constant element without children, log
// no line between start and failure.
TEST_F(UpdateInfoTest, InvalidManifests)
{
    // Also the line for a general element that is present but empty, even when a valid one came
    // first.
    const std::string general = "UPDATEFILE PARSE ERROR: general information node not found";
    const InvalidCase cases[] = {
        {"wrong root",
         "<update><general><version>1</version></general></update>",
         {"UPDATEFILE PARSE ERROR: updateinfo node not found"}},
        {"empty general", Manifest("<general/>"), {general}},
        {"empty general after a valid one",
         Manifest("<general><version>1</version></general><general></general>"),
         {general}},
        {"constant without children", Manifest("<constant/>"), {}},
        {"empty oldlocation",
         Files("<file name=\"a\"><action type=\"copy\"><oldlocation/><newlocation>b</newlocation>"
               "</action></file>"),
         {}},
        {"empty newlocation",
         Files(
             "<file name=\"a\"><action type=\"copy\"><newlocation></newlocation></action></file>"),
         {}},
        {"empty delete location",
         Files("<file name=\"a\"><action type=\"delete\"><location/></action></file>"),
         {}},
        {"empty chmod location",
         Files("<file name=\"a\"><action type=\"chmod\"><location/></action></file>"),
         {}},
        {"empty askuser",
         Files("<file name=\"a\"><action type=\"delete\"><location>%app%x</location><askuser/>"
               "</action></file>"),
         {}},
    };
    for (const InvalidCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The log is reopened before each case so the expected list can begin with this case's
        // start line.
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        m_info.Clear();
        EXPECT_FALSE(Read(c.manifest));
        std::vector<std::string> expected{"Start parsing updatefile.xml"};
        expected.insert(expected.end(), c.errorLines.begin(), c.errorLines.end());
        expected.push_back("updatefile.xml NOT succesfully parsed");
        EXPECT_EQ(LogLines(), expected);
    }
}

// A copy action with an empty old location fails the read at file b. The version and file a were
// read before that and are not taken back.
TEST_F(UpdateInfoTest, WhatWasReadBeforeAFailureStays)
{
    EXPECT_FALSE(Read(Manifest("<general><version>3.0</version></general>"
                               "<files><file name=\"a\"/><file name=\"b\"><action type=\"copy\">"
                               "<oldlocation/></action></file></files>")));
    EXPECT_EQ(m_info.GetNewVersion(), "3.0");
    EXPECT_EQ(m_info.GetFileCount(), 1);
}

// A missing file and XML that does not parse both fail before parsing starts: only the start line
// is logged, with no failure line, and the info stays unloaded. The log is not reopened, so both
// start lines add up.
TEST_F(UpdateInfoTest, UnloadableFileLogsOnlyTheStart)
{
    EXPECT_FALSE(m_info.ReadFile(wxString::FromUTF8(m_home / "dir/missing.xml"), false));
    EXPECT_FALSE(Read("<update-info><general>"));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Start parsing missing.xml",
                                                    "Start parsing updatefile.xml"}));
    EXPECT_FALSE(m_info.IsLoaded());
}

// A manifest holding count items of one bounded list.
struct BoundCase
{
    const char* label;
    // The largest count that is still accepted.
    int bound;
    // Builds a manifest with count items of the list.
    std::function<std::string(int count)> manifest;
    // The only error line expected when there is one item too many.
    std::string line;
    // How many items the info kept after the read.
    std::function<int(CUpdateInfo&)> stored;
};

// At exactly the bound the manifest reads and keeps every item. One more refuses the whole
// manifest with the bound's own line, and never more than the bound is kept.
TEST_F(UpdateInfoTest, BoundsAreEnforcedNotTruncated)
{
    // Joins item(0) to item(count - 1). Example: count 2 with the constant item gives the
    // definitions of "$0$" and "$1$".
    auto repeat = [](int count, const std::function<std::string(int)>& item)
    {
        std::string text;
        for (int n = 0; n < count; ++n)
            text += item(n);
        return text;
    };
    const BoundCase cases[] = {
        {"constants", CUpdateInfo::MAX_CONSTANTS,
         [&](int count)
         {
             return Manifest("<constant>" +
                             repeat(count,
                                    [](int n) {
                                        // Distinct names, so each item defines a new constant.
                                        return "<constant name=\"$" + std::to_string(n) +
                                               "$\" value=\"v\"/>";
                                    }) +
                             "</constant>");
         },
         "UPDATEFILE PARSE ERROR: more than 4096 constants",
         [](CUpdateInfo& i) { return i.GetConstantCount(); }},
        {"event actions", 1024,
         [&](int count)
         {
             return Manifest("<events><onnewversion>" +
                             repeat(count,
                                    [](int) {
                                        return std::string(
                                            "<action type=\"setmode\"><mode>m</mode></action>");
                                    }) +
                             "</onnewversion></events>");
         },
         "UPDATEFILE PARSE ERROR: more than 1024 event actions",
         [this](CUpdateInfo&) { return Events()->GetEventActionCount(); }},
    };
    for (const BoundCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        m_info.Clear();
        // The first read is not checked against the log. The log is reopened only before the
        // over-the-bound read, whose lines are compared in full.
        ASSERT_TRUE(Read(c.manifest(c.bound)));
        EXPECT_EQ(c.stored(m_info), c.bound);

        m_info.Clear();
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        EXPECT_FALSE(Read(c.manifest(c.bound + 1)));
        EXPECT_LE(c.stored(m_info), c.bound) << "nothing is stored past the bound";
        EXPECT_EQ(LogLines(), (std::vector<std::string>{"Start parsing updatefile.xml", c.line,
                                                        "updatefile.xml NOT succesfully parsed"}));
    }
}

TEST_F(UpdateInfoTest, ConstantExpansionIsBounded)
{
    // The bound applies to a value once constants are replaced. It is reached by a chain of
    // constants, by a plain long text and by a directory constant added at the end.
    const std::string line =
        "UPDATEFILE PARSE ERROR: more than 65536 characters in a value after constant replacement";
    // Each constant is ten copies of the one before: 10^20 characters at the end.
    std::string chain = "<constant><constant name=\"%c0%\" value=\"xxxxxxxxxx\"/>";
    // Constant n is ten references to constant n-1, so c1 is 100 characters, c2 1,000 and so on.
    // The read has to refuse the chain without getting to c19.
    for (int n = 1; n < 20; ++n)
    {
        std::string value;
        for (int k = 0; k < 10; ++k)
            value += "%c" + std::to_string(n - 1) + "%";
        chain += "<constant name=\"%c" + std::to_string(n) + "%\" value=\"" + value + "\"/>";
    }
    chain += "</constant>";
    // A delete location, so the long text is treated as a path.
    auto location = [](const std::string& text)
    {
        return Files("<file name=\"f\"><action type=\"delete\"><location>" + text +
                     "</location></action></file>");
    };
    const struct
    {
        const char* label;
        std::string manifest;
        bool valid;
    } cases[] = {
        {"constant chain", Manifest(chain), false},
        // No path of this length can be checked on disk: the limit is
        // shown on a version.
        {"value at the limit",
         Manifest("<general><version>" + std::string(65536, 'p') + "</version></general>"), true},
        {"value past the limit", location(std::string(65537, 'p')), false},
        {"directory constants past the limit", location(std::string(65530, 'p') + "%app%"), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        m_info.Clear();
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        EXPECT_EQ(Read(c.manifest), c.valid);
        // Only refused cases check the log. A valid read adds a success line that is not compared
        // here.
        if (!c.valid)
        {
            EXPECT_EQ(LogLines(),
                      (std::vector<std::string>{"Start parsing updatefile.xml", line,
                                                "updatefile.xml NOT succesfully parsed"}));
        }
    }
}

// Without custom constants the reader keeps a file's texts in UTF-8 from
// the parser to the entry; with any constant defined they take the wide
// way. Both must store the same paths and log the same lines, whatever
// the text: characters of several bytes before a doubled backslash (a
// pair at the second character stays as written) or around a directory
// constant, texts whose bytes but not characters pass the length bound,
// texts just past it, and paths leading out of the folders.
TEST_F(UpdateInfoTest, TextsKeptInUtf8AreReadAsWideTexts)
{
    const std::string e = "\xC3\xA9"; // one character, two bytes
    std::string many;                 // 40,000 characters, 80,000 bytes
    for (int n = 0; n < 40000; ++n)
        many += e;
    // Passing texts and refused ones (past the bound, leading outside, relative), plus the empty
    // text. The first element of each result records the outcome.
    const std::string texts[] = {
        "%app%a/b.bin",
        "%app%" + e + "/\xE2\x82\xAC\\\\x.bin",
        "\\\\%app%x",
        e + "\\\\x",
        "ab\\\\x",
        e + e + "\\\\\\\\x%app%",
        "%updatertemp%" + e + "\\sub\\x.bin",
        "%app%" + many,
        std::string(65530, 'p') + e + "%app%",
        std::string(65536, 'p') + e,
        "%updatertemp%../../../outside/" + e,
        "%app%../../" + e,
        "relative/" + e,
        "",
    };
    // With constants set, one unused constant is defined that no text refers to. Each text goes
    // into the file's location attribute, a download location and destination, a copy's new
    // location and a delete location.
    const auto manifest = [](const std::string& text, bool constants)
    {
        return Manifest(std::string(constants ? "<constant><constant name=\"%unused%\" "
                                                "value=\"never\"/></constant>"
                                              : "") +
                        "<files><file name=\"f\" loaction=\"" + text +
                        "\"><action type=\"download\"><location>http://h/" + text +
                        "</location><destination>" + text +
                        "</destination></action><action type=\"copy\"><oldlocation>%updatertemp%" +
                        "x</oldlocation><newlocation>" + text +
                        "</newlocation></action><action type=\"delete\"><location>" + text +
                        "</location></action></file></files>");
    };
    // What a read gives: its answer, the log lines and every stored text.
    const auto read = [this, &manifest](const std::string& text, bool constants)
    {
        // Cleared and the log reopened for every read, so the two runs of one text start alike.
        m_info.Clear();
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        std::vector<std::string> seen;
        seen.push_back(Read(manifest(text, constants)) ? "read" : "refused");
        for (const std::string& line : LogLines())
            seen.push_back(line);
        for (int f = 0; f < m_info.GetFileCount(); ++f)
        {
            const CFileData* file = m_info.GetFileData(f);
            // Stored texts are compared as UTF-8, so both ways must give the same characters, not
            // just the same wide strings.
            seen.push_back(file->GetFullPath().utf8_string());
            for (int a = 0; a < file->GetActionCount(); ++a)
            {
                CAction* action = file->GetAction(a);
                if (auto* download = ActionAs<CActionDownload>(action))
                    seen.push_back(download->GetDownloadLocation(0).utf8_string() + " -> " +
                                   download->GetDownloadDestination().utf8_string());
                if (auto* copy = ActionAs<CActionCopy>(action))
                    seen.push_back(copy->GetOldLocation().utf8_string() + " -> " +
                                   copy->GetNewLocation().utf8_string());
                if (auto* remove = ActionAs<CActionDelete>(action))
                    seen.push_back(remove->GetLocation().utf8_string());
            }
        }
        return seen;
    };
    int read_ = 0, refused = 0;
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text.substr(0, 60));
        const std::vector<std::string> utf8 = read(text, false);
        // The read without a constant must give exactly what the read with one gives: outcome, log
        // lines and every stored path.
        EXPECT_EQ(utf8, read(text, true));
        // Counts the text as read or refused by the outcome of the UTF-8 read.
        ++(utf8[0] == "read" ? read_ : refused);
    }
    // Demands a spread of outcomes, so the comparison cannot pass just because every text was
    // refused or every one was read.
    EXPECT_GE(read_, 5);
    EXPECT_GE(refused, 4);
}

// Tools read manifests with a layout, a log and an event store of their own;
// the reader must not touch the run's (here the fixture's) behind their back.
TEST_F(UpdateInfoTest, ReaderWithItsOwnLayoutLeavesTheRunsObjectsAlone)
{
    // A second layout, log and event store, apart from the fixture's, built the way a separate
    // tool would build them.
    tarnfold_test::TempDir other;
    std::filesystem::create_directories(other / "Library/Application Support/Tarnfold2");
    CUpdateDirectory layout;
    ASSERT_TRUE(layout.Init(wxString::FromUTF8(other / "B.app/Contents/MacOS/updater"),
                            wxString::FromUTF8(other.path())));
    ASSERT_TRUE(layout.CreateUpdateDirectory());
    CLog log;
    log.CreateLog(wxString::FromUTF8(other / "read.txt"));
    CEventInfo events;
    CUpdateInfo info(layout, log, events);
    // The fixture's log lines before the read. Their number must not change.
    const size_t globalLines = LogLines().size();

    ASSERT_TRUE(info.ReadFile(Write("m.xml", Manifest("<files><file name=\"a\" loaction=\"%app%a\">"
                                                      "</file></files><events><onnewversion>"
                                                      "<action type=\"setmode\"><mode>silent</mode>"
                                                      "</action></onnewversion></events>")),
                              false));
    // Closed so its lines are in the file before it is read back.
    log.CloseLog();
    // Expanded with the tool's layout, so "%app%a" lands in B.app's folder rather than the
    // context's.
    EXPECT_EQ(info.GetFileData(0)->GetFullPath(), layout.GetAppDirectory() + "a");
    EXPECT_EQ(events.GetEventData(0)->GetEventActionCount(), 1);
    // The setmode action went only to the store passed in, and the fixture's store stays empty.
    EXPECT_EQ(Events()->GetEventActionCount(), 0);
    EXPECT_EQ(LogLines().size(), globalLines);
    EXPECT_NE(tarnfold_test::ReadFile(other / "read.txt").find("m.xml succesfully parsed"),
              std::string::npos);
}

} // namespace tarnfold
