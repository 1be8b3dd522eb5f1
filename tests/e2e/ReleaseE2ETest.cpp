// End-to-end runs of release management with the real updater, nginx on the
// compiled-in 127.0.0.1:8080 and the reference client: channels
// (--channels, one manifest per channel), a channel manifest at the default
// address under keys, a staged rollout over many fresh installs, a critical
// release through a paused rollout, a system below a release's minimum,
// an informational release, skipping a version, and a recall moving the
// installs on a bad release back (a recalled postponed update discarded).
#include "E2EFixture.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <ctime>
#include <set>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string RECALL_21 = "    <recall>2.1.0.0</recall>\n";
const std::string BETA_PATH = "/Tarnfold2.0/configupdate/Mac/updatefile-beta.xml";

long long Now()
{
    return static_cast<long long>(std::time(nullptr));
}

// A manifest without files: version, introduction and release terms (XML
// children of general).
std::string Manifest(const std::string& version, const std::string& terms = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n  <general>\n"
           "    <version>" +
           version + "</version>\n    <introduction>Release " + version + "</introduction>\n" +
           terms + "  </general>\n</update-info>\n";
}

// The signature by the test-only key "a", the trusted comment as the
// publisher's tool writes it (channel after version, before expires).
std::string Signature(const std::string& manifest, const std::string& version,
                      const std::string& channel, long long expires = Now() + 86400)
{
    CMinisignSecretKey secret;
    std::string error;
    EXPECT_TRUE(secret.Parse(ReadFile(SourceDir() + "/tests/keys/test-only-a.key"), "", error))
        << error;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"timestamp", std::to_string(Now())}, {"file", "updatefile.xml"}, {"version", version}};
    if (!channel.empty())
        fields.push_back({"channel", channel});
    fields.push_back({"expires", std::to_string(expires)});
    CMinisignSignature signature;
    EXPECT_TRUE(secret.Sign(manifest, CTrustedComment::Make(fields), signature));
    return signature.ToFileText();
}

void Serve(Installation& at, const std::string& path, const std::string& xml)
{
    WriteFile(at.www + path, xml);
}

void ServeSigned(Installation& at, const std::string& path, const std::string& xml,
                 const std::string& version, const std::string& channel)
{
    Serve(at, path, xml);
    WriteFile(at.www + path + ".minisig", Signature(xml, version, channel));
}

void UseTestUpdater(Installation& at)
{
    Shell("cp '" + BinaryDir() + "/tests/e2e/updater_signed' '" + at.updater + "'");
}

std::string UpdateQuestion(const std::vector<std::string>& texts)
{
    for (const std::string& text : texts)
        if (StartsWith(text, "Request: Update ###"))
            return text;
    return "";
}

std::string SettingsText(const Installation& at)
{
    return ReadFile(at.updateDir + "settings.xml");
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t begin = text.find(open);
    if (begin == std::string::npos)
        return "";
    const size_t end = text.find(close, begin);
    return text.substr(begin + open.size(), end - begin - open.size());
}

class ReleaseE2E : public UpdaterE2E
{
protected:
    // Publishes the sample update of version, signed, with extra children
    // of general; what it installs.
    Published PublishSigned(Installation& at, const std::string& version,
                            const std::string& terms = "")
    {
        SampleUpdate update;
        update.version = version;
        const Published p = Publish(at, update);
        const std::string xml =
            Replace(WithContentChecks(at, p), "</general>", terms + "</general>");
        ServeSigned(at, MANIFEST_PATH, xml, version, "");
        return p;
    }
    // One run answering the update question with answer; the texts it got.
    std::vector<std::string> Run(Installation& at, const std::vector<std::string>& args,
                                 const std::string& answer = "no",
                                 const std::vector<std::string>& env = {})
    {
        RefClient client({"--update-answer", answer});
        EXPECT_TRUE(client.ok());
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + at.home};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(at.updater);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess process(argv, at.outputFile);
        EXPECT_EQ(process.Wait(RUN_TIMEOUT), EXIT_RUN_ENDED) << at.Output();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return client.Texts();
    }
};
} // namespace

