// End-to-end: an update writes only where it may and installs only bytes
// that were checked. The bundle lies in root/Applications, so the home
// folder lies outside the bundle's parent folder, as on a real machine.
// Hostile manifest paths (absolute, ".." from every directory constant, a
// symbolic link pointing out) for every action; the legitimate constants;
// folder permissions under any umask; and a reinstall that finds its files
// changed or its version not newer.
#include "E2EFixture.h"

#include <unistd.h>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string SERVER = "http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/files/";
const std::string OUTSIDE_LINE = "UPDATEFILE PARSE ERROR: path outside the application and update "
                                 "folders: ";
const std::string FALLBACK_LINE =
    "download destination outside the update folder, the temp folder is used instead: ";

int ModeOf(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A layout whose bundle's parent folder is root/Applications, a folder
// "outside" with a private file, and links from the bundle and from the
// temp folder to it.
struct HostileLayout
{
    HostileLayout()
    {
        Shell("mkdir -p '" + outside + "' '" + at.tempDir + "'");
        WriteFile(private_, "secret");
        ::chmod(private_.c_str(), 0600);
        WriteFile(at.home + "/private.txt", "secret");
        ::chmod((at.home + "/private.txt").c_str(), 0600);
        ::symlink(outside.c_str(), (at.bundle + "/Contents/link").c_str());
        ::symlink(outside.c_str(), (at.tempDir + "link").c_str());
    }
    // Each private file is as it was.
    void ExpectPrivateFilesUntouched() const
    {
        for (const std::string& file : {private_, at.home + "/private.txt"})
        {
            EXPECT_EQ(ReadFile(file), "secret") << file;
            EXPECT_EQ(ModeOf(file), 0600) << file;
        }
        EXPECT_EQ(Shell("test \"$(ls -A '" + outside + "')\" = private.txt"), 0)
            << "nothing new outside";
    }
    // The path as the updater reads it (constants replaced).
    std::string Expand(std::string path) const
    {
        const std::pair<std::string, std::string> constants[] = {
            {"%app%", at.macos},
            {"%updatertemp%", at.tempDir},
            {"%updaterres%", at.resources + "update/res/"},
            {"%updater%", at.updateDir},
            {"%tarnfold_app%", at.root / "Applications/"}};
        for (const auto& [name, folder] : constants)
            for (size_t p; (p = path.find(name)) != std::string::npos;)
                path.replace(p, name.size(), folder);
        return path;
    }

    Installation at{true, "Applications"};
    const std::string outside = at.root / "outside";
    const std::string private_ = outside + "/private.txt";
};

// A manifest of one file served as files/<name>, downloaded to
// destination, followed by actions.
std::string OneFileManifest(const std::string& name, const std::string& hash,
                            const std::string& destination, const std::string& actions)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general>"
           "<version>2.0.0.0</version><closeapplication>false</closeapplication></general>"
           "<files><file name=\"" +
           name + "\" loaction=\"%app%" + name + "\" version=\"2.0.0.0\" hash=\"" + hash +
           "\" check=\"hash\" section=\"\"><action type=\"download\"><location>" + SERVER + name +
           "</location><destination>" + destination + "</destination></action>" + actions +
           "</file></files></update-info>\n";
}

std::string CopyAction(const std::string& from, const std::string& to)
{
    return "<action type=\"copy\"><oldlocation>" + from + "</oldlocation><newlocation>" + to +
           "</newlocation><overwrite>true</overwrite></action>";
}

enum EKind
{
    COPY_TARGET,
    COPY_SOURCE,
    DELETE_LOCATION,
    CHMOD_LOCATION,
    DOWNLOAD_DESTINATION
};

const char* KindName(EKind kind)
{
    static const char* const names[] = {"copy target", "copy source", "delete", "chmod",
                                        "download destination"};
    return names[kind];
}

// The ways out of the folders: into the home folder by an absolute path,
// ".." from every directory constant, a link in the bundle.
std::vector<std::string> HostilePaths(const std::string& home)
{
    return {home + "/private.txt",
            "%app%../../../../outside/private.txt",
            "%updaterres%../../../../../../outside/private.txt",
            "%tarnfold_app%../outside/private.txt",
            "%updater%../../../../../outside/private.txt",
            "%updatertemp%../../../../../../outside/private.txt",
            "%app%../link/private.txt"};
}

class HardeningE2E : public UpdaterE2E
{
};

