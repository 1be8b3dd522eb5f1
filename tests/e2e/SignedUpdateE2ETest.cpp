// End-to-end runs of signed updates: updater_signed (the updater with the
// two test-only public keys of tests/keys compiled in), nginx on the
// compiled-in 127.0.0.1:8080 and the reference client. A manifest is used
// only with a valid signature by one of the keys over its exact bytes, with
// its trusted comment's bindings holding and a sha256 on every download;
// downloads are checked against sha256 and capped at size; a postponed update
// keeps the fetched bytes and signature and is checked again by Reinstall.
// The plain updater (built without keys) fetches and checks no signature.
#include "E2EFixture.h"

#include "tarnfold/core/BuildConfig.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <ctime>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string SIGNATURE_PATH = MANIFEST_PATH + ".minisig";
const std::string MANIFEST_URL = "http://127.0.0.1:8080" + MANIFEST_PATH;
const std::string FILES_URL = "http://127.0.0.1:8080/files/";
// nginx serves a signature only on a connection that carried a request
// before it: fetched on a fresh connection, it would be refused.
const std::string SIGNATURE_ON_A_REUSED_CONNECTION =
    "location ~ \\.minisig$ { if ($connection_requests = 1) { return 403; } }";

std::string KeyPath(const std::string& file)
{
    return SourceDir() + "/tests/keys/test-only-" + file;
}

std::string KeyId(const std::string& key)
{
    CMinisignPublicKey pub;
    std::string error;
    EXPECT_TRUE(CMinisignPublicKey::Parse(ReadFile(KeyPath(key + ".pub")), pub, error)) << error;
    return pub.GetKeyIdText();
}

std::string SignWith(const CMinisignSecretKey& secret, const std::string& message,
                     const std::string& comment)
{
    CMinisignSignature signature;
    EXPECT_TRUE(secret.Sign(message, comment, signature));
    return signature.ToFileText();
}

// A signature of message by the test-only key "a" or "b" under comment.
std::string Sign(const std::string& key, const std::string& message, const std::string& comment)
{
    CMinisignSecretKey secret;
    std::string error;
    EXPECT_TRUE(secret.Parse(ReadFile(KeyPath(key + ".key")), "", error)) << error;
    return SignWith(secret, message, comment);
}

long long Now()
{
    return static_cast<long long>(std::time(nullptr));
}

// The trusted comment the publishing tool writes: version bound, expiring
// validFor seconds from now (negative: expired).
std::string Comment(const std::string& version, long long validFor = 30LL * 86400)
{
    return CTrustedComment::Make({{"timestamp", std::to_string(Now())},
                                  {"file", "updatefile.xml"},
                                  {"version", version},
                                  {"expires", std::to_string(Now() + validFor)}});
}
// minisign's default trusted comment: no bindings.
std::string PlainComment()
{
    return "timestamp:" + std::to_string(Now()) + "\tfile:updatefile.xml\thashed";
}
// minisign's default with the expiry a signature must give, and no version.
std::string ExpiringComment()
{
    return PlainComment() + "\texpires:" + std::to_string(Now() + 30LL * 86400);
}

// Gives every downloaded file of the published sample update its sha256 and
// size, as the publishing tool does; returns the manifest.
std::string AddContentChecks(Installation& at, const Published& p)
{
    const std::string xml = WithContentChecks(at, p);
    at.PublishManifest(xml);
    return xml;
}

void UseSignedUpdater(Installation& at)
{
    Shell("cp '" + BinaryDir() + "/tests/e2e/updater_signed' '" + at.updater + "'");
}

void PublishSignature(Installation& at, const std::string& signature)
{
    WriteFile(at.www + SIGNATURE_PATH, signature);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool ContainsPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return StartsWith(line, prefix); });
}

std::vector<std::string> WithTitle(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), LOG_TITLE.begin(), LOG_TITLE.end());
    return lines;
}

