// Runs the install of one manifest in a process of its own, so that the
// fault tests can kill it part-way or run it as another user, and runs the
// recovery that the updater's next start would run.
//   install_copy_helper [--as-nobody] [--apps DIR] [--home DIR] [--log FILE]
//                       [--kill-at PHASE:STEP] <manifest.xml>
//   install_copy_helper [--as-nobody] --apps DIR --home DIR [--log FILE]
//                       [--kill-at recover:STEP] --recover
// --apps DIR     the bundle's parent folder of the layout, the folder the
//                install may touch besides the update folder (default: the
//                manifest's folder)
// --home DIR     the layout's home folder: the journal and settings.xml live
//                in DIR/Library/Application Support/Tarnfold2/update/, which
//                is created (without it the home folder is the manifest's
//                folder's "home", no update folder is made and the journal
//                goes into a private folder beside the manifest)
// --log FILE     the update log (recovery lines also go to standard output)
// --kill-at P:N  SIGKILL at step N of phase P (prepare, sync, commit, cleanup;
//                recover: step N of the recovery's replay, -1 right before it
//                removes the journal)
// Prints the commit window's length. Exit status: the task's error value
// (0 or 1), also when the kill point was never reached; 2 when the manifest cannot be read; 3 when
// the set-up fails.
#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/install/InstallRecovery.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/filefn.h>
#include <wx/init.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnfold
{

namespace
{
const char* const PHASES[] = {"prepare", "sync", "commit", "cleanup", "recover"};
constexpr int RECOVER = 4;

bool ParseKillPoint(const char* text, int& phase, int& step)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return false;
    for (int p = 0; p <= RECOVER; ++p)
        if (std::string(text, colon) == PHASES[p])
        {
            phase = p;
            step = std::atoi(colon + 1);
            return true;
        }
    return false;
}

bool BecomeNobody()
{
    const gid_t nogroup = 65534;
    return ::setgroups(1, &nogroup) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}
} // namespace

int Main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 3;
    const char* manifest = nullptr;
    const char* home = nullptr;
    const char* apps = nullptr;
    const char* log = nullptr;
    bool recover = false;
    int killPhase = -1, killStep = -1;
    for (int arg = 1; arg < argc; ++arg)
    {
        const std::string option = argv[arg];
        const bool hasValue = arg + 1 < argc;
        if (option == "--as-nobody")
        {
            if (!BecomeNobody())
                return 3;
        }
        else if (option == "--home" && hasValue)
            home = argv[++arg];
        else if (option == "--apps" && hasValue)
            apps = argv[++arg];
        else if (option == "--log" && hasValue)
            log = argv[++arg];
        else if (option == "--kill-at" && hasValue)
        {
            if (!ParseKillPoint(argv[++arg], killPhase, killStep))
                return 3;
        }
        else if (option == "--recover")
            recover = true;
        else
            manifest = argv[arg];
    }
    if (apps == nullptr && manifest == nullptr)
        return 3;
    // The install may touch what lies in the bundle's parent folder and in
    // the update folder (a recovery, too).
    const wxString manifestFolder = manifest ? wxPathOnly(wxString::FromUTF8(manifest)) : "";
    const wxString appsFolder = apps ? wxString::FromUTF8(apps) : manifestFolder;
    // The run's objects, as the updater's start-up makes them.
    CUpdateDirectory directory;
    CSettings settings(directory);
    CEventInfo events;
    CUpdateInfo info(directory, *CLog::Get(), events);
    if (!directory.Init(appsFolder + "/Client.app/Contents/MacOS/updater",
                        home ? wxString::FromUTF8(home) : manifestFolder + "/home") ||
        (home != nullptr && !directory.CreateUpdateDirectory()))
        return 3;
    if (log != nullptr)
        CLog::Get()->CreateLog(wxString::FromUTF8(log));

    if (recover)
    {
        for (const wxString& line : CInstallRecovery::Run(
                 CInstall::GetJournalPath(directory), CInstall::GetApplicationKey(directory),
                 CPathConfinement::ForUpdate(directory), settings,
                 [&](int step)
                 {
                     if (killPhase == RECOVER && step == killStep)
                         ::kill(::getpid(), SIGKILL);
                 }))
        {
            CLog::Get()->Log(line);
            std::printf("%s\n", static_cast<const char*>(line.utf8_str()));
        }
        return 0;
    }
    if (manifest == nullptr)
        return 3;
    // Without an update folder the install keeps its journal in a private
    // folder under TMPDIR: beside the manifest, so that a killed run leaves
    // it in the test's own folder.
    if (home == nullptr)
    {
        const std::string path = manifest;
        const size_t slash = path.rfind('/');
        ::setenv("TMPDIR", slash == std::string::npos ? "." : path.substr(0, slash).c_str(), 1);
    }
    if (!info.ReadFile(wxString::FromUTF8(manifest), false))
        return 2;
    CInstall task(info, directory, settings);
    if (killPhase >= 0)
        task.SetStepHook(
            [&](CInstall::EPhase phase, int step)
            {
                if (phase == killPhase && step == killStep)
                    ::kill(::getpid(), SIGKILL);
            });
    task.InstallFile(0);
    std::printf("commit window: %lld us\n", static_cast<long long>(task.GetCommitWindow().count()));
    CLog::Get()->CloseLog();
    return task.GetError();
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
