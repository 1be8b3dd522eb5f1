// Managing a release with tarnfold-manifest: the build options that say who
// takes a release, the rollout command that pauses or changes a published
// schedule and signs it again, and offers, who is offered what.
#include "ScratchLayout.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/model/UpdateInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Tests the manifest tool's build terms and its rollout, recall and offers commands by running it
// as a process and reading the manifests it writes. The fixture gives each test a temporary folder
// with a one-file release in new, a password file and an out folder. Build makes
// out/updatefile.xml, or another name, from that release with a fixed base URL and any extra
// options. Terms parses a manifest with the updater's own reader, and SignedComment verifies the
// signature with the generated public key. Keygen must run before any signing call.
class ReleaseManagementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AddReleaseFile(m_dir / "new", "app.bin", "the application, version 2");
        WriteFile(m_dir / "password", "correct horse\n");
        Shell("mkdir -p " + m_dir / "out");
    }

    std::string Manifest(const std::string& name = "updatefile.xml") const
    {
        return m_dir / ("out/" + name);
    }
    // The fixed options come first and the caller's extra options are appended after them. The
    // --new folder is always given, which matters for the informational cases.
    ToolRun Build(const std::vector<std::string>& extra, const std::string& version = "2.1.0.0",
                  const std::string& name = "updatefile.xml")
    {
        std::vector<std::string> args = {"build",
                                         "--new",
                                         m_dir / "new",
                                         "--version",
                                         version,
                                         "--base-url",
                                         "https://dl.example.com/r/",
                                         "--output",
                                         Manifest(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args);
    }
    // interactive keeps the key derivation cheap enough for a test while still going through the
    // password file.
    void Keygen()
    {
        const ToolRun run =
            RunTool({"keygen", "--public-key", m_dir / "key.pub", "--secret-key", m_dir / "key.sec",
                     "--password-file", m_dir / "password", "--kdf-cost", "interactive"});
        ASSERT_EQ(run.status, 0) << run.output;
    }
    // build takes the key as --sign-key, while rollout and recall take --secret-key, so the option
    // name is a parameter.
    std::vector<std::string> SignArgs(const std::string& option = "--secret-key")
    {
        return {option, m_dir / "key.sec", "--password-file", m_dir / "password"};
    }
    // The terms as the updater's reader gives them back.
    CReleaseTerms Terms(const std::string& path)
    {
        wxString why;
        // A failed read is recorded as a test failure, but the terms of whatever m_scratch holds
        // are still returned.
        EXPECT_TRUE(m_scratch.ReadManifest(wxString::FromUTF8(path), why)) << why;
        return m_scratch.GetInfo().GetReleaseTerms();
    }
    // The trusted comment of the manifest's signature, after it verified.
    std::string SignedComment(const std::string& manifest)
    {
        CMinisignKeySet keys;
        std::string error;
        // The signature is checked against the public key from Keygen, so a re-signed manifest
        // must verify with the same key pair.
        EXPECT_TRUE(CMinisignKeySet::Parse(ReadFile(m_dir / "key.pub"), keys, error)) << error;
        const CMinisignVerdict verdict = CMinisign::VerifyFile(
            keys, wxString::FromUTF8(manifest + ".minisig"), wxString::FromUTF8(manifest));
        EXPECT_TRUE(verdict.IsValid()) << verdict.Describe();
        return verdict.m_trustedComment.GetText();
    }

    TempDir m_dir;
    CScratchLayout m_scratch;
};

// Gives -1 and records a failure when the text does not parse.
long long Time(const char* text)
{
    long long seconds = -1;
    EXPECT_TRUE(ParseUtcTime(text, seconds)) << text;
    return seconds;
}

