// Runs the install of one manifest in a process of its own, so that the
// fault tests can kill it part-way or run it as another user.
//   install_copy_helper [--as-nobody] <manifest.xml>
// Exit status: the task's error value (0 or 1); 2 when the manifest cannot
// be read; 3 when the set-up fails.
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/filefn.h>
#include <wx/init.h>

#include <grp.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 3;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--as-nobody") == 0)
    {
        ++arg;
        const gid_t nogroup = 65534;
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 3;
    }
    if (arg >= argc)
        return 3;
    // The manifest's folder stands for the bundle's parent folder: the
    // install may touch what lies there.
    const wxString manifest = wxString::FromUTF8(argv[arg]);
    CUpdateDirectory::Get()->Init(wxPathOnly(manifest) + "/Client.app/Contents/MacOS/updater",
                                  wxPathOnly(manifest) + "/home");
    if (!CUpdateInfo::Get()->ReadFile(manifest, false))
        return 2;
    CInstall task;
    task.InstallFile(0);
    return task.GetError();
}