// A beta install is offered (and installs) the beta release; a default
// install, from the same server, the default one. The choice persists.
TEST_F(ReleaseE2E, EachInstallIsOfferedTheNewestReleaseOfItsChannels)
{
    Installation beta;
    SampleUpdate update;
    update.version = "2.1.0.0";
    const Published p = Publish(beta, update);
    const std::string betaXml = Replace(ReadFile(beta.www + MANIFEST_PATH), "<general>",
                                        "<general>\n    <channel>beta</channel>");
    Serve(beta, BETA_PATH, betaXml);
    Serve(beta, MANIFEST_PATH, Manifest("2.0.0.0"));
    auto server = StartServer(beta);
    ASSERT_TRUE(server);

    const std::vector<std::string> texts = Run(beta, {"--channels=beta"}, "yes");
    EXPECT_EQ(UpdateQuestion(texts), "Request: Update ###NewVersion2.1.0.0###Description" +
                                         update.introduction + "###Channelbeta###");
    ExpectInstalled(beta, p);
    EXPECT_EQ(beta.InstalledVersion(), "2.1.0.0");
    EXPECT_NE(SettingsText(beta).find("<channels>beta</channels>"), std::string::npos);
    EXPECT_EQ(WaitForRestart(beta), "2.1.0.0\n");

    // The same server, an install that follows the default channel only.
    Installation plain;
    const std::vector<std::string> plainTexts = Run(plain, {});
    EXPECT_EQ(UpdateQuestion(plainTexts),
              "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###");
    EXPECT_EQ(SettingsText(plain).find("<channels>"), std::string::npos);

    // The choice is kept; "--channels=" goes back to the default channel.
    Serve(beta, BETA_PATH,
          Replace(Manifest("2.2.0.0"), "<general>", "<general><channel>beta</channel>"));
    EXPECT_NE(UpdateQuestion(Run(plain, {"--channels=beta"})).find("###NewVersion2.2.0.0###"),
              std::string::npos);
    EXPECT_NE(UpdateQuestion(Run(plain, {})).find("Channelbeta###"), std::string::npos);
    EXPECT_EQ(UpdateQuestion(Run(plain, {"--channels="})),
              "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###");
    // An invalid name changes nothing (and is not fetched).
    EXPECT_EQ(UpdateQuestion(Run(plain, {"--channels=Beta"})),
              "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###");
    EXPECT_NE(plain.LogText().find("--channels=Beta refused"), std::string::npos);
}

// A followed channel whose manifest cannot be fetched is left out: the
// default channel's release is offered, and a channel manifest an earlier
// run left in the temp folder never stands in for it.
TEST_F(ReleaseE2E, AChannelThatCannotBeFetchedIsLeftOut)
{
    Installation at;
    Serve(at, MANIFEST_PATH, Manifest("2.0.0.0"));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    Shell("mkdir -p '" + at.tempDir + "'");
    WriteFile(at.tempDir + "updatefile-beta.xml",
              Replace(Manifest("9.0.0.0"), "<general>", "<general><channel>beta</channel>"));
    EXPECT_EQ(UpdateQuestion(Run(at, {"--channels=beta"})),
              "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###");
    EXPECT_NE(at.LogText().find("the channel beta is left out"), std::string::npos) << at.LogText();
}

