// tarnfold-manifest: the publisher's tool for update manifests.
//
//   tarnfold-manifest build --new DIR [--old DIR ...] --version V
//       [--introduction TEXT | --introduction-file FILE] --base-url URL
//       [--install-dir %app%] [--sub-folder SUB] [--close false|true|restart]
//       [--max-request-bytes N] [--content-addressed] [--delta-from DIR ...]
//       [--files-output DIR] [--channel NAME] [--rollout TIME=PERCENT,...]
//       [--critical | --critical-below V] [--requires OS[>=V][<=V] ...]
//       [--arch A,B] [--major-from V] [--informational URL] [--recall V ...]
//       [--health-check SECONDS]
//       [--sign-key FILE [--password-file FILE] [--valid-days N]] --output FILE
//   tarnfold-manifest verify [--public-key KEYS] [--ca-file PEM] [--proxy TEXT]
//       [--delta-from DIR ...] [--from DIR ...] FILE-OR-URL
//   tarnfold-manifest keygen --public-key FILE --secret-key FILE
//       [--unencrypted | --password-file FILE] [--kdf-cost sensitive|interactive]
//       [--force]
//   tarnfold-manifest sign --secret-key FILE [--password-file FILE]
//       [--valid-days N] MANIFEST
//   tarnfold-manifest rollout (--schedule TIME=PERCENT,... | --pause [--at TIME])
//       [--secret-key FILE [--password-file FILE] [--valid-days N]] MANIFEST
//   tarnfold-manifest recall --version V [--version W ...]
//       [--secret-key FILE [--password-file FILE] [--valid-days N]] MANIFEST
//   tarnfold-manifest offers --installed V [--channels a,b] [--system "OS V ARCH"]
//       [--at TIME] [--skipped V ...] [--user-check]
//       (--id ID | --population N [--seed S] [--plot FILE]) MANIFEST...
//   tarnfold-manifest --help
//
// Exit status: 0 done (verify: no problem; --help), 1 refused (verify: a
// problem), 2 a command line that does not parse.
#include "ManifestBuilder.h"
#include "ManifestVerifier.h"
#include "OfferReport.h"
#include "ReleaseSigner.h"
#include "RolloutEditor.h"
#include "tarnfold/publish/MinisignSecretKey.h"
#include "tarnfold/core/Version.h"
#include "tarnfold/publish/ReleaseRules.h"

#include <wx/cmdline.h>
#include <wx/crt.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <curl/curl.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
// Returned when a command line parsed but the work was refused: a key that does not load, a
// manifest that is rejected, or a problem `verify` found. `Main` also returns it when wx or curl
// cannot be initialized. Success is the literal 0 throughout.
constexpr int EXIT_REFUSED = 1;
// Returned for an unknown mode word, a command line the parser rejects, and any option value that
// fails its own check (range, syntax or contradiction) before any file is touched.
constexpr int EXIT_USAGE = 2;

// The default is the builder's own, so the help cannot say another number.
const std::string MAX_REQUEST_HELP =
    "largest update request (version + introduction) the client application takes (default " +
    std::to_string(CManifestBuilder::DEFAULT_MAX_REQUEST_BYTES) + ")";