TEST_F(ReleaseManagementTest, BuildWritesEveryTermAndTheUpdatersReaderReadsThemBack)
{
    // Percentages become permyriads in the manifest: 1 % is 100, 10 % is 1000 and 100 % is 10000,
    // each at its parsed time.
    const ToolRun run =
        Build({"--channel", "beta", "--rollout", "2026-12-20T10:00Z=1,2026-12-21=10,2026-12-27=100",
               "--critical-below", "2.0.0.0", "--requires", "macos>=13.0", "--requires",
               "linux,windows>=10<=11", "--arch", "arm64,x86_64", "--major-from", "2.0.0.0"});
    ASSERT_EQ(run.status, 0) << run.output;
    const CReleaseTerms terms = Terms(Manifest());
    EXPECT_EQ(terms.m_strChannel, "beta");
    EXPECT_TRUE(terms.m_bCritical);
    EXPECT_EQ(terms.m_strCriticalBelow, "2.0.0.0");
    EXPECT_EQ(terms.m_strMajorFrom, "2.0.0.0");
    EXPECT_FALSE(terms.IsInformational());
    ASSERT_EQ(terms.m_vRollout.size(), 3u);
    const std::vector<std::pair<long long, int>> steps = {
        {Time("2026-12-20T10:00Z"), 100}, {Time("2026-12-21"), 1000}, {Time("2026-12-27"), 10000}};
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(std::pair(terms.m_vRollout[i].m_nTime, terms.m_vRollout[i].m_nPermyriad),
                  steps[i]);
    // Two --requires options give three entries, because the second names two systems. Entry 2 is
    // windows, with 11 as its upper bound.
    ASSERT_EQ(terms.m_vRequirements.size(), 3u);
    EXPECT_EQ(terms.m_vRequirements[0].m_strOs, "macos");
    EXPECT_EQ(terms.m_vRequirements[0].m_strMinVersion, "13.0");
    EXPECT_EQ(terms.m_vRequirements[2].m_strMaxVersion, "11");
    EXPECT_EQ(terms.m_vArchs, (std::vector<std::string>{"arm64", "x86_64"}));
    EXPECT_EQ(m_scratch.GetInfo().GetFileCount(), 1);

    // Critical for every install; without any term the manifest has none of
    // the new elements, as before.
    ASSERT_EQ(Build({"--critical"}).status, 0);
    const CReleaseTerms all = Terms(Manifest());
    EXPECT_TRUE(all.m_bCritical);
    EXPECT_EQ(all.m_strCriticalBelow, "");
    ASSERT_EQ(Build({}).status, 0);
    EXPECT_TRUE(Terms(Manifest()).IsPlain());
    // A build with no terms must not write any of these elements, so the manifest stays as it was
    // before these terms existed.
    for (const char* element :
         {"channel", "rollout", "forceupdate", "requires", "arch", "majorfrom", "informational"})
        EXPECT_EQ(ReadFile(Manifest()).find(std::string("<") + element), std::string::npos)
            << element;
}

TEST_F(ReleaseManagementTest, AnInformationalReleaseHasANoteAndALinkAndNoFiles)
{
    // An informational build needs neither --new nor --base-url; the manifest carries only the
    // note and the link.
    const ToolRun run = RunTool({"build", "--version", "3.0.0.0", "--introduction",
                                 "Version 3 is out: a new licence.", "--informational",
                                 "https://example.com/3.0", "--output", Manifest()});
    ASSERT_EQ(run.status, 0) << run.output;
    const CReleaseTerms terms = Terms(Manifest());
    EXPECT_NE(run.output.find("an informational release, no files"), std::string::npos)
        << run.output;
    EXPECT_EQ(terms.m_strInfoLink, "https://example.com/3.0");
    EXPECT_EQ(m_scratch.GetInfo().GetFileCount(), 0);
    EXPECT_EQ(m_scratch.GetInfo().GetIntroduction(), "Version 3 is out: a new licence.");
}