// Under keys a channel's manifest is bound to its channel: served at the
// default address it is refused, and so is one whose signature names
// another channel than the manifest, or a default manifest signed for a
// channel.
TEST_F(ReleaseE2E, UnderKeysAManifestIsBoundToItsChannel)
{
    const std::string beta =
        Replace(Manifest("2.1.0.0"), "<general>", "<general><channel>beta</channel>");
    struct
    {
        const char* name;
        std::string defaultXml;
        std::string signedChannel;
        std::vector<std::string> args;
        const char* refusal;
    } cases[] = {
        {"beta manifest at the default address",
         beta,
         "beta",
         {"--channels=beta"},
         "updatefile.xml refused: it is the manifest of the channel \"beta\", at the default "
         "channel's address"},
        {"beta manifest at the default address, signed without a channel",
         beta,
         "",
         {},
         "updatefile.xml refused: the manifest is for the channel \"beta\", its signature names "
         "no channel"},
        {"default manifest signed for beta",
         Manifest("2.1.0.0"),
         "beta",
         {},
         "updatefile.xml refused: the signature is for the channel \"beta\", the manifest is the "
         "default channel's"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        UseTestUpdater(at);
        ServeSigned(at, MANIFEST_PATH, c.defaultXml, "2.1.0.0", c.signedChannel);
        auto server = StartServer(at);
        ASSERT_TRUE(server);
        const std::vector<std::string> texts = Run(at, c.args);
        EXPECT_EQ(UpdateQuestion(texts), "");
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Error: FileCorrupt ###"), texts.end());
        EXPECT_NE(at.LogText().find(c.refusal), std::string::npos) << at.LogText();
    }

    // Correctly bound, the beta release is offered.
    Installation at;
    UseTestUpdater(at);
    ServeSigned(at, MANIFEST_PATH, Manifest("2.0.0.0"), "2.0.0.0", "");
    ServeSigned(at, BETA_PATH, beta, "2.1.0.0", "beta");
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    EXPECT_EQ(UpdateQuestion(Run(at, {"--channels=beta"})),
              "Request: Update ###NewVersion2.1.0.0###DescriptionRelease 2.1.0.0###Channelbeta###");
}

// At a 10 % step a share of fresh installs near 10 % is offered the update,
// exactly those whose identifier places them inside; at 100 % all are.
TEST_F(ReleaseE2E, ARolloutReachesItsShareOfFreshInstallsAndThenAll)
{
    Installation at;
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    const std::string step10 = "    <rollout><step at=\"" + FormatUtcTime(Now() - 86400) +
                               "\" percent=\"1\"/><step at=\"" + FormatUtcTime(Now() - 60) +
                               "\" percent=\"10\"/><step at=\"" + FormatUtcTime(Now() + 7 * 86400) +
                               "\" percent=\"100\"/></rollout>\n";
    const std::string step100 = "    <rollout><step at=\"" + FormatUtcTime(Now() - 86400) +
                                "\" percent=\"10\"/><step at=\"" + FormatUtcTime(Now() - 60) +
                                "\" percent=\"100\"/></rollout>\n";
    constexpr int INSTALLS = 24;
    for (const auto& [terms, all] : {std::make_pair(step10, false), std::make_pair(step100, true)})
    {
        Serve(at, MANIFEST_PATH, Manifest("2.0.0.0", terms));
        std::set<std::string> ids;
        int offered = 0, inside = 0;
        for (int n = 0; n < INSTALLS; ++n)
        {
            // A fresh install: no settings of this user yet.
            Shell("rm -f '" + at.updateDir + "settings.xml'");
            const bool asked = !UpdateQuestion(Run(at, {})).empty();
            const std::string id = Between(SettingsText(at), "<installid>", "</installid>");
            ASSERT_EQ(id.size(), 32u) << SettingsText(at);
            ids.insert(id);
            offered += asked;
            const bool in = RolloutPlace(id, "2.0.0.0") < 1000;
            inside += in;
            EXPECT_EQ(asked, all || in) << id;
        }
        EXPECT_EQ(static_cast<int>(ids.size()), INSTALLS) << "identifiers are random per install";
        if (all)
        {
            EXPECT_EQ(offered, INSTALLS);
        }
        else
        {
            EXPECT_EQ(offered, inside);
            EXPECT_LE(offered, INSTALLS / 3) << "about 10 %: " << offered << " of " << INSTALLS;
        }
    }
}

// A critical release goes through a paused rollout (and says so); the same
// release without forceupdate does not; critical below a version only below.
TEST_F(ReleaseE2E, ACriticalReleaseGoesThroughAPausedRollout)
{
    const std::string paused = "    <rollout><step at=\"" + FormatUtcTime(Now() - 86400) +
                               "\" percent=\"0\"/></rollout>\n";
    struct
    {
        const char* name;
        std::string terms;
        std::string question;
    } cases[] = {
        {"paused, not critical", paused, ""},
        {"paused, critical", paused + "    <forceupdate>true</forceupdate>\n",
         "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###Critical1###"},
        {"paused, critical below the installed version",
         paused + "    <forceupdate below=\"1.0.0.0\">true</forceupdate>\n", ""},
        {"paused, critical below a newer version, major upgrade",
         paused + "    <forceupdate below=\"1.5.0.0\">true</forceupdate>\n"
                  "    <majorfrom>2.0.0.0</majorfrom>\n",
         "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###Critical1###"
         "MajorUpgrade1###"},
    };
    Installation at;
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Serve(at, MANIFEST_PATH, Manifest("2.0.0.0", c.terms));
        const std::vector<std::string> texts = Run(at, {});
        EXPECT_EQ(UpdateQuestion(texts), c.question);
        if (c.question.empty())
        {
            EXPECT_EQ(texts.back(), "CheckUpdate: no ###");
        }
    }
}