// The parser table for `build`, ended by the `wxCMD_LINE_NONE` row. Only `--version` and
// `--output` are marked mandatory here. The options read through `AllValues` (`old`, `delta-from`,
// `requires`, `recall`) may be repeated. `MAX_REQUEST_HELP` is defined above this table in the
// same file, so it is initialized first and its `c_str()` points at built text when this row is
// set up.
const wxCmdLineEntryDesc BUILD_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "n", "new", "folder of the new version (needed but with --informational)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "p", "old",
     "folder of an older release: files it has and the new one has not are deleted (may be "
     "given more than once; give every release still installed somewhere)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "v", "version", "the new version", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "i", "introduction", "text shown to the user", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "f", "introduction-file", "file holding that text (UTF-8)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "u", "base-url",
     "http(s) URL the new version's folder is served at (needed but with --informational)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "d", "install-dir",
     "directory constant the files install under (default %app%)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "s", "sub-folder", "folder below it", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "c", "close", "false (default), true or restart", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "m", "max-request-bytes", MAX_REQUEST_HELP.c_str(), wxCMD_LINE_VAL_NUMBER,
     0},
    {wxCMD_LINE_SWITCH, nullptr, "content-addressed",
     "serve every file at files/<sha256>/<name> below the base URL", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "delta-from",
     "folder of an older release: also list patches from its files, and compressed files; "
     "files it has and the new one has not are deleted (may be given more than once)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "files-output",
     "folder to lay the content-addressed files and the patches out in (upload it to the base "
     "URL)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "channel",
     "the channel of the release (a-z 0-9 . _ -, up to 32; default: the default channel)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "rollout",
     "phased rollout: TIME=PERCENT,... in UTC, e.g. 2026-12-20T10:00Z=1,2026-12-21=10,"
     "2026-12-27=100",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "critical", "a critical update for every install",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "critical-below",
     "a critical update for installs below this version", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "requires",
     "systems it runs on: macos|linux|windows[>=MIN][<=MAX], ','-separated or repeated",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "arch", "processor architectures it runs on: arm64,x86_64,...",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "major-from",
     "the lowest installed version that may take it without the user's explicit consent",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "informational",
     "only a note and this link to read about the release: no files", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "recall",
     "a recalled version: installs on it are offered this release, even when older (may be "
     "repeated)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "health-check",
     "writes a health check of so many seconds (5 to 600): after installing the release in "
     "restart mode the updater waits that long for the new client to confirm its start, and "
     "undoes the install otherwise",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, "k", "sign-key", "secret key file: also sign the manifest",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "password-file",
     "file whose first line is the secret key's password (default: asked at the terminal)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "valid-days",
     "days the signature stays valid (default 30, at most the updater's limit)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, "o", "output", "manifest file to write", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `keygen`: both key files are mandatory. `--unencrypted` together with
// `--password-file` is not caught here; `Keygen` refuses that pair itself.
const wxCmdLineEntryDesc KEYGEN_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    // -P as in verify; -p is build's --old.
    {wxCMD_LINE_OPTION, "P", "public-key", "public key file to write", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "s", "secret-key", "secret key file to write (readable by you only)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_SWITCH, "W", "unencrypted", "do not encrypt the secret key with a password",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "password-file",
     "file whose first line is the new password (default: asked twice at the terminal)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "kdf-cost",
     "sensitive (default, minisign's: 1 GiB and seconds per use) or interactive (16 MiB)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "f", "force", "replace existing key files", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `sign`. The single parameter is not flagged optional, so the parser refuses
// a command line without it, and `Sign` can read `GetParam(0)` unchecked.
const wxCmdLineEntryDesc SIGN_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "s", "secret-key", "secret key file", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, nullptr, "password-file",
     "file whose first line is the secret key's password (default: asked at the terminal)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "valid-days",
     "days the signature stays valid (default 30, at most the updater's limit)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "manifest file (the signature goes to FILE.minisig)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `verify`. The one required parameter is passed to the verifier unchanged,
// whether it is a path or a URL. `--public-key` is told apart as a file or key lines in `Verify`.
const wxCmdLineEntryDesc VERIFY_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, "a", "ca-file", "PEM file of CAs trusted for https", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, "x", "proxy", "proxy text as the client application passes it",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "P", "public-key",
     "check the signature too: a public key file, or \"RW...\" key lines separated by ';'",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "delta-from",
     "folder of an older release: apply the patches from its files (may be given more than "
     "once)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "from",
     "folder of an older release still installed somewhere: report every file an update from "
     "it would leave different from the new release (may be given more than once)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "manifest file or http(s) URL", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `rollout`. `--schedule` and `--pause` are both optional here; `Rollout`
// requires exactly one of them. `--at` is read for both forms, since the printed share is computed
// at that time.
const wxCmdLineEntryDesc ROLLOUT_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, nullptr, "schedule",
     "the new schedule: TIME=PERCENT,... in UTC (to resume, slow down or speed up)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "pause",
     "hold the rollout at the share it has reached: drop the steps still to come",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "at", "the time the pause takes effect (UTC; default now)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "s", "secret-key",
     "secret key file: sign the manifest again (needed when it is signed)", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, nullptr, "password-file",
     "file whose first line is the secret key's password (default: asked at the terminal)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "valid-days", "days the signature stays valid (default 30)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "published manifest file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `recall`. `--version` is mandatory, so at least one version always reaches
// `AddRecalled`.
const wxCmdLineEntryDesc RECALL_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, nullptr, "version",
     "a version to recall: installs on it are offered this manifest's release, even when older "
     "(may be repeated)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "s", "secret-key",
     "secret key file: sign the manifest again (needed when it is signed)", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, nullptr, "password-file",
     "file whose first line is the secret key's password (default: asked at the terminal)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "valid-days", "days the signature stays valid (default 30)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr,
     "manifest of the release to go back to (or of a fixed release)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// The parser table for `offers`. `wxCMD_LINE_PARAM_MULTIPLE` takes one or more manifests. The
// choice between `--id` and `--population`, and the limits on `--plot`, are checked in `Offers`.
const wxCmdLineEntryDesc OFFERS_OPTIONS[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_OPTION, nullptr, "installed", "the installed version", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, nullptr, "channels", "channels followed besides the default: a,b",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "system",
     "the install's system, \"OS VERSION ARCH\" such as \"macos 13.4 arm64\" (default: this one)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "id", "one install: its identifier", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "at", "the time of the check (UTC; default now)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "skipped", "a version the user skipped (may be repeated)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "user-check", "the user asked for the check", wxCMD_LINE_VAL_NONE,
     0},
    {wxCMD_LINE_OPTION, nullptr, "population",
     "a population of N simulated installs: the shares over the days of the schedules",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, nullptr, "seed", "the population's seed (default 1)", wxCMD_LINE_VAL_NUMBER,
     0},
    {wxCMD_LINE_OPTION, nullptr, "plot", "with --population: also draw the shares to this SVG file",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "manifest of each channel", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_PARAM_MULTIPLE},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};

// A raw string literal, so the column layout is printed exactly as written. It already ends with a
// newline.
const char USAGE[] = R"(usage: tarnfold-manifest build [options]    write the manifest of a release
       tarnfold-manifest verify [options] FILE-OR-URL   check a published manifest
       tarnfold-manifest keygen [options]   make a key pair that signs updates
       tarnfold-manifest sign [options] MANIFEST   sign a manifest
       tarnfold-manifest rollout [options] MANIFEST   change a published rollout
       tarnfold-manifest recall [options] MANIFEST   recall versions to this release
       tarnfold-manifest offers [options] MANIFEST...   who is offered what
       tarnfold-manifest build --help | verify --help | keygen --help | sign --help |
                         rollout --help | recall --help | offers --help   the options of each
)";

