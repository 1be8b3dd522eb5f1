// tarnfold-manifest: the publisher's tool for update manifests.
//
//   tarnfold-manifest build --new DIR [--old DIR] --version V
//       [--introduction TEXT | --introduction-file FILE] --base-url URL
//       [--install-dir %app%] [--sub-folder SUB] [--close false|true|restart]
//       [--max-request-bytes N] --output FILE
//   tarnfold-manifest verify [--ca-file PEM] [--proxy TEXT] FILE-OR-URL
//   tarnfold-manifest --help
//
// Exit status: 0 done (verify: no problem; --help), 1 refused (verify: a
// problem), 2 a command line that does not parse.
#include "ManifestBuilder.h"
#include "ManifestVerifier.h"

#include <wx/cmdline.h>
#include <wx/crt.h>
#include <wx/ffile.h>
#include <wx/init.h>
#include <wx/log.h>

#include <curl/curl.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// The default is the builder's own, so the help cannot say another number.
const std::string MAX_REQUEST_HELP =
    "largest update request (version + introduction) the client application takes (default " +
    std::to_string(CManifestBuilder::DEFAULT_MAX_REQUEST_BYTES) + ")";

const wxCmdLineEntryDesc BUILD_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "n", "new", "folder of the new version", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "p", "old",
     "folder of the previous version (files it has and the new "
     "one has not are deleted)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "v", "version", "the new version", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "i", "introduction", "text shown to the user", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "f", "introduction-file", "file holding that text (UTF-8)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "u", "base-url", "http(s) URL the new version's folder is served at",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "d", "install-dir",
     "directory constant the files install under (default %app%)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "s", "sub-folder", "folder below it", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "c", "close", "false (default), true or restart", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "m", "max-request-bytes", MAX_REQUEST_HELP.c_str(), wxCMD_LINE_VAL_NUMBER,
     0},
    {wxCMD_LINE_OPTION, "o", "output", "manifest file to write", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

const wxCmdLineEntryDesc VERIFY_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "a", "ca-file", "PEM file of CAs trusted for https", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, "x", "proxy", "proxy text as the client application passes it",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "manifest file or http(s) URL", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

const char USAGE[] = R"(usage: tarnfold-manifest build [options]    write the manifest of a release
       tarnfold-manifest verify [options] FILE-OR-URL   check a published manifest
       tarnfold-manifest build --help | verify --help   the options of each
)";

void Usage(FILE* out)
{
    fputs(USAGE, out);
}

int Build(wxCmdLineParser& parser)
{
    CReleaseOptions options;
    parser.Found("new", &options.m_strNewFolder);
    parser.Found("old", &options.m_strOldFolder);
    parser.Found("version", &options.m_strVersion);
    parser.Found("base-url", &options.m_strBaseUrl);
    parser.Found("install-dir", &options.m_strInstallDirectory);
    parser.Found("sub-folder", &options.m_strSubFolder);
    wxString introductionFile, close = "false", output;
    parser.Found("output", &output);
    long maxRequest = 0;
    if (parser.Found("max-request-bytes", &maxRequest))
        options.m_nMaxRequestBytes = maxRequest > 0 ? static_cast<size_t>(maxRequest) : 0;
    parser.Found("close", &close);
    if (!CManifestBuilder::ParseCloseMode(close, options.m_nCloseMode))
    {
        wxFprintf(stderr, "--close must be false, true or restart\n");
        return EXIT_USAGE;
    }
    const bool textGiven = parser.Found("introduction", &options.m_strIntroduction);
    if (parser.Found("introduction-file", &introductionFile))
    {
        wxFFile file(introductionFile, "rb");
        if (textGiven || !file.IsOpened() || !file.ReadAll(&options.m_strIntroduction, wxConvUTF8))
        {
            wxFprintf(stderr, "give either --introduction or a readable UTF-8 "
                              "--introduction-file\n");
            return EXIT_USAGE;
        }
    }

    CManifestBuilder builder;
    wxString error;
    if (!builder.Build(options, error) || !builder.Write(output, error))
    {
        fputs(("refused: " + error + "\nnothing written.\n").utf8_str(), stderr);
        return EXIT_REFUSED;
    }
    fputs((output + wxString::Format(": %d new or changed, %d deleted, %d unchanged\n",
                                     builder.GetChangedCount(), builder.GetDeletedCount(),
                                     builder.GetUnchangedCount()))
              .utf8_str(),
          stdout);
    return 0;
}

int Verify(wxCmdLineParser& parser)
{
    CProxy proxy;
    wxString proxyText, caFile;
    if (parser.Found("proxy", &proxyText))
        proxy.Set(proxyText);
    CManifestVerifier verifier(stdout, isatty(STDOUT_FILENO) != 0);
    verifier.SetProxy(&proxy);
    if (parser.Found("ca-file", &caFile))
        verifier.SetCaFile(caFile);
    return verifier.Verify(parser.GetParam(0)) ? 0 : EXIT_REFUSED;
}

// wx assertions must not wait for an answer on the terminal.
void PrintAssert(const wxString& file, int line, const wxString& function, const wxString& cond,
                 const wxString& message)
{
    wxFprintf(stderr, "%s:%d %s: %s %s\n", file, line, function, cond, message);
}
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return EXIT_REFUSED;
    wxSetAssertHandler(PrintAssert);
    wxLog::SetActiveTarget(new wxLogStderr);

    const wxString mode = argc > 1 ? wxString(argv[1]) : wxString();
    if (argc == 2 && (mode == "--help" || mode == "-h" || mode == "help"))
    {
        Usage(stdout);
        return 0;
    }
    if (mode != "build" && mode != "verify")
    {
        Usage(stderr);
        return EXIT_USAGE;
    }
    // The mode's own options follow the mode word.
    std::vector<char*> rest{argv[0]};
    rest.insert(rest.end(), argv + 2, argv + argc);
    wxCmdLineParser parser(static_cast<int>(rest.size()), rest.data());
    parser.SetDesc(mode == "build" ? BUILD_OPTIONS : VERIFY_OPTIONS);
    parser.SetLogo("tarnfold-manifest " + mode);
    switch (parser.Parse(true))
    {
    case 0:
        break;
    case -1: // --help
        return 0;
    default:
        return EXIT_USAGE;
    }

    if (mode == "build")
        return Build(parser);
    if (curl_global_init(CURL_GLOBAL_ALL) != 0)
        return EXIT_REFUSED;
    const int status = Verify(parser);
    curl_global_cleanup();
    return status;
}