class SignedUpdateE2E : public UpdaterE2E
{
protected:
    void SetUp() override
    {
        UpdaterE2E::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Exists(BinaryDir() + "/tests/e2e/updater_signed"));
    }

    // The genuine release: the sample update with sha256 and size, signed
    // by key "a" with the tool's trusted comment.
    Published PublishSigned(Installation& at, const std::string& key = "a")
    {
        const Published p = Publish(at);
        m_strManifest = AddContentChecks(at, p);
        m_strSignature = Sign(key, m_strManifest, Comment("2.0.0.0"));
        PublishSignature(at, m_strSignature);
        return p;
    }

    // One normal run answering yes and now (or as told); the client's
    // texts other than progress texts.
    std::vector<std::string> Run(Installation& at, const Published& p,
                                 const std::string& installAnswer = "now",
                                 const std::string& serverConfig = "")
    {
        auto server = StartServer(at, SIGNATURE_ON_A_REUSED_CONNECTION + "\n" + serverConfig);
        EXPECT_TRUE(server);
        if (!server)
            return {};
        RefClient client({"--update-answer", "yes", "--install-answer", installAnswer});
        EXPECT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return CheckProgressAndStrip(client.Texts(), p.totalSize);
    }

    std::string m_strManifest;
    std::string m_strSignature;
};

const std::vector<std::string> INSTALLED_TEXTS = {
    "Action: CheckVersion ###",
    "Request: Update ###NewVersion2.0.0.0###DescriptionTarnfold 2.0: faster start-up.###",
    "Action: Download ###", "Request: Install ###"};

// ---------------------------------------------------------------------------
// Signatures that hold

TEST_F(SignedUpdateE2E, ASignatureByEitherKeyInstallsTheUpdate)
{
    struct Case
    {
        const char* key;
        bool bindings; // the tool's trusted comment, or minisign's default with an expiry
    };
    for (const Case& c : {Case{"a", true}, Case{"b", false}})
    {
        SCOPED_TRACE(std::string("key ") + c.key);
        Installation at;
        UseSignedUpdater(at);
        const Published p = Publish(at);
        const std::string manifest = AddContentChecks(at, p);
        PublishSignature(
            at, Sign(c.key, manifest, c.bindings ? Comment("2.0.0.0") : ExpiringComment()));

        EXPECT_EQ(Run(at, p), INSTALLED_TEXTS);
        const std::string app = at.macos + "Tarnfold";
        ExpectLog(
            at.LogLines(),
            WithTitle({"starting task: TASK_CHECKVERSION", "now downloading updatefile.xml!",
                       "download updatefile.xml successed!",
                       "updatefile.xml signature verified (key id " + KeyId(c.key) + ")",
                       "Start parsing updatefile.xml", "updatefile.xml succesfully parsed",
                       "analy updatefile.xml successed!", "Check Version Complete!",
                       "task complete: TASK_CHECKVERSION", "starting task: TASK_DOWNLOAD",
                       "begin run download", "get download file size", "begin downlading",
                       "starting task: TASK_INSTALL", "task complete: TASK_INSTALL",
                       "restart application (" + app + ")", "Run application (" + app + ")"}));
        ExpectInstalled(at, p);
        EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
        EXPECT_EQ(WaitForRestart(at), "2.0.0.0\n");
    }
}

// ---------------------------------------------------------------------------
// Manifests refused: exactly as an unreadable manifest (the client hears
// "Error: FileCorrupt ###", the run ends), plus a line naming the reason.

const std::string REFUSED = "updatefile.xml refused: ";