// The newest release needs macOS 13: an install on 12.6 is told why and is
// offered the older release it does meet; on 13.1 it gets the newest.
TEST_F(ReleaseE2E, AnInstallBelowTheMinimumSystemIsOfferedTheOlderRelease)
{
    Installation at;
    UseTestUpdater(at);
    ServeSigned(at, MANIFEST_PATH, Manifest("2.0.0.0"), "2.0.0.0", "");
    const std::string newest = Manifest(
        "3.0.0.0", "    <channel>beta</channel>\n    <requires os=\"macos\" min=\"13.0\"/>\n");
    ServeSigned(at, BETA_PATH, newest, "3.0.0.0", "beta");
    auto server = StartServer(at);
    ASSERT_TRUE(server);

    const std::vector<std::string> old =
        Run(at, {"--channels=beta"}, "no", {"TARNFOLD_TEST_SYSTEM_FACTS=macos 12.6 arm64"});
    ASSERT_GE(old.size(), 3u);
    EXPECT_EQ(old[1], "Info: NotSupported ###NewVersion3.0.0.0###Reasonthis release needs macOS "
                      "13.0 or later###");
    EXPECT_EQ(old[2], "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###");

    const std::vector<std::string> current =
        Run(at, {}, "no", {"TARNFOLD_TEST_SYSTEM_FACTS=macos 13.1 arm64"});
    EXPECT_EQ(UpdateQuestion(current),
              "Request: Update ###NewVersion3.0.0.0###DescriptionRelease 3.0.0.0###Channelbeta###");

    // Nothing this system meets: told why, then no update.
    ServeSigned(at, MANIFEST_PATH, Manifest("1.0.0.0"), "1.0.0.0", "");
    const std::vector<std::string> none =
        Run(at, {}, "no", {"TARNFOLD_TEST_SYSTEM_FACTS=linux 6.1 x86_64"});
    ASSERT_GE(none.size(), 3u);
    EXPECT_EQ(none[1],
              "Info: NotSupported ###NewVersion3.0.0.0###Reasonthis release needs macOS###");
    EXPECT_EQ(none[2], "CheckUpdate: no ###");
}