TEST_F(ReleaseManagementTest, RefusesTermsItCannotWriteAsMeant)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {{"--channel", "Beta"}, 1, "channel name"},
        {{"--channel", "beta/1"}, 1, "channel name"},
        {{"--rollout", "2026-12-21=10,2026-12-20=50"}, 2, "order of time"},
        {{"--rollout", "2026-12-20=10,2026-12-21=5"}, 2, "never falls"},
        {{"--rollout", "2026-12-20=150"}, 2, "TIME=PERCENT"},
        {{"--critical", "--critical-below", "2.0"}, 2, "either --critical"},
        {{"--critical-below", "2.0 beta"}, 1, "version such as"},
        {{"--major-from", "v2"}, 1, "version such as"},
        {{"--requires", "macOS>=13"}, 2, "requirement names one of"},
        {{"--requires", "macos>=13", "--requires", "macos>=14"}, 2, "named twice"},
        {{"--arch", "amd64"}, 2, "architecture is one of"},
        {{"--informational", "ftp://example.com/"}, 1, "informational link"},
        {{"--informational", "https://example.com/"}, 1, "no files"},
    };
    for (const Case& c : cases)
    {
        // The manifest is reset to "before" each round, so the last check shows that a refused
        // build leaves an existing output untouched.
        WriteFile(Manifest(), "before");
        const ToolRun run = Build(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.args[0] << ": " << run.output;
        EXPECT_EQ(ReadFile(Manifest()), "before") << c.args[0];
    }
    // No folder without --informational.
    const ToolRun run = RunTool(
        {"build", "--version", "2.0", "--base-url", "https://x.example/", "--output", Manifest()});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("--new"), std::string::npos) << run.output;
}

TEST_F(ReleaseManagementTest, TheSignatureBindsAChannelBetweenVersionAndExpiry)
{
    Keygen();
    ToolRun run = Build(SignArgs("--sign-key"));
    ASSERT_EQ(run.status, 0) << run.output;
    // A build without a channel has no channel field in its trusted comment.
    const std::string plain = SignedComment(Manifest());
    EXPECT_EQ(plain.find("channel:"), std::string::npos) << plain;

    run = Build({"--channel", "beta", "--sign-key", m_dir / "key.sec", "--password-file",
                 m_dir / "password"},
                "2.2.0.0", "updatefile-beta.xml");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string beta = SignedComment(Manifest("updatefile-beta.xml"));
    const size_t version = beta.find("\tversion:2.2.0.0\t");
    const size_t channel = beta.find("\tchannel:beta\t");
    const size_t expires = beta.find("\texpires:");
    ASSERT_NE(version, std::string::npos) << beta;
    // The channel field must follow the version field directly and the expires field must follow
    // the channel directly; the offsets are computed from the lengths of the fields before them.
    EXPECT_EQ(channel, version + std::string("\tversion:2.2.0.0").size()) << beta;
    EXPECT_EQ(expires, channel + std::string("\tchannel:beta").size()) << beta;
    // The updater's own check takes it for the channel and for no other.
    EXPECT_EQ(CTrustedComment(beta).CheckChannel("beta"), "");
    EXPECT_NE(CTrustedComment(beta).CheckChannel(""), "");
    EXPECT_EQ(CTrustedComment(plain).CheckChannel(""), "");
}