struct RefusalCase
{
    const char* name;
    // Changes the genuine release (manifest and signature published) into
    // the case's; gets the genuine manifest.
    std::function<void(Installation&, const std::string&)> publish;
    std::vector<std::string> lines; // logged in this order (each line starts so)
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignedUpdateRefused : public SignedUpdateE2E,
                            public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(SignedUpdateRefused, TheManifestIsRefusedAsAnUnreadableOne)
{
    const RefusalCase& c = GetParam();
    Installation at;
    UseSignedUpdater(at);
    const Published p = PublishSigned(at);
    c.publish(at, m_strManifest);

    EXPECT_EQ(Run(at, p),
              (std::vector<std::string>{"Action: CheckVersion ###", "Error: FileCorrupt ###"}));
    const std::vector<std::string> log = at.LogLines();
    // The reason, then the lines of an unreadable manifest.
    auto line = log.begin();
    for (size_t i = 0; i < c.lines.size() && line != log.end(); ++i)
    {
        line =
            std::find_if(i == 0 ? log.begin() : line + 1, log.end(),
                         [&](const std::string& logged) { return StartsWith(logged, c.lines[i]); });
        EXPECT_NE(line, log.end()) << c.lines[i] << "\n" << at.LogText();
    }
    if (line != log.end())
    {
        ASSERT_LT(line + 2, log.end()) << at.LogText();
        EXPECT_EQ(*(line + 1), "analy updatefile.xml failed!");
        EXPECT_EQ(*(line + 2), "ERROR: file corrupt");
    }
    EXPECT_FALSE(Contains(log, "analy updatefile.xml successed!"));
    EXPECT_FALSE(Contains(log, "starting task: TASK_DOWNLOAD"));
    EXPECT_FALSE(ContainsPrefix(log, "ERROR: server error")) << at.LogText();
    // Nothing of a refused manifest is used, not even its close mode.
    if (StartsWith(c.lines.back(), REFUSED))
    {
        EXPECT_FALSE(ContainsPrefix(log, "restart application")) << at.LogText();
    }
    ExpectNothingInstalled(at);
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
}

// The genuine manifest changed in one place (and not signed again).
std::function<void(Installation&, const std::string&)> ChangeManifest(const std::string& from,
                                                                      const std::string& to)
{
    return [from, to](Installation& at, const std::string& manifest)
    { at.PublishManifest(Replace(manifest, from, to)); };
}

// The genuine manifest signed again by key "a" under comment, after change.
std::function<void(Installation&, const std::string&)> Resign(
    std::function<std::string()> comment,
    std::function<std::string(const std::string&)> change = [](const std::string& m) { return m; })
{
    return [comment, change](Installation& at, const std::string& manifest)
    {
        const std::string changed = change(manifest);
        at.PublishManifest(changed);
        PublishSignature(at, Sign("a", changed, comment()));
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedUpdateRefused,
    ::testing::Values(
        RefusalCase{"UnknownKey",
                    [](Installation& at, const std::string& manifest)
                    {
                        CMinisignSecretKey other;
                        ASSERT_TRUE(other.Generate());
                        PublishSignature(at, SignWith(other, manifest, Comment("2.0.0.0")));
                    },
                    {REFUSED + "signed by an unknown key (key id "}},
        RefusalCase{"OneByteOfTheManifestChanged",
                    ChangeManifest("faster start-up", "faster start-uP"),
                    {REFUSED + "bad signature: the signed bytes differ from what was signed"}},
        RefusalCase{"TheSignatureOfAnotherManifest",
                    [](Installation& at, const std::string& manifest) {
                        PublishSignature(at, Sign("a", Replace(manifest, "2.0.0.0", "2.0.0.1"),
                                                  Comment("2.0.0.0")));
                    },
                    {REFUSED + "bad signature: the signed bytes differ from what was signed"}},
        RefusalCase{"TheTrustedCommentAltered",
                    [](Installation& at, const std::string&)
                    {
                        const std::string signature = ReadFile(at.www + SIGNATURE_PATH);
                        PublishSignature(at, Replace(signature, "\tversion:2.0.0.0",
                                                     "\tversion:2.0.0.0\tnote:x"));
                    },
                    {REFUSED + "bad trusted comment signature: the trusted comment was altered"}},
        RefusalCase{"NoSignature",
                    [](Installation& at, const std::string&)
                    { Shell("rm '" + at.www + SIGNATURE_PATH + "'"); },
                    {"request failed: " + MANIFEST_URL + ".minisig (HTTP 404 Not Found)",
                     REFUSED + "its signature could not be fetched"}},
        RefusalCase{
            "GarbageSignature",
            [](Installation& at, const std::string&)
            { PublishSignature(at, "<html>not here</html>\n"); },
            {REFUSED + "not a minisign signature: the first line is not an untrusted comment"}},
        RefusalCase{"TruncatedSignature",
                    [](Installation& at, const std::string&)
                    {
                        const std::vector<std::string> lines =
                            Split(ReadFile(at.www + SIGNATURE_PATH), "\n");
                        PublishSignature(at, lines[0] + "\n" + lines[1] + "\n");
                    },
                    {REFUSED + "truncated signature file: fewer than four lines"}},
        RefusalCase{"ASignatureLargerThanAnyMinisignFile",
                    [](Installation& at, const std::string&)
                    { PublishSignature(at, std::string(64 * 1024, 'x')); },
                    {"request failed: " + MANIFEST_URL + ".minisig (",
                     REFUSED + "its signature could not be fetched"}},
        RefusalCase{
            "VersionMismatch",
            Resign([] { return Comment("3.0.0.0"); }),
            {REFUSED + "the signature is for version \"3.0.0.0\", the manifest says \"2.0.0.0\""}},
        RefusalCase{"Expired",
                    Resign([] { return Comment("2.0.0.0", -60); }),
                    {REFUSED + "the signature expired "}},
        // A signature for ever, or for longer than the build allows, could
        // replay an old release to keep installs on it.
        RefusalCase{"NoExpiry",
                    Resign([] { return PlainComment(); }),
                    {REFUSED + "the signature gives no expiry (expires:), which a signed "
                               "manifest must give"}},
        RefusalCase{
            "ExpiryBeyondTheBuildsLimit",
            Resign([] { return Comment("2.0.0.0", (TARNFOLD_MAX_SIGNATURE_DAYS + 1) * 86400LL); }),
            {REFUSED + "the signature expires "}},
        RefusalCase{"NoSha256UnderAKey",
                    Resign([] { return Comment("2.0.0.0"); },
                           [](const std::string& manifest)
                           {
                               const size_t at = manifest.find(" sha256=\"");
                               return manifest.substr(0, at) + manifest.substr(at + 74);
                           }),
                    {REFUSED + "the file \"Tarnfold\" is downloaded without a sha256 digest, "
                               "which a signed manifest must give"}},
        RefusalCase{"NoSizeUnderAKey",
                    Resign([] { return Comment("2.0.0.0"); },
                           [](const std::string& manifest)
                           {
                               const size_t at = manifest.find(" size=\"");
                               const size_t end = manifest.find('"', at + 7);
                               return manifest.substr(0, at) + manifest.substr(end + 1);
                           }),
                    {REFUSED + "the file \"Tarnfold\" is downloaded without a size, which a "
                               "signed manifest must give"}},
        // The path rules hold for a signed manifest as for any other.
        RefusalCase{"SignedButAPathOutsideTheFolders",
                    Resign([] { return Comment("2.0.0.0"); },
                           [](const std::string& manifest)
                           {
                               return Replace(manifest, "<newlocation>%app%../Resources/readme.txt",
                                              "<newlocation>/etc/tarnfold-readme.txt");
                           }),
                    {"UPDATEFILE PARSE ERROR: path outside the application and update folders: "
                     "/etc/tarnfold-readme.txt",
                     "updatefile.xml NOT succesfully parsed"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Downloads: sha256 checked next to the MD5, the body capped at size; with
// or without keys (the plain updater reads the same attributes).

struct DownloadCase
{
    const char* name;
    std::string attribute; // data.bin's attribute as the case publishes it
    std::function<std::string(const Published&)> value;
    std::string line; // logged (as a prefix)
};

TEST_F(SignedUpdateE2E, AFileThatDiffersFromItsSha256OrSizeIsNeverInstalled)
{
    const DownloadCase cases[] = {
        // A crafted manifest: the MD5 matches the served file, the SHA-256 not.
        {"sha256 wrong, MD5 right", "sha256",
         [](const Published& p) { return Sha256Of(p.data + "x"); },
         "SHA-256 differs from the manifest's: " + FILES_URL + "data.bin"},
        // The file is what its digests say, but larger than the manifest says.
        {"a body past size", "size",
         [](const Published& p) { return std::to_string(p.data.size() - 1); },
         "request failed: " + FILES_URL + "data.bin (the body "}};
    for (const DownloadCase& c : cases)
        for (bool keyed : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (keyed ? ", updater_signed" : ", plain updater"));
            Installation at;
            if (keyed)
                UseSignedUpdater(at);
            const Published p = Publish(at);
            const std::string manifest = AddContentChecks(at, p);
            const std::string right =
                c.attribute == "sha256" ? Sha256Of(p.data) : std::to_string(p.data.size());
            const std::string crafted = Replace(manifest, c.attribute + "=\"" + right + "\"",
                                                c.attribute + "=\"" + c.value(p) + "\"");
            at.PublishManifest(crafted);
            PublishSignature(at, Sign("a", crafted, Comment("2.0.0.0")));

            const std::vector<std::string> texts = Run(at, p);
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back(), "Error: FileNotFound ###");
            EXPECT_FALSE(Contains(texts, "Request: Install ###"));
            const std::vector<std::string> log = at.LogLines();
            EXPECT_TRUE(ContainsPrefix(log, c.line)) << at.LogText();
            EXPECT_FALSE(Exists(at.tempDir + "data.bin")) << "never under its name";
            ExpectNothingInstalled(at);
        }
}

// ---------------------------------------------------------------------------
// The plain updater: no signature fetched or checked, one log line saying so.

TEST_F(SignedUpdateE2E, AnUpdaterWithoutKeysFetchesNoSignatureAndSaysSo)
{
    Installation at;
    const Published p = Publish(at);
    PublishSignature(at, "not a signature\n"); // would refuse it, were it read
    const std::string access = at.root / "access.log";
    EXPECT_EQ(Run(at, p, "now", "access_log " + access + ";"), INSTALLED_TEXTS);
    ExpectInstalled(at, p);
    const std::vector<std::string> log = at.LogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), SIGNATURES_NOT_CHECKED), 1);
    EXPECT_TRUE(std::equal(LOG_HEADER.begin(), LOG_HEADER.end(), log.begin())) << at.LogText();
    EXPECT_FALSE(ContainsPrefix(log, "updatefile.xml signature"));
    const std::string requests = ReadFile(access);
    EXPECT_NE(requests.find("GET " + MANIFEST_PATH + " "), std::string::npos) << requests;
    EXPECT_EQ(requests.find(".minisig"), std::string::npos) << requests;
}

TEST_F(SignedUpdateE2E, AnUpdaterWithKeysFetchesTheSignatureRightAfterTheManifest)
{
    Installation at;
    UseSignedUpdater(at);
    const Published p = PublishSigned(at);
    const std::string access = at.root / "access.log";
    EXPECT_EQ(Run(at, p, "now", "access_log " + access + ";"), INSTALLED_TEXTS);
    const std::vector<std::string> requests = Split(ReadFile(access), "\n");
    const auto manifest = std::find_if(requests.begin(), requests.end(),
                                       [](const std::string& r)
                                       { return r.find("GET " + MANIFEST_PATH + " ") != r.npos; });
    ASSERT_NE(manifest, requests.end()) << ReadFile(access);
    ASSERT_NE(manifest + 1, requests.end());
    EXPECT_NE((manifest + 1)->find("GET " + SIGNATURE_PATH + " "), std::string::npos)
        << *(manifest + 1);
    EXPECT_NE((manifest + 1)->find("\" 200 "), std::string::npos) << *(manifest + 1);
    EXPECT_FALSE(Contains(at.LogLines(), SIGNATURES_NOT_CHECKED));
}

// ---------------------------------------------------------------------------
// Interoperability: manifests signed by the minisign tool install.

TEST_F(SignedUpdateE2E, AManifestSignedByMinisignInstalls)
{
    const std::string minisign = FindProgram("minisign");
    if (minisign.empty())
        GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
    struct Case
    {
        const char* name;
        std::string options; // besides the key and the file
    };
    const Case cases[] = {
        // A signature must expire: minisign's default comment gains one.
        {"minisign -S (prehashed, its default comment with an expiry)",
         "-t '" + ExpiringComment() + "'"},
        // Single quotes keep the comment's tabs as they are.
        {"minisign -S -l (legacy, with version and expiry)", "-l -t '" + Comment("2.0.0.0") + "'"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        UseSignedUpdater(at);
        const Published p = Publish(at);
        AddContentChecks(at, p);
        ASSERT_EQ(Shell(minisign + " -S -s '" + KeyPath("b.key") + "' -m '" + at.www +
                        MANIFEST_PATH + "' " + c.options + " < /dev/null > /dev/null"),
                  0);
        ASSERT_TRUE(Exists(at.www + SIGNATURE_PATH));
        EXPECT_EQ(Run(at, p), INSTALLED_TEXTS);
        EXPECT_TRUE(Contains(at.LogLines(),
                             "updatefile.xml signature verified (key id " + KeyId("b") + ")"))
            << at.LogText();
        ExpectInstalled(at, p);
    }
}

// ---------------------------------------------------------------------------
// Postpone and reinstall: the exact bytes fetched and their signature are
// stored, and checked again (without the expiry) before the first action.

struct ReinstallCase
{
    const char* name;
    // Changes what is stored; gets the update folder.
    std::function<void(const std::string&)> change;
    bool installs;
    std::string line; // a logged line holds it
};

TEST_F(SignedUpdateE2E, APostponedUpdateIsStoredAsFetchedAndCheckedAgainByReinstall)
{
    // One postponed update, copied into a fresh installation per case.
    Installation postponed;
    UseSignedUpdater(postponed);
    const Published p = PublishSigned(postponed);
    const std::vector<std::string> texts = Run(postponed, p, "dealy");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Request: Install ###");
    EXPECT_EQ(ReadFile(postponed.updateDir + "reinstall.xml"), m_strManifest)
        << "the bytes as fetched";
    EXPECT_EQ(ReadFile(postponed.updateDir + "reinstall.xml.minisig"), m_strSignature);
    ExpectNothingInstalled(postponed);

    const std::string manifest = m_strManifest;
    const auto resign = [](const std::string& update, const std::string& comment)
    {
        WriteFile(update + "reinstall.xml.minisig",
                  Sign("a", ReadFile(update + "reinstall.xml"), comment));
    };
    const std::string refused = "reinstall.xml refused: ";
    const ReinstallCase cases[] = {
        {"as stored", [](const std::string&) {}, true,
         "reinstall.xml signature verified (key id " + KeyId("a") + ")"},
        // The user waited past the signature's expiry: still installed.
        {"expired while it waited",
         [&](const std::string& update) { resign(update, Comment("2.0.0.0", -3600)); }, true,
         "reinstall.xml signature verified (key id " + KeyId("a") + ")"},
        {"reinstall.xml changed",
         [&](const std::string& update)
         {
             WriteFile(update + "reinstall.xml",
                       Replace(manifest, "%app%../Resources/readme.txt</newlocation>",
                               "%app%../Resources/readme.txX</newlocation>"));
         },
         false, refused + "bad signature: the signed bytes differ from what was signed"},
        {"the stored signature is another manifest's",
         [&](const std::string& update) {
             WriteFile(update + "reinstall.xml.minisig",
                       Sign("a", manifest + "\n", Comment("2.0.0.0")));
         },
         false, refused + "bad signature: the signed bytes differ from what was signed"},
        {"the stored trusted comment changed",
         [&](const std::string& update)
         {
             WriteFile(update + "reinstall.xml.minisig",
                       Replace(ReadFile(update + "reinstall.xml.minisig"), "version:2.0.0.0",
                               "version:2.0.0.0\tx:y"));
         },
         false, refused + "bad trusted comment signature: the trusted comment was altered"},
        {"no stored signature",
         [](const std::string& update) { Shell("rm '" + update + "reinstall.xml.minisig'"); },
         false, refused + "the signature file cannot be read"},
        {"the version binding still holds",
         [&](const std::string& update) { resign(update, Comment("2.5.0.0")); }, false,
         refused + "the signature is for version \"2.5.0.0\", the manifest says \"2.0.0.0\""},
        // A signed manifest naming a SHA-256 that a downloaded file does not
        // have (its MD5 matching): the install is refused before it starts.
        {"a copy source differs from its sha256",
         [&](const std::string& update)
         {
             const std::string crafted = Replace(manifest, Sha256Of(p.data), Sha256Of("other"));
             WriteFile(update + "reinstall.xml", crafted);
             resign(update, Comment("2.0.0.0"));
         },
         false, "data.bin does not match the SHA-256 digest of data.bin"}};
    for (const ReinstallCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Installation at;
        UseSignedUpdater(at);
        Shell("mkdir -p '" + at.updateDir + "' && cp -a '" + postponed.updateDir + ".' '" +
              at.updateDir + "'");
        c.change(at.updateDir);

        EXPECT_EQ(at.RunUpdater({"Reinstall"}),
                  c.installs ? EXIT_RUN_ENDED : EXIT_REINSTALL_REFUSED)
            << at.Output();
        const std::vector<std::string> log = at.LogLines();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const std::string& line)
                                { return line.find(c.line) != std::string::npos; }))
            << at.LogText();
        EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
        EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml.minisig"));
        if (c.installs)
        {
            ExpectInstalled(at, p);
            EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
            continue;
        }
        ExpectNothingInstalled(at);
        EXPECT_FALSE(Exists(at.resources + "data.bin"));
        const bool beforeRead = StartsWith(c.line, refused);
        if (beforeRead)
        {
            const auto reason = std::find(log.begin(), log.end(), c.line);
            ASSERT_LT(reason + 2, log.end()) << at.LogText();
            EXPECT_EQ(*(reason + 1), "analy updatefile.xml failed!");
            EXPECT_EQ(*(reason + 2), "ERROR: file corrupt");
            EXPECT_FALSE(Contains(log, "starting task: TASK_INSTALL"));
        }
    }
}
} // namespace

} // namespace tarnfold
