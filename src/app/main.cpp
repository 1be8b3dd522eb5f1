// The process entry of the updater: builds the publisher keys the
// executable trusts, lets the toolkit create the one CUpdaterApp with them
// and runs it; see CUpdaterApp for the exit codes.
#include "tarnfold/app/UpdaterApp.h"
#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/UpdateKeys.h"

#include <wx/debug.h>

#include <wx/crt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnfold
{

namespace
{
// The trust root of every signature check: a text compiled into the
// executable, never anything read at run time (an environment variable, an
// argument or a file would let whoever starts the updater choose the keys).
// An executable built with other keys defines TARNFOLD_EXECUTABLE_KEYS;
// every other one has the build setting's.
#ifdef TARNFOLD_EXECUTABLE_KEYS
const char EXECUTABLE_KEYS[] = TARNFOLD_EXECUTABLE_KEYS;
#else
const char EXECUTABLE_KEYS[] = TARNFOLD_UPDATE_PUBLIC_KEYS;
#endif

// Set by main before the toolkit starts; outlives the application object.
const CUpdateKeys* s_pKeys = nullptr;
// The system's facts when a test build gives them; null: this system's.
const CSystemFacts* s_pFacts = nullptr;

#ifdef TARNFOLD_TEST_SYSTEM_FACTS
// Test executables only (never the shipped updater, where nothing read at
// run time may choose what the selection sees): the facts "OS VERSION
// ARCH" from the environment variable TARNFOLD_TEST_SYSTEM_FACTS.
bool ReadTestFacts(CSystemFacts& facts)
{
    const char* text = std::getenv("TARNFOLD_TEST_SYSTEM_FACTS");
    return text && CSystemFacts::Parse(text, facts);
}
#endif

wxAppConsole* CreateUpdaterApp()
{
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "updater");
    return new CUpdaterApp(*s_pKeys, s_pFacts);
}

const char USAGE[] = R"(Usage: updater [Reinstall | PROXY-TEXT]
The Tarnfold updater. The client application starts it while it listens on
127.0.0.1:10102; the updater checks for a newer version, asks the client
application whether to update and to install, downloads, installs, records
the new version and (in restart mode) starts the client application again.

  (no parameter)  a normal run
  Reinstall       install the update that an earlier run stored when the
                  user postponed it; no network and no link to the client
  PROXY-TEXT      a normal run through a proxy, for example
                  "ProxyHost=proxy,Port=3128,Type=HTTP" (Type HTTP, SOCKET4
                  or SOCKET5; Authentication=true,UserName=U and the
                  password as PasswordFile=F, a file of mode 0600, or in
                  the environment as TARNFOLD_PROXY_PASSWORD; Password=P
                  shows it to every local user)
  -h, --help      this text (touches nothing)
  --version       what this executable was built with: the update server,
                  the connection test host, the CA file and the publisher
                  key ids it takes signatures from (touches nothing)

Anything else on the command line (an option, two parameters) is ignored:
a normal run without a proxy. It needs an X display (the toolkit's).
Log of the last run: ~/Library/Application Support/Tarnfold2/update/temp/update.txt
Exit status: 0 the run reached its end, whatever its outcome (see the log);
1 a start-up message box was shown; 2 another updater is running; 3 libcurl
could not start or no client application took the link; 4 a Reinstall run
did not install the stored update (nothing stored, the stored manifest
refused, an action failed, or the install was undone because the new version
did not confirm its start: see the log); 255 the toolkit could not start
(no X display).
)";

// The build settings compiled in, for whoever must tell which server and
// keys a given executable trusts.
void PrintVersion(const CUpdateKeys& keys)
{
    std::printf("Tarnfold updater\n  update server: %s\n  connection test host: %s\n"
                "  CA file: %s\n",
                TARNFOLD_UPDATE_SERVER, TARNFOLD_CONNECTION_TEST_HOST,
                *TARNFOLD_CA_BUNDLE ? TARNFOLD_CA_BUNDLE : "(the system's CAs)");
    if (!keys.IsRequired())
        std::printf("  publisher keys: none (signatures are not checked)\n");
    else if (!keys.GetError().empty())
        std::printf("  publisher keys: the setting does not parse (%s): every signature is "
                    "refused\n",
                    keys.GetError().c_str());
    else
    {
        std::printf("  publisher keys (key ids):");
        for (size_t i = 0; i < keys.GetKeys().GetCount(); ++i)
            std::printf(" %s", keys.GetKeys().GetKey(i).GetKeyIdText().c_str());
        std::printf("\n");
    }
}

bool IsHelpRequest(int argc, char** argv)
{
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// Debian's toolkit keeps its checks on; a failed check must never open a
// modal dialog in a program that shows nothing.
void AssertToStderr(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg)
{
    wxFprintf(stderr, "wx assertion %s:%d %s: %s %s\n", file, line, func, cond, msg);
}
} // namespace

int Main(int argc, char** argv)
{
    // Before the toolkit: help needs no display, no lock and no link.
    if (IsHelpRequest(argc, argv))
    {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const CUpdateKeys keys(EXECUTABLE_KEYS);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        PrintVersion(keys);
        return 0;
    }
    wxSetAssertHandler(AssertToStderr);
    s_pKeys = &keys;
#ifdef TARNFOLD_TEST_SYSTEM_FACTS
    CSystemFacts facts;
    if (ReadTestFacts(facts))
        s_pFacts = &facts;
#endif
    wxApp::SetInitializerFunction(CreateUpdaterApp);
    const int result = wxEntry(argc, argv);
    if (!CUpdaterApp::HasStarted())
    {
        // No lock was taken, so the log may belong to a running updater:
        // it is left alone, and this says that it is not this run's.
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "updater: the toolkit could not start (DISPLAY=%s) (exit %d); no log was "
                     "written, update.txt is an earlier run's\n",
                     display ? display : "unset", result & 0xFF);
        return result;
    }
    const int startup = CUpdaterApp::GetStartupExitCode();
    if (startup != CUpdaterApp::EXIT_RUN_ENDED)
        return startup;
    const int run = CUpdaterApp::GetRunExitCode();
    return run != CUpdaterApp::EXIT_RUN_ENDED ? run : result;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