// Copy, delete and chmod paths that lead outside: the manifest is refused
// when it is read, exactly as a corrupt one, and nothing is touched.
TEST_F(HardeningE2E, HostilePathsMakeTheManifestUnusable)
{
    for (EKind kind : {COPY_TARGET, COPY_SOURCE, DELETE_LOCATION, CHMOD_LOCATION})
    {
        for (size_t n = 0; n < HostilePaths("").size(); ++n)
        {
            HostileLayout layout;
            Installation& at = layout.at;
            const std::string path = HostilePaths(at.home)[n];
            SCOPED_TRACE(std::string(KindName(kind)) + ": " + path);
            const std::string hash = at.PublishFile("evil.txt", "evil");
            const std::string action =
                kind == COPY_TARGET   ? CopyAction("%updatertemp%evil.txt", path)
                : kind == COPY_SOURCE ? CopyAction(path, "%app%stolen.txt")
                : kind == DELETE_LOCATION
                    ? "<action type=\"delete\"><location>" + path + "</location></action>"
                    : "<action type=\"chmod\"><location>" + path + "</location></action>";
            at.PublishManifest(OneFileManifest("evil.txt", hash, "%updatertemp%evil.txt", action));
            auto server = StartServer(at);
            ASSERT_TRUE(server);
            RefClient client;
            ASSERT_TRUE(client.ok());

            EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
            EXPECT_EQ(client.Wait(10s), 0);
            EXPECT_EQ(client.Texts(), (std::vector<std::string>{"Action: CheckVersion ###",
                                                                "Error: FileCorrupt ###"}));
            ExpectLog(
                at.LogLines(),
                WithHeader({"starting task: TASK_CHECKVERSION", "now downloading updatefile.xml!",
                            "download updatefile.xml successed!", "Start parsing updatefile.xml",
                            OUTSIDE_LINE + layout.Expand(path),
                            "updatefile.xml NOT succesfully parsed", "analy updatefile.xml failed!",
                            "ERROR: file corrupt"}));
            layout.ExpectPrivateFilesUntouched();
            EXPECT_FALSE(Exists(at.macos + "stolen.txt"));
            EXPECT_FALSE(Exists(at.tempDir + "evil.txt")) << "nothing was downloaded";
            EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
        }
    }
}

// A download destination outside the update directory is treated like one
// whose folder cannot be created: the file goes to the temp folder under
// the first location's name, and the update goes on from there.
TEST_F(HardeningE2E, HostileDownloadDestinationsFallBackToTheTempFolder)
{
    for (size_t n = 0; n <= HostilePaths("").size(); ++n)
    {
        HostileLayout layout;
        Installation& at = layout.at;
        const std::vector<std::string> paths = HostilePaths(at.home);
        // Last, a link in the update directory pointing out.
        const std::string path = n < paths.size() ? paths[n] : "%updatertemp%link/private.txt";
        SCOPED_TRACE(path);
        const std::string hash = at.PublishFile("evil.txt", "evil");
        at.PublishManifest(OneFileManifest("evil.txt", hash, path,
                                           CopyAction("%updatertemp%evil.txt", "%app%evil.txt")));
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client;
        ASSERT_TRUE(client.ok());

        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        const std::vector<std::string> log = at.LogLines();
        EXPECT_NE(std::find(log.begin(), log.end(), FALLBACK_LINE + layout.Expand(path)),
                  log.end());
        layout.ExpectPrivateFilesUntouched();
        EXPECT_EQ(ReadFile(at.tempDir + "evil.txt"), "evil");
        EXPECT_EQ(ReadFile(at.macos + "evil.txt"), "evil");
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    }
}

// Every directory constant, a copy into the bundle's parent folder and
// %app%../Resources still install; folders get their modes whatever the
// umask: the update folder, its temp folder and download folders 0700,
// folders the install creates in the bundle 0755.
TEST_F(HardeningE2E, LegitimateConstantsInstallWithFixedFolderModes)
{
    for (const char* umask : {"000", "077"})
    {
        SCOPED_TRACE(std::string("umask ") + umask);
        HostileLayout layout;
        Installation& at = layout.at;
        const std::string hash = at.PublishFile("a.txt", "new a");
        const std::pair<std::string, std::string> targets[] = {
            {"%app%a.txt", at.macos + "a.txt"},
            {"%app%../Resources/new/a.txt", at.resources + "new/a.txt"},
            {"%updaterres%a.txt", at.resources + "update/res/a.txt"},
            {"%tarnfold_app%Helper/a.txt", at.root / "Applications/Helper/a.txt"},
            {"%updater%saved/a.txt", at.updateDir + "saved/a.txt"}};
        std::string copies;
        for (const auto& target : targets)
            copies += CopyAction("%updatertemp%release/sub/a.txt", target.first);
        copies += "<action type=\"chmod\"><location>%app%a.txt</location></action>"
                  "<action type=\"delete\"><location>%app%old.dat</location></action>";
        at.PublishManifest(
            OneFileManifest("a.txt", hash, "%updatertemp%release/sub/a.txt", copies));
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        RefClient client;
        ASSERT_TRUE(client.ok());

        ChildProcess updater({"/bin/sh", "-c", std::string("umask ") + umask + " && exec \"$@\"",
                              "sh", "/usr/bin/env", "HOME=" + at.home, at.updater},
                             at.outputFile);
        EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0);
        for (const auto& target : targets)
            EXPECT_EQ(ReadFile(target.second), "new a") << target.first;
        EXPECT_TRUE(IsExecutable(at.macos + "a.txt"));
        EXPECT_FALSE(Exists(at.macos + "old.dat"));
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");

        EXPECT_EQ(ModeOf(at.updateDir), 0700);
        EXPECT_EQ(ModeOf(at.tempDir), 0700);
        EXPECT_EQ(ModeOf(at.tempDir + "release"), 0700);
        EXPECT_EQ(ModeOf(at.tempDir + "release/sub"), 0700);
        EXPECT_EQ(ModeOf(at.resources + "new"), 0755);
        EXPECT_EQ(ModeOf(at.root / "Applications/Helper"), 0755);
        EXPECT_EQ(ModeOf(at.updateDir + "saved"), 0755);
        layout.ExpectPrivateFilesUntouched();
    }
}