TEST_F(ReleaseManagementTest, RolloutPausesAndResumesAPublishedManifestAndSignsItAgain)
{
    Keygen();
    ToolRun run = Build({"--rollout", "2026-12-20T10:00Z=1,2026-12-21=10,2026-12-27=100",
                         "--sign-key", m_dir / "key.sec", "--password-file", m_dir / "password"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string before = ReadFile(Manifest()), signature = ReadFile(Manifest() + ".minisig");

    // Signed: without the key nothing changes (the old signature would no
    // longer match, and every install under keys would refuse it).
    run = RunTool({"rollout", "--pause", "--at", "2026-12-22T08:00Z", Manifest()});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("--secret-key"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(Manifest()), before);

    std::vector<std::string> args = {"rollout", "--pause", "--at", "2026-12-22T08:00Z"};
    for (const std::string& arg : SignArgs())
        args.push_back(arg);
    args.push_back(Manifest());
    run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.output;
    // At 2026-12-22 08:00 the schedule is on its 10 % step from 12-21. Pausing keeps the two steps
    // up to then and drops the 100 % step, so the share stays at 1000 permyriad months later.
    EXPECT_NE(run.output.find("10 % of installs"), std::string::npos) << run.output;
    CReleaseTerms terms = Terms(Manifest());
    ASSERT_EQ(terms.m_vRollout.size(), 2u);
    EXPECT_EQ(RolloutShareAt(terms.m_vRollout, Time("2027-06-01")), 1000);
    EXPECT_NE(ReadFile(Manifest() + ".minisig"), signature);
    // The returned comment is not needed; the call's own checks show that the new signature
    // verifies.
    SignedComment(Manifest());
    // Only the schedule changed.
    EXPECT_EQ(m_scratch.GetInfo().GetNewVersion(), "2.1.0.0");
    EXPECT_EQ(m_scratch.GetInfo().GetFileCount(), 1);

    // Resumed, faster.
    args = {"rollout", "--schedule", "2026-12-20T10:00Z=1,2026-12-21=10,2026-12-23=100"};
    for (const std::string& arg : SignArgs())
        args.push_back(arg);
    args.push_back(Manifest());
    run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.output;
    terms = Terms(Manifest());
    EXPECT_EQ(RolloutShareAt(terms.m_vRollout, Time("2026-12-23")), ROLLOUT_ALL);
    SignedComment(Manifest());
}

TEST_F(ReleaseManagementTest, RolloutRefusesWhatIsNoRolloutChange)
{
    // An unsigned manifest with no schedule, so pausing has nothing to pause, and the other cases
    // fail on their options.
    ASSERT_EQ(Build({}).status, 0);
    const std::string before = ReadFile(Manifest());
    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {{"--pause"}, 1, "no rollout schedule"},
        {{"--pause", "--schedule", "2026-12-20=1"}, 2, "either --schedule or --pause"},
        {{}, 2, "either --schedule or --pause"},
        {{"--schedule", "2026-12-20=50,2026-12-21=10"}, 2, "never falls"},
        {{"--pause", "--at", "yesterday"}, 2, "--at"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {"rollout"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(Manifest());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_EQ(ReadFile(Manifest()), before);
    }
    // A manifest that does not exist gives status 1.
    const ToolRun run = RunTool({"rollout", "--schedule", "2026-12-20=1", m_dir / "missing.xml"});
    EXPECT_EQ(run.status, 1) << run.output;
}

TEST_F(ReleaseManagementTest, RecallNamesVersionsInTheReleaseToGoBackToAndSignsItAgain)
{
    Keygen();
    // The release to go back to, as it was published.
    ToolRun run =
        Build({"--sign-key", m_dir / "key.sec", "--password-file", m_dir / "password"}, "2.0.0.0");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string before = ReadFile(Manifest()), signature = ReadFile(Manifest() + ".minisig");

    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char* reason;
    };
    // Each refused recall must leave both the manifest and its signature byte for byte as they
    // were.
    const Case refused[] = {
        {{"--version", "2.1.0.0"}, 1, "--secret-key"}, // signed: never left unsigned
        {{}, 2, "version"},
        {{"--version", "2.1 beta", "--secret-key", m_dir / "key.sec", "--password-file",
          m_dir / "password"},
         1,
         "2.1 beta"},
        {{"--version", "2.0", "--secret-key", m_dir / "key.sec", "--password-file",
          m_dir / "password"},
         1,
         "own version"},
    };
    for (const Case& c : refused)
    {
        std::vector<std::string> args = {"recall"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(Manifest());
        run = RunTool(args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_EQ(ReadFile(Manifest()), before);
        EXPECT_EQ(ReadFile(Manifest() + ".minisig"), signature);
    }

    std::vector<std::string> args = {"recall", "--version", "2.1.0.0", "--version", "2.1.1.0"};
    for (const std::string& arg : SignArgs())
        args.push_back(arg);
    args.push_back(Manifest());
    run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("installs on 2.1.0.0, 2.1.1.0 are offered 2.0.0.0"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Terms(Manifest()).m_vRecalled, (std::vector<std::string>{"2.1.0.0", "2.1.1.0"}));
    EXPECT_EQ(m_scratch.GetInfo().GetNewVersion(), "2.0.0.0");
    EXPECT_EQ(m_scratch.GetInfo().GetFileCount(), 1);
    EXPECT_NE(ReadFile(Manifest() + ".minisig"), signature);
    EXPECT_NE(SignedComment(Manifest()).find("version:2.0.0.0"), std::string::npos);

    // A later recall adds to the earlier one (a version named again once).
    args = {"recall", "--version", "2.1.1", "--version", "2.2.0.0"};
    for (const std::string& arg : SignArgs())
        args.push_back(arg);
    args.push_back(Manifest());
    ASSERT_EQ(RunTool(args).status, 0);
    EXPECT_EQ(Terms(Manifest()).m_vRecalled,
              (std::vector<std::string>{"2.1.0.0", "2.1.1.0", "2.2.0.0"}));
    SignedComment(Manifest());

    // Who moves: offers runs the updater's selection on the recall.
    struct Offer
    {
        const char* installed;
        const char* offered;
    };
    for (const Offer& o : {Offer{"2.1.0.0", "2.0.0.0"}, Offer{"2.2", "2.0.0.0"},
                           Offer{"2.3.0.0", "nothing"}, Offer{"1.9.0.0", "2.0.0.0"}})
    {
        run = RunTool({"offers", "--installed", o.installed, "--id", "x", Manifest()});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find(std::string("offered: ") + o.offered), std::string::npos)
            << o.installed << ": " << run.output;
        // The output gives "recall of" as the reason only for installs on a recalled version.
        EXPECT_EQ(run.output.find("recall of") != std::string::npos,
                  std::string(o.installed) != "2.3.0.0" && std::string(o.installed) != "1.9.0.0")
            << o.installed << ": " << run.output;
    }
}

TEST_F(ReleaseManagementTest, BuildWritesARecallAndAHealthCheck)
{
    ToolRun run = Build({"--recall", "2.1.0.0", "--health-check", "60"}, "2.1.1.0");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Terms(Manifest()).m_vRecalled, std::vector<std::string>{"2.1.0.0"});
    // The health check is written as an attribute on its own element, with the timeout as given.
    EXPECT_NE(ReadFile(Manifest()).find("<healthcheck timeout=\"60\"/>"), std::string::npos)
        << ReadFile(Manifest());
    for (const char* element : {"recall", "healthcheck"})
    {
        // Rebuilding without the options must drop both elements from the rewritten manifest.
        ASSERT_EQ(Build({}).status, 0);
        EXPECT_EQ(ReadFile(Manifest()).find(std::string("<") + element), std::string::npos)
            << element;
    }
    // 60 is accepted while 4 and 601 are refused, so the timeout has a lower and an upper bound
    // between them. A recall version with a prefix is refused too.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--health-check", "4"}, {"--health-check", "601"}, {"--recall", "v2"}})
    {
        run = Build(bad);
        EXPECT_NE(run.status, 0) << bad[0] << " " << bad[1] << ": " << run.output;
    }
}

TEST_F(ReleaseManagementTest, OffersForOneInstallSaysWhatAndWhy)
{
    ASSERT_EQ(Build({"--requires", "macos>=13.0"}, "2.1.0.0").status, 0);
    ASSERT_EQ(Build({"--channel", "beta"}, "2.2.0.0", "updatefile-beta.xml").status, 0);
    struct Case
    {
        std::vector<std::string> args;
        const char* offered; // in the "offered:" line
        const char* also;    // elsewhere in the output
    };
    const Case cases[] = {
        {{"--system", "macos 14.1 arm64"}, "2.1.0.0", "not followed"},
        {{"--system", "macos 14.1 arm64", "--channels", "beta"}, "2.2.0.0", "eligible"},
        {{"--system", "macos 12.6 x86_64"}, "nothing", "macOS 13"},
        {{"--system", "macos 14.1 arm64", "--skipped", "2.1.0.0"}, "nothing", "skipped"},
        {{"--system", "macos 14.1 arm64", "--skipped", "2.1.0.0", "--user-check"},
         "2.1.0.0",
         "the user asked"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {"offers", "--installed", "2.0.0.0", "--id",
                                         "0123456789abcdef0123456789abcdef"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(Manifest());
        args.push_back(Manifest("updatefile-beta.xml"));
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.output;
        const size_t line = run.output.find("offered: ");
        ASSERT_NE(line, std::string::npos) << run.output;
        // 9 is the length of "offered: ", so the comparison starts at the version.
        EXPECT_EQ(run.output.substr(line + 9, std::string(c.offered).size()), c.offered)
            << c.args.back() << "\n"
            << run.output;
        EXPECT_NE(run.output.find(c.also), std::string::npos) << run.output;
    }
    // Only --installed and a manifest, with no --id or --system: the tool refuses with status 2.
    const ToolRun neither = RunTool({"offers", "--installed", "2.0.0.0", Manifest()});
    EXPECT_EQ(neither.status, 2) << neither.output;
}

TEST_F(ReleaseManagementTest, TheNewCommandsAreListedAndHaveHelp)
{
    const ToolRun usage = RunTool({"--help"});
    for (const char* mode : {"rollout", "offers"})
    {
        EXPECT_NE(usage.output.find(std::string("tarnfold-manifest ") + mode), std::string::npos)
            << usage.output;
        const ToolRun help = RunTool({mode, "--help"});
        EXPECT_EQ(help.status, 0) << help.output;
        // Each command's help must exit 0 and name at least one option.
        EXPECT_NE(help.output.find("--"), std::string::npos) << help.output;
    }
}

// The shares the table prints for each release at each time.
std::map<std::string, std::vector<double>> ReadTable(const std::string& output)
{
    // Rows are keyed by the time text. A line counts only if its first word has at least 10
    // characters and a '-' at index 4, as in 2026-12-20T00:00Z, so headings and notes are skipped.
    std::map<std::string, std::vector<double>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string time, share;
        words >> time;
        if (time.size() < 10 || time[4] != '-')
            continue;
        // Every further word on a row is a share in percent, in column order.
        while (words >> share)
            rows[time].push_back(std::stod(share));
    }
    return rows;
}

TEST_F(ReleaseManagementTest, OffersForAPopulationFollowsTheScheduleWithinOnePoint)
{
    // The schedule steps to 1, 10, 50 and 100 % at the four times. The table is compared against
    // these steps, with simulated installs each drawing a share.
    ASSERT_EQ(Build({"--rollout", "2026-12-20T10:00Z=1,2026-12-21=10,2026-12-24=50,2026-12-27=100"})
                  .status,
              0);
    const ToolRun run =
        RunTool({"offers", "--installed", "2.0.0.0", "--system", "linux 6.1 x86_64", "--population",
                 "10000", "--plot", m_dir / "rollout.svg", Manifest()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::map<std::string, std::vector<double>> rows = ReadTable(run.output);
    const std::pair<const char*, double> steps[] = {{"2026-12-20T10:00Z", 1},
                                                    {"2026-12-21T00:00Z", 10},
                                                    {"2026-12-24T00:00Z", 50},
                                                    {"2026-12-27T00:00Z", 100}};
    for (const auto& [time, percent] : steps)
    {
        const auto row = rows.find(time);
        ASSERT_NE(row, rows.end()) << time << "\n" << run.output;
        // Two columns per time: the share offered the release and the share offered nothing.
        ASSERT_EQ(row->second.size(), 2u) << time; // the release, nothing
        // With 10000 simulated installs, each drawn share may differ from the schedule by at most
        // one percentage point, and the two columns must add up to 100.
        EXPECT_LE(std::fabs(row->second[0] - percent), 1.0) << time << "\n" << run.output;
        EXPECT_NEAR(row->second[0] + row->second[1], 100.0, 0.001) << time;
    }
    // Before the first step nobody, and the shares between steps hold.
    EXPECT_EQ(rows.at("2026-12-20T00:00Z").at(0), 0.0) << run.output;
    // Between the 12-21 and 12-24 steps the share holds, so 12-22 shows exactly the 12-21 value.
    EXPECT_EQ(rows.at("2026-12-22T00:00Z").at(0), rows.at("2026-12-21T00:00Z").at(0));
    const std::string svg = ReadFile(m_dir / "rollout.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    // The plot labels the release from the manifest without a channel as the default.
    EXPECT_NE(svg.find("2.1.0.0 (default)"), std::string::npos);
}
} // namespace

} // namespace tarnfold