// An informational release: the client is told of it; nothing is
// downloaded, installed or recorded, and the run ends as without an update.
TEST_F(ReleaseE2E, AnInformationalReleaseIsOnlyToldOf)
{
    Installation at;
    const Published p = Publish(at);
    Serve(at, MANIFEST_PATH,
          Replace(ReadFile(at.www + MANIFEST_PATH), "<general>",
                  "<general><informational>https://example.com/2.0</informational>"));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    const std::vector<std::string> texts = Run(at, {}, "yes");
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Action: CheckVersion ###",
                         "Info: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster "
                         "start-up.###Linkhttps://example.com/2.0###",
                         "CheckUpdate: no ###"}));
    ExpectNothingInstalled(at);
}

// A skipped version is not offered again by a background check, a user's
// check offers it again, and a newer one is offered.
TEST_F(ReleaseE2E, ASkippedVersionIsNotOfferedAgainWhileANewerOneIs)
{
    Installation at;
    Serve(at, MANIFEST_PATH, Manifest("2.0.0.0"));
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    const std::string offer20 =
        "Request: Update ###NewVersion2.0.0.0###DescriptionRelease 2.0.0.0###";

    EXPECT_EQ(UpdateQuestion(Run(at, {}, "text:Update: Skip")), offer20);
    EXPECT_NE(SettingsText(at).find("<skipped>2.0.0.0</skipped>"), std::string::npos);
    EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");

    const std::vector<std::string> background = Run(at, {});
    EXPECT_EQ(UpdateQuestion(background), "");
    EXPECT_EQ(background.back(), "CheckUpdate: no ###");
    EXPECT_EQ(UpdateQuestion(Run(at, {"--user-check"})), offer20);

    Serve(at, MANIFEST_PATH, Manifest("2.1.0.0"));
    EXPECT_EQ(UpdateQuestion(Run(at, {})),
              "Request: Update ###NewVersion2.1.0.0###DescriptionRelease 2.1.0.0###");
}

// A release found bad after it was installed: the publisher recalls it in
// the signed manifest of the release to go back to. Only the real thing
// moves the install: a recall of another version, one added to a signed
// manifest afterwards and an expired one leave it on 2.1; the genuine one
// installs 2.0 (older), records it and starts it; it is not offered again.
TEST_F(ReleaseE2E, ARecallMovesARecalledInstallBackAndNothingElseDoes)
{
    Installation at;
    UseTestUpdater(at);
    const Published bad = PublishSigned(at, "2.1.0.0");
    auto server = StartServer(at);
    ASSERT_TRUE(server);
    Run(at, {}, "yes");
    ExpectInstalled(at, bad);
    ASSERT_EQ(at.InstalledVersion(), "2.1.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.1.0.0\n");
    Shell("rm -f '" + at.marker + "'");

    SampleUpdate back;
    back.version = "2.0.0.0";
    back.introduction = "Tarnfold 2.0: back to the last good release.";
    const Published good = Publish(at, back);
    // old.dat is gone since 2.1: the way back has nothing to delete.
    std::string plain = WithContentChecks(at, good);
    const size_t obsolete = plain.find("    <file name=\"old.dat\"");
    ASSERT_NE(obsolete, std::string::npos);
    plain.erase(obsolete, plain.find("</file>\n", obsolete) + 8 - obsolete);
    const std::string recall =
        Replace(plain, "</general>", "    <recall>2.0.5.0, 2.1.0.0</recall>\n  </general>");
    const std::string other =
        Replace(plain, "</general>", "    <recall>2.1.5.0</recall>\n  </general>");
    struct
    {
        const char* name;
        std::string served;
        std::string signature;
        const char* logged; // a line of the log, "": none in particular
    } leftAlone[] = {
        {"a recall of another version", other, Signature(other, "2.0.0.0", ""), ""},
        {"a recall added to a signed manifest", recall, Signature(plain, "2.0.0.0", ""),
         "updatefile.xml refused: "},
        {"an expired recall", recall, Signature(recall, "2.0.0.0", "", Now() - 60),
         "updatefile.xml refused: "},
    };
    for (const auto& c : leftAlone)
    {
        SCOPED_TRACE(c.name);
        Serve(at, MANIFEST_PATH, c.served);
        WriteFile(at.www + MANIFEST_PATH + ".minisig", c.signature);
        EXPECT_EQ(UpdateQuestion(Run(at, {}, "yes")), "");
        ExpectInstalled(at, bad);
        EXPECT_EQ(at.InstalledVersion(), "2.1.0.0");
        EXPECT_NE(at.LogText().find(c.logged), std::string::npos) << at.LogText();
    }

    ServeSigned(at, MANIFEST_PATH, recall, "2.0.0.0", "");
    EXPECT_EQ(UpdateQuestion(Run(at, {}, "yes")),
              "Request: Update ###NewVersion2.0.0.0###Description" + back.introduction +
                  "###Recall1###");
    ExpectInstalled(at, good);
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
    EXPECT_NE(at.LogText().find("release selection: 2.0.0.0 from the default channel, recall of "
                                "2.1.0.0"),
              std::string::npos)
        << at.LogText();
    // Back on 2.0 the recall names nothing installed: no update.
    EXPECT_EQ(UpdateQuestion(Run(at, {}, "yes")), "");
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");

    // The same recall leaves an install on another version alone.
    Installation newer;
    UseTestUpdater(newer);
    newer.WriteClient("2.2.0.0");
    WriteFile(newer.resources + "update/settings.xml", Installation::SettingsXml("2.2.0.0"));
    EXPECT_EQ(UpdateQuestion(Run(newer, {}, "yes")), "");
    EXPECT_EQ(ReadFile(newer.macos + "Tarnfold"), newer.ClientScript("2.2.0.0"));
    EXPECT_EQ(newer.InstalledVersion(), "2.2.0.0");
}