// An update folder left wider by an earlier version is narrowed.
TEST_F(HardeningE2E, AWideUpdateFolderIsNarrowed)
{
    Installation at;
    Shell("mkdir -p '" + at.tempDir + "' && chmod 777 '" + at.updateDir + "' '" + at.tempDir + "'");
    at.PublishManifest("<update-info><general><version>1.0.0.0</version></general></update-info>");
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
    EXPECT_EQ(ModeOf(at.updateDir), 0700);
    EXPECT_EQ(ModeOf(at.tempDir), 0700);
}

// Reading the manifest creates no folder: a refused update leaves none.
TEST_F(HardeningE2E, ReadingTheManifestCreatesNoFolder)
{
    Installation at;
    const std::string hash = at.PublishFile("evil.txt", "evil");
    at.PublishManifest(
        OneFileManifest("evil.txt", hash, "%updatertemp%release/deeper/evil.txt",
                        CopyAction("%updatertemp%release/deeper/evil.txt", "%app%evil.txt")));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client({"--update-answer", "no"});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
    EXPECT_EQ(client.Wait(10s), 0);
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "analy updatefile.xml successed!"), log.end());
    EXPECT_FALSE(Exists(at.tempDir + "release"));
}

// Postpones the sample update at the install question: reinstall.xml and
// the downloaded files wait in the update folder.
Published PostponeSampleUpdate(Installation& at)
{
    const Published p = Publish(at);
    auto server = StartServer(at);
    EXPECT_TRUE(server);
    RefClient client({"--install-answer", "dealy"});
    EXPECT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_TRUE(Exists(at.updateDir + "reinstall.xml"));
    return p;
}

// A reinstall that is refused before its first action: nothing changed,
// the stored update gone, exit code 4.
void ExpectRefusedReinstall(Installation& at, const std::string& line)
{
    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_REINSTALL_REFUSED) << at.Output();
    EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), at.ClientScript("1.0.0.0"));
    EXPECT_FALSE(Exists(at.resources + "readme.txt"));
    EXPECT_FALSE(Exists(at.resources + "data.bin"));
    EXPECT_TRUE(Exists(at.macos + "old.dat"));
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << at.LogText();
    EXPECT_EQ(std::count(log.begin(), log.end(), "task complete: TASK_INSTALL"),
              line.rfind("install refused", 0) == 0 ? 1 : 0);
}

TEST_F(HardeningE2E, AFileChangedBeforeTheReinstallRefusesIt)
{
    Installation at;
    PostponeSampleUpdate(at);
    WriteFile(at.tempDir + "data.bin", "changed while the update waited");
    ExpectRefusedReinstall(at, "install refused, nothing changed: " + at.tempDir +
                                   "data.bin does not match the MD5 digest of data.bin");
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
}

TEST_F(HardeningE2E, AStoredVersionNotNewerRefusesTheReinstall)
{
    Installation at;
    PostponeSampleUpdate(at);
    WriteFile(at.updateDir + "settings.xml", Installation::SettingsXml("2.0.0.0"));
    ExpectRefusedReinstall(
        at,
        "reinstall refused: the stored version 2.0.0.0 is not newer than the installed 2.0.0.0");
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "ERROR: No new version is found"), log.end());
}

// A normal run that downloads again replaces the files a stored update
// would install, so it removes the stored update.
TEST_F(HardeningE2E, ANewDownloadRemovesTheStoredUpdate)
{
    Installation at;
    PostponeSampleUpdate(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    RefClient client({"--install-answer", "no"});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "reinstall.xml removed: a new download replaces the stored update"),
              log.end());
}

// Bytes changed between the download and the install are never installed:
// the install is refused before its first action.
TEST_F(HardeningE2E, AFileChangedBeforeANormalInstallIsNotInstalled)
{
    Installation at;
    const Published p = Publish(at);
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    // The client answers 3 s after each question: time to change a file.
    RefClient client({"--answer-delay", "3000"});
    ASSERT_TRUE(client.ok());
    ChildProcess updater = at.StartUpdater();
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const std::vector<std::string> texts = client.Texts();
            return !texts.empty() && texts.back() == "Request: Install ###";
        },
        RUN_TIMEOUT))
        << at.Output() << client.Output();
    WriteFile(at.tempDir + "data.bin", "changed after the download");
    EXPECT_EQ(updater.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output() << client.Output();
    EXPECT_EQ(client.Wait(10s), 0);
    ExpectNothingInstalled(at);
    const std::vector<std::string> log = at.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "install refused, nothing changed: " + at.tempDir +
                            "data.bin does not match the MD5 digest of data.bin"),
              log.end())
        << at.LogText();
    (void)p;
}
} // namespace

} // namespace tarnfold