// Writes the mode summary: to standard output for an explicit `--help`, and to standard error for
// a missing or unknown mode.
void Usage(FILE* out)
{
    fputs(USAGE, out);
}

void PrintError(const wxString& text)
{
    // Appends the newline, then writes the text as UTF-8 bytes, so non-ASCII paths and messages
    // reach the terminal without depending on the locale.
    fputs((text + "\n").utf8_str(), stderr);
}

// Every value of an option that may be given more than once, in order.
std::vector<wxString> AllValues(const wxCmdLineParser& parser, const wxString& name)
{
    // Walks every parsed argument in command-line order and keeps the values of options with this
    // long name. For example, `--old A --old B` gives {A, B}, where a single lookup would yield
    // only one value.
    std::vector<wxString> values;
    for (const wxCmdLineArg& arg : parser.GetArguments())
        if (arg.GetKind() == wxCMD_LINE_OPTION && arg.GetLongName() == name)
            values.push_back(arg.GetStrVal());
    return values;
}

wxString Mebibytes(long long bytes)
{
    // Divides by 1048576 and keeps one decimal: 1572864 bytes prints as "1.5 MiB".
    return wxString::Format("%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// --valid-days, or the default; false (reported) when out of range.
bool ValidDays(wxCmdLineParser& parser, int& days)
{
    // `Found` leaves `given` untouched when the option is absent, so the signer's default remains.
    long given = CReleaseSigner::DEFAULT_VALID_DAYS;
    parser.Found("valid-days", &given);
    // Zero, negatives and anything above the signer's limit are reported here. Every caller then
    // returns `EXIT_USAGE` before loading a key.
    if (given < 1 || given > CReleaseSigner::MAX_VALID_DAYS)
    {
        PrintError(
            wxString::Format("--valid-days must be 1 to %d", CReleaseSigner::MAX_VALID_DAYS));
        return false;
    }
    // The narrowing is exact because `given` now lies within 1 to `MAX_VALID_DAYS`, an `int`.
    days = static_cast<int>(given);
    return true;
}

CPasswordSource Password(wxCmdLineParser& parser)
{
    // Only the file name is filled in. It stays empty when `--password-file` is absent, and
    // `Keygen` tests that emptiness to detect the option.
    CPasswordSource source;
    parser.Found("password-file", &source.m_strFile);
    return source;
}

// Signs the manifest at path with key and prints where the signature went;
// on a refusal, says what was refused and how the manifest is left.
int SignAndReport(const wxString& manifest, const CMinisignSecretKey& key, int days,
                  const wxString& leftAs)
{
    // The current time is passed in, so the signature's validity window starts now and lasts
    // `days` days.
    wxString error;
    if (!CReleaseSigner::SignManifest(manifest, key, days,
                                      static_cast<long long>(std::time(nullptr)), error))
    {
        // `leftAs` tells the user the state of the manifest after a failed signature, which
        // differs between a fresh build and an edit.
        PrintError("refused: " + error + "\n" + leftAs);
        return EXIT_REFUSED;
    }
    // On success the printed path is the manifest's path plus the signature suffix, next to the
    // key id that signed it.
    fputs((manifest + CReleaseSigner::SIGNATURE_SUFFIX +
           wxString::Format(": signed with key %s, valid for %d days\n",
                            key.GetPublicKey().GetKeyIdText(), days))
              .utf8_str(),
          stdout);
    return 0;
}

// Signs the manifest at path with the secret key file.
int SignWith(const wxString& secretKey, const CPasswordSource& password, int days,
             const wxString& manifest)
{
    // The key is loaded before anything is signed, so a wrong password or an unreadable key leaves
    // no signature file behind.
    CMinisignSecretKey key;
    wxString error;
    if (!CReleaseSigner::LoadSecretKey(secretKey, password, key, error))
    {
        PrintError("refused: " + error + "\nnothing signed.");
        return EXIT_REFUSED;
    }
    return SignAndReport(manifest, key, days, "nothing signed.");
}

// The release's terms from the build command's options; false (reported)
// when one does not parse.
bool ReleaseTerms(wxCmdLineParser& parser, CReleaseTerms& terms)
{
    // `text` is reused for each option in turn; each branch reads it only right after its own
    // `Found`.
    wxString error, text;
    if (parser.Found("channel", &text))
        terms.m_strChannel = text.utf8_string();
    // `ParsePublisherRollout` fills `m_vRollout` directly. Without `--rollout` the schedule stays
    // empty.
    if (parser.Found("rollout", &text) && !ParsePublisherRollout(text, terms.m_vRollout, error))
    {
        PrintError("--rollout: " + error);
        return false;
    }
    // `--critical-below` sets both the flag and the threshold. `--critical` alone sets only the
    // flag and leaves the threshold empty. Giving both is refused, because that would mix the two
    // meanings.
    terms.m_bCritical = parser.Found("critical-below", &text);
    if (terms.m_bCritical)
        terms.m_strCriticalBelow = text.utf8_string();
    if (parser.Found("critical"))
    {
        if (terms.m_bCritical)
        {
            PrintError("give either --critical (for every install) or --critical-below");
            return false;
        }
        terms.m_bCritical = true;
    }
    // Each `--requires` value is parsed into the same vector, so `--requires macos>=13,linux` and
    // two separate `--requires` options accumulate alike.
    for (const wxString& value : AllValues(parser, "requires"))
        if (!ParseSystemRequirements(value, terms.m_vRequirements, error))
        {
            PrintError("--requires: " + error);
            return false;
        }
    if (parser.Found("arch", &text) && !ParseArchitectures(text, terms.m_vArchs, error))
    {
        PrintError("--arch: " + error);
        return false;
    }
    if (parser.Found("major-from", &text))
        terms.m_strMajorFrom = text.utf8_string();
    if (parser.Found("informational", &text))
        terms.m_strInfoLink = text.utf8_string();
    // Recalled versions are copied as given; nothing in this function checks their form.
    for (const wxString& value : AllValues(parser, "recall"))
        terms.m_vRecalled.push_back(value.utf8_string());
    return true;
}

int Build(wxCmdLineParser& parser)
{
    // Collects every build option into one `CReleaseOptions`. The checks whose failure is a usage
    // error (terms, health check, close mode, introduction, valid days) all run before any key is
    // loaded or any file is written.
    CReleaseOptions options;
    parser.Found("new", &options.m_strNewFolder);
    options.m_oldFolders = AllValues(parser, "old");
    parser.Found("version", &options.m_strVersion);
    parser.Found("base-url", &options.m_strBaseUrl);
    parser.Found("install-dir", &options.m_strInstallDirectory);
    parser.Found("sub-folder", &options.m_strSubFolder);
    wxString introductionFile, close = "false", output;
    parser.Found("output", &output);
    // Release terms are parsed first, so a malformed rollout, requirement or architecture stops
    // the build as a usage error.
    if (!ReleaseTerms(parser, options.m_terms))
        return EXIT_USAGE;
    // Zero is left when `--health-check` is absent, and `m_nHealthCheckSeconds` is then not set at
    // all.
    long healthCheck = 0;
    if (parser.Found("health-check", &healthCheck))
    {
        // The updater's reader takes 5 to 600 seconds.
        if (healthCheck < 5 || healthCheck > 600)
        {
            PrintError("--health-check must be 5 to 600 seconds");
            return EXIT_USAGE;
        }
        options.m_nHealthCheckSeconds = static_cast<int>(healthCheck);
    }
    long maxRequest = 0;
    // A zero or negative value is stored as 0 instead of being cast, since a negative `long`
    // converted to `size_t` would wrap to a huge limit.
    if (parser.Found("max-request-bytes", &maxRequest))
        options.m_nMaxRequestBytes = maxRequest > 0 ? static_cast<size_t>(maxRequest) : 0;
    parser.Found("close", &close);
    // Defaults to "false" when `--close` is absent. Any text `ParseCloseMode` rejects is a usage
    // error.
    if (!CManifestBuilder::ParseCloseMode(close, options.m_nCloseMode))
    {
        wxFprintf(stderr, "--close must be false, true or restart\n");
        return EXIT_USAGE;
    }
    // `--introduction` and `--introduction-file` exclude each other. Giving both, a file that will
    // not open, or one that is not valid UTF-8 all give the same message and `EXIT_USAGE`.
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

    // Content-addressed layout and delta sources both feed `WriteContentTree`, which places its
    // output under `--files-output`.
    options.m_bContentAddressed = parser.Found("content-addressed");
    options.m_deltaFrom = AllValues(parser, "delta-from");
    parser.Found("files-output", &options.m_strFilesOutput);
    wxString signKey;
    const bool sign = parser.Found("sign-key", &signKey);
    int days = 0;
    // Checked even without `--sign-key`, so an out-of-range `--valid-days` refuses the build in
    // any case.
    if (!ValidDays(parser, days))
        return EXIT_USAGE;

    // The bar goes to standard error, and only on a terminal.
    CProgressBar bar(stderr, isatty(STDERR_FILENO) != 0);
    // The builder keeps a pointer to this stack object. Both objects are locals of this function,
    // so the bar outlives every use of the builder.
    options.m_pProgress = &bar;
    // The key first: a wrong password refuses before anything is written.
    CMinisignSecretKey key;
    CManifestBuilder builder;
    wxString error;
    // The steps run in order: key, build, content tree, then manifest. Short-circuiting stops at
    // the first failure and reports its error. `bar.Clear()` runs first so the message does not
    // land on a half-drawn bar line.
    if ((sign && !CReleaseSigner::LoadSecretKey(signKey, Password(parser), key, error)) ||
        !builder.Build(options, error) || !builder.WriteContentTree(error) ||
        !builder.Write(output, error))
    {
        bar.Clear();
        PrintError("refused: " + error + "\nnothing written.");
        return EXIT_REFUSED;
    }
    // An informational release has no file counts to report.
    if (options.m_terms.IsInformational())
        fputs((output + ": an informational release, no files\n").utf8_str(), stdout);
    else
        // Every file is listed; the updater leaves alone what is in place.
        fputs((output + wxString::Format(": %d new or changed, %d deleted, %d unchanged (%d "
                                         "files listed)\n",
                                         builder.GetChangedCount(), builder.GetDeletedCount(),
                                         builder.GetUnchangedCount(),
                                         builder.GetChangedCount() + builder.GetUnchangedCount()))
                  .utf8_str(),
              stdout);
    // The printed count of listed files is changed plus unchanged, with deleted files not counted.
    // For example, 3 changed, 2 deleted and 10 unchanged prints "(13 files listed)".
    if (options.m_bContentAddressed)
        fputs((options.m_strFilesOutput + "/" + CManifestBuilder::CONTENT_FOLDER +
               ": the files, to upload to the base URL first\n")
                  .utf8_str(),
              stdout);
    // Present only when the builder made patches or compressed files. Its notes are printed before
    // the summary line.
    if (const CReleaseDelta* delta = builder.GetDelta())
    {
        for (const wxString& note : delta->GetNotes())
            fputs(("note: " + note + "\n").utf8_str(), stdout);
        fputs((options.m_strFilesOutput + "/" + CReleaseDelta::DELTA_FOLDER +
               wxString::Format(": %d patches (%s, %d dropped as not clearly smaller), %d "
                                "compressed files (%s), to upload to the base URL first\n",
                                delta->GetPatchCount(), Mebibytes(delta->GetPatchBytes()),
                                delta->GetDroppedPatchCount(), delta->GetCompressedCount(),
                                Mebibytes(delta->GetCompressedBytes())))
                  .utf8_str(),
              stdout);
    }
    // An unsigned build ends here with the manifest already written. A signing failure afterwards
    // returns `EXIT_REFUSED`, but the manifest stays on disk.
    if (!sign)
        return 0;
    return SignAndReport(output, key, days, "the manifest is written but not signed.");
}

int Keygen(wxCmdLineParser& parser)
{
    // Fills the key-file request from the options. `--force` is required to overwrite existing key
    // files, and encryption is on unless `--unencrypted` is given.
    CKeyFiles files;
    parser.Found("public-key", &files.m_strPublic);
    parser.Found("secret-key", &files.m_strSecret);
    files.m_bEncrypted = !parser.Found("unencrypted");
    files.m_bOverwrite = parser.Found("force");
    wxString cost = "sensitive";
    parser.Found("kdf-cost", &cost);
    if (cost != "sensitive" && cost != "interactive")
    {
        PrintError("--kdf-cost must be sensitive or interactive");
        return EXIT_USAGE;
    }
    // Only "sensitive" or "interactive" gets this far, so the mapping needs no third case.
    files.m_eCost = cost == "sensitive" ? CMinisignSecretKey::KDF_SENSITIVE
                                        : CMinisignSecretKey::KDF_INTERACTIVE;
    const CPasswordSource password = Password(parser);
    // An unencrypted key has no password, so a password file alongside it contradicts the request.
    if (!files.m_bEncrypted && !password.m_strFile.empty())
    {
        PrintError("give either --unencrypted or --password-file");
        return EXIT_USAGE;
    }
    CMinisignPublicKey key;
    wxString error;
    if (!CReleaseSigner::GenerateKeys(files, password, key, error))
    {
        PrintError("refused: " + error);
        return EXIT_REFUSED;
    }
    // Prints the key id, both paths, and the base64 public key in the exact form of the build
    // setting the updater is compiled with.
    fputs(("key id " + wxString(key.GetKeyIdText()) + "\n" + files.m_strSecret +
           ": the secret key; keep it offline, readable by you only\n" + files.m_strPublic +
           ": the public key; build the updater with\n  -DTARNFOLD_UPDATE_PUBLIC_KEYS=" +
           wxString(key.ToBase64()) + "\n")
              .utf8_str(),
          stdout);
    return 0;
}

// `ValidDays` runs before any key is opened, so a bad `--valid-days` fails without asking for a
// password.
int Sign(wxCmdLineParser& parser)
{
    wxString secretKey;
    parser.Found("secret-key", &secretKey);
    int days = 0;
    if (!ValidDays(parser, days))
        return EXIT_USAGE;
    return SignWith(secretKey, Password(parser), days, parser.GetParam(0));
}

// --at, or now; false (reported) when it does not parse.
bool TimeOption(wxCmdLineParser& parser, long long& now)
{
    // `now` takes the current time first, so an absent `--at` means now. The caller treats a false
    // return as `EXIT_USAGE`.
    wxString text;
    now = static_cast<long long>(std::time(nullptr));
    if (parser.Found("at", &text) && !ParseUtcTime(text.utf8_string(), now))
    {
        PrintError("--at: a UTC time such as 2026-12-21 or 2026-12-20T10:00Z: " + text);
        return false;
    }
    return true;
}

// Signs a manifest an edit changed again; the edit stays when it fails.
int SignEdited(const wxString& manifest, const CMinisignSecretKey& key, int days)
{
    // Used by both `rollout` and `recall` once the edit is written. A signing failure is reported
    // with the manifest already changed.
    return SignAndReport(manifest, key, days, "the manifest is changed but not signed.");
}

// The first steps of a command that edits a published manifest: the secret
// key when --secret-key is given (sign set), and the manifest loaded into
// editor. A signed manifest changed without a new signature would be
// refused by every install under keys: without a key it is refused before
// anything changes. 0, or the exit code (reported).
int OpenForEdit(wxCmdLineParser& parser, const wxString& manifest, CRolloutEditor& editor,
                CMinisignSecretKey& key, bool& sign)
{
    // A signed manifest is detected only by its signature file existing beside it. Refusing
    // without a key here keeps an edit from silently invalidating that signature.
    wxString secretKey, error;
    sign = parser.Found("secret-key", &secretKey);
    if (!sign && wxFileExists(manifest + CReleaseSigner::SIGNATURE_SUFFIX))
    {
        PrintError("refused: " + manifest +
                   " is signed; give --secret-key to sign it again\nnothing changed.");
        return EXIT_REFUSED;
    }
    // The key loads before the manifest, so a wrong password refuses before the editor even reads
    // the file. `Load` itself changes nothing.
    if ((sign && !CReleaseSigner::LoadSecretKey(secretKey, Password(parser), key, error)) ||
        !editor.Load(manifest, error))
    {
        PrintError("refused: " + error + "\nnothing changed.");
        return EXIT_REFUSED;
    }
    return 0;
}

// Validation runs in order: exactly one of `--schedule` and `--pause`, the schedule's syntax,
// `--at` and `--valid-days`. All of them come before the key and manifest are opened.
int Rollout(wxCmdLineParser& parser)
{
    const wxString manifest = parser.GetParam(0);
    wxString text;
    const bool pause = parser.Found("pause");
    const bool scheduled = parser.Found("schedule", &text);
    long long now = 0;
    int days = 0;
    // `pause == scheduled` is true both when neither option is given and when both are, which is
    // exactly the set of invalid combinations.
    if (pause == scheduled)
    {
        PrintError("give either --schedule or --pause");
        return EXIT_USAGE;
    }
    std::vector<CRolloutStep> steps;
    wxString error;
    if (scheduled && !ParsePublisherRollout(text, steps, error))
    {
        PrintError("--schedule: " + error);
        return EXIT_USAGE;
    }
    if (!TimeOption(parser, now) || !ValidDays(parser, days))
        return EXIT_USAGE;
    CMinisignSecretKey key;
    CRolloutEditor editor;
    bool sign = false;
    if (const int refused = OpenForEdit(parser, manifest, editor, key, sign))
        return refused;
    if (pause)
    {
        // A manifest without a schedule already offers the release to every install, so there is
        // no rollout to hold.
        if (editor.GetSchedule().empty())
        {
            PrintError("refused: the manifest has no rollout schedule: every install is offered "
                       "it already\nnothing changed.");
            return EXIT_REFUSED;
        }
        // The new steps are derived from the loaded schedule and the pause time. Under
        // `--schedule` this line is skipped and the parsed steps are used.
        steps = PauseRollout(editor.GetSchedule(), now);
    }
    // `Replace` writes the manifest back, and on failure leaves it as it was. That is why both the
    // failure message and the key-loading refusals say nothing changed.
    if (!editor.Replace(steps, error))
    {
        PrintError("refused: " + error + "\nnothing changed.");
        return EXIT_REFUSED;
    }
    // Reports the new schedule and the share of installs it gives at `now`, which is `--at` or the
    // current time, for both `--schedule` and `--pause`.
    fputs((manifest + ": rollout " + wxString::FromUTF8(RolloutScheduleText(steps).c_str()) + " (" +
           wxString::FromUTF8(FormatPercent(RolloutShareAt(steps, now)).c_str()) +
           " % of installs at " + wxString::FromUTF8(FormatUtcTime(now).c_str()) + ")\n")
              .utf8_str(),
          stdout);
    // Re-signs only when a key was given. An unsigned manifest without a key ends here with status
    // 0.
    return sign ? SignEdited(manifest, key, days) : 0;
}

// `--versions` are collected in the order given. `AddRecalled` refuses a non-plain version or the
// manifest's own version, and then nothing is written.
int Recall(wxCmdLineParser& parser)
{
    const wxString manifest = parser.GetParam(0);
    std::vector<std::string> versions;
    for (const wxString& version : AllValues(parser, "version"))
        versions.push_back(version.utf8_string());
    int days = 0;
    if (!ValidDays(parser, days))
        return EXIT_USAGE;
    CMinisignSecretKey key;
    CRolloutEditor editor;
    bool sign = false;
    if (const int refused = OpenForEdit(parser, manifest, editor, key, sign))
        return refused;
    wxString error;
    if (!editor.AddRecalled(versions, error))
    {
        PrintError("refused: " + error + "\nnothing changed.");
        return EXIT_REFUSED;
    }
    wxString list;
    // The list includes versions the manifest already recalled plus the new ones, joined by ", ".
    // For example, {"1.2", "1.3"} prints "1.2, 1.3".
    for (const std::string& version : editor.GetRecalled())
        list += (list.empty() ? "" : ", ") + wxString::FromUTF8(version);
    fputs((manifest + ": installs on " + list + " are offered " + editor.GetVersion() + "\n")
              .utf8_str(),
          stdout);
    return sign ? SignEdited(manifest, key, days) : 0;
}

int Offers(wxCmdLineParser& parser)
{
    // Builds the selection input from the options. Every usage check happens before any manifest
    // is read.
    CSelectionInput input;
    wxString text, error;
    parser.Found("installed", &text);
    input.m_strInstalled = text.utf8_string();
    // The installed version is assigned first but checked at once, so an invalid one never reaches
    // the report.
    if (!IsPlainVersion(text))
    {
        PrintError("--installed: a version such as 1.9.0.0: " + text);
        return EXIT_USAGE;
    }
    if (parser.Found("channels", &text) && !ParseChannelList(text.utf8_string(), input.m_vFollowed))
    {
        PrintError("--channels: names of 1 to 32 of a-z 0-9 . _ - joined by ',': " + text);
        return EXIT_USAGE;
    }
    // Starts from this machine's facts. `--system` replaces them only when it parses.
    input.m_facts = CSystemFacts::OfThisSystem();
    if (parser.Found("system", &text) && !CSystemFacts::Parse(text.utf8_string(), input.m_facts))
    {
        PrintError("--system: \"OS VERSION ARCH\" such as \"macos 13.4 arm64\": " + text);
        return EXIT_USAGE;
    }
    if (!TimeOption(parser, input.m_nNow))
        return EXIT_USAGE;
    for (const wxString& skipped : AllValues(parser, "skipped"))
        input.m_vSkipped.push_back(skipped.utf8_string());
    input.m_bUserAsked = parser.Found("user-check");
    // The seed defaults to 1, so two runs with the same population and no `--seed` give the same
    // result.
    long installs = 0, seed = 1;
    const bool population = parser.Found("population", &installs);
    parser.Found("seed", &seed);
    wxString id, plot;
    const bool one = parser.Found("id", &id);
    parser.Found("plot", &plot);
    // Refused when both or neither of `--id` and `--population` are given, when the population is
    // outside 1 to 10000000, or when `--plot` comes without `--population`. For example, `--id x
    // --population 5` makes `population == one` true.
    if (population == one || (population && (installs < 1 || installs > 10000000)) ||
        (!plot.empty() && !population))
    {
        PrintError("give either --id (one install) or --population N (1 to 10000000, with "
                   "--plot if wanted)");
        return EXIT_USAGE;
    }
    COfferReport report;
    // Every manifest is added before any report. The first one that fails to load refuses the
    // whole command.
    for (size_t i = 0; i < parser.GetParamCount(); ++i)
        if (!report.AddManifest(parser.GetParam(i), error))
        {
            PrintError("refused: " + error);
            return EXIT_REFUSED;
        }
    // A single install's report has no failure path here, so it always exits 0.
    if (one)
    {
        input.m_strInstallId = id.utf8_string();
        report.ReportOne(input, stdout);
        return 0;
    }
    // `installs` is at most 10000000 here, so it fits an `int`. Writing the plot file can fail,
    // and that is reported as a refusal.
    if (!report.ReportPopulation(input, static_cast<int>(installs), static_cast<uint64_t>(seed),
                                 plot, stdout, error))
    {
        PrintError("refused: " + error);
        return EXIT_REFUSED;
    }
    return 0;
}

int Verify(wxCmdLineParser& parser)
{
    // The proxy is set only when `--proxy` is given. The verifier receives its address either way.
    CProxy proxy;
    wxString proxyText, caFile;
    if (parser.Found("proxy", &proxyText))
        proxy.Set(proxyText);
    // The report goes to standard output. The second argument tells the verifier whether that
    // output is a terminal.
    CManifestVerifier verifier(stdout, isatty(STDOUT_FILENO) != 0, &proxy);
    wxString keysText;
    if (parser.Found("public-key", &keysText))
    {
        // A public key file (whose comment may hold anything, ';' too), or
        // key lines as the build setting takes them.
        CMinisignKeySet keys;
        std::string error;
        bool parsed = false;
        // Whether the text names an existing file decides its reading. A file yields one public
        // key; otherwise the text is parsed as key lines, which may hold several keys.
        if (wxFileExists(keysText))
        {
            wxString text;
            wxFFile file(keysText, "rb");
            CMinisignPublicKey key;
            if (!file.IsOpened() || !file.ReadAll(&text, wxConvUTF8))
                error = "cannot read the file";
            else
                parsed = CMinisignPublicKey::Parse(text.utf8_string(), key, error) && keys.Add(key);
        }
        else
            parsed = CMinisignKeySet::Parse(keysText.utf8_string(), keys, error);
        // A key set that parsed but is empty is refused too. The message falls back to "no key
        // given" when the parser left no error text.
        if (!parsed || keys.IsEmpty())
        {
            PrintError("--public-key: " + (error.empty() ? wxString("no key given")
                                                         : wxString::FromUTF8(error.c_str())));
            return EXIT_USAGE;
        }
        verifier.SetPublicKeys(keys);
    }
    if (parser.Found("ca-file", &caFile))
        verifier.SetCaFile(caFile);
    // Each `--delta-from` and `--from` folder must exist before the verifier takes it; the first
    // one missing stops with `EXIT_USAGE`.
    for (const wxString& folder : AllValues(parser, "delta-from"))
    {
        if (!wxDirExists(folder))
        {
            PrintError("--delta-from: not a folder: " + folder);
            return EXIT_USAGE;
        }
        verifier.AddOlderRelease(folder);
    }
    for (const wxString& folder : AllValues(parser, "from"))
    {
        if (!wxDirExists(folder))
        {
            PrintError("--from: not a folder: " + folder);
            return EXIT_USAGE;
        }
        verifier.AddSkippedFrom(folder);
    }
    // True from the verifier means no problem was found, giving exit 0; any problem gives
    // `EXIT_REFUSED`.
    return verifier.Verify(parser.GetParam(0)) ? 0 : EXIT_REFUSED;
}

// wx assertions must not wait for an answer on the terminal.
void PrintAssert(const wxString& file, int line, const wxString& function, const wxString& cond,
                 const wxString& message)
{
    // Prints the assertion's location, condition and message on one line, and returns without
    // prompting.
    wxFprintf(stderr, "%s:%d %s: %s %s\n", file, line, function, cond, message);
}
} // namespace

int Main(int argc, char** argv)
{
    // wx must be initialized before any wx string, file or parser is used; if that fails there is
    // nothing to report with, so the exit is simply 1.
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return EXIT_REFUSED;
    // Assertions print and continue instead of stopping the tool to wait for input.
    wxSetAssertHandler(PrintAssert);
    // wx log messages go to standard error, away from the reports on standard output.
    wxLog::SetActiveTarget(new wxLogStderr);
    // --help of each command goes to standard output, like the usage; the
    // parser's complaints about a command line go there too.
    delete wxMessageOutput::Set(new wxMessageOutputStderr(stdout));

    // With no mode word, `mode` is empty and matches no table, so the summary goes to standard
    // error with `EXIT_USAGE`.
    const wxString mode = argc > 1 ? wxString(argv[1]) : wxString();
    // Only a lone help word prints the summary. For example, "help build" has mode "help", which
    // matches no table, so it is treated as unknown: usage on standard error, exit 2.
    if (argc == 2 && (mode == "--help" || mode == "-h" || mode == "help"))
    {
        Usage(stdout);
        return 0;
    }
    // Selects the option table for the mode word. Any other word leaves `nullptr`.
    const wxCmdLineEntryDesc* options = mode == "build"     ? BUILD_OPTIONS
                                        : mode == "verify"  ? VERIFY_OPTIONS
                                        : mode == "keygen"  ? KEYGEN_OPTIONS
                                        : mode == "sign"    ? SIGN_OPTIONS
                                        : mode == "rollout" ? ROLLOUT_OPTIONS
                                        : mode == "recall"  ? RECALL_OPTIONS
                                        : mode == "offers"  ? OFFERS_OPTIONS
                                                            : nullptr;
    if (!options)
    {
        Usage(stderr);
        return EXIT_USAGE;
    }
    // The mode's own options follow the mode word.
    std::vector<char*> rest{argv[0]};
    // Drops the mode word and keeps the program name, so the parser sees only that mode's options.
    // For example, "tarnfold-manifest sign -s k m" becomes {argv[0], "-s", "k", "m"}.
    rest.insert(rest.end(), argv + 2, argv + argc);
    wxCmdLineParser parser(static_cast<int>(rest.size()), rest.data());
    parser.SetDesc(options);
    // The logo heads each mode's `--help` text with the tool and mode name.
    parser.SetLogo("tarnfold-manifest " + mode);
    // `Parse(true)` prints usage when the command line is wrong. It returns -1 after `--help` and
    // a positive value for other errors.
    switch (parser.Parse(true))
    {
    case 0:
        break;
    case -1: // --help
        return 0;
    default:
        return EXIT_USAGE;
    }

    // Every mode except `verify` returns here, so only `verify` pays for curl's global set-up.
    if (mode == "build")
        return Build(parser);
    if (mode == "keygen")
        return Keygen(parser);
    if (mode == "sign")
        return Sign(parser);
    if (mode == "rollout")
        return Rollout(parser);
    if (mode == "recall")
        return Recall(parser);
    if (mode == "offers")
        return Offers(parser);
    // `curl_global_init` runs once before any transfer, and `curl_global_cleanup` runs after
    // `Verify` returns, whatever its result.
    if (curl_global_init(CURL_GLOBAL_ALL) != 0)
        return EXIT_REFUSED;
    const int status = Verify(parser);
    curl_global_cleanup();
    return status;
}

} // namespace tarnfold

// The process entry point only forwards to `tarnfold::Main`, whose return value is the exit
// status.
int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