// An update postponed at the install question is installed by a later
// Reinstall, unless the publisher recalled it meanwhile: Reinstall asks the
// current manifest first. When that cannot be reached, the stored update
// (signed, checked when it was stored) is installed.
TEST_F(ReleaseE2E, AReinstallDiscardsARecalledPostponedUpdate)
{
    struct
    {
        const char* name;
        bool recalled;  // the current manifest recalls 2.1.0.0
        bool reachable; // the server answers the Reinstall
    } cases[] = {
        {"recalled", true, true},
        {"not recalled", false, true},
        {"server not reached", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        UseTestUpdater(at);
        const Published postponed = PublishSigned(at, "2.1.0.0");
        std::string current = ReadFile(at.www + MANIFEST_PATH);
        {
            auto server = StartServer(at);
            ASSERT_TRUE(server);
            RefClient client({"--install-answer", "dealy"});
            ASSERT_TRUE(client.ok());
            EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output();
            EXPECT_EQ(client.Wait(10s), 0);
        }
        ASSERT_TRUE(Exists(at.updateDir + "reinstall.xml"));
        if (c.recalled)
        {
            current = Manifest("2.0.0.0", RECALL_21);
            ServeSigned(at, MANIFEST_PATH, current, "2.0.0.0", "");
        }
        auto server = c.reachable ? StartServer(at) : nullptr;
        ASSERT_EQ(server != nullptr, c.reachable);
        const bool installs = !(c.recalled && c.reachable);
        EXPECT_EQ(at.RunUpdater({"Reinstall"}), installs ? EXIT_RUN_ENDED : EXIT_REINSTALL_REFUSED)
            << at.Output() << at.LogText();
        EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
        if (installs)
        {
            ExpectInstalled(at, postponed);
            EXPECT_EQ(at.InstalledVersion(), "2.1.0.0");
        }
        else
        {
            ExpectNothingInstalled(at);
            EXPECT_NE(at.LogText().find("reinstall discarded: the publisher recalled the stored "
                                        "version 2.1.0.0"),
                      std::string::npos)
                << at.LogText();
        }
        EXPECT_EQ(at.LogText().find("no current manifest could be consulted") != std::string::npos,
                  !c.reachable)
            << at.LogText();
    }
}

} // namespace tarnfold
