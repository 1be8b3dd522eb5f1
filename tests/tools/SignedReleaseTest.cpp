// A signed release served by nginx, checked with verify --public-key: what
// passes, every way a signature or a file is refused, and signatures
// exchanged with the real minisign tool in both directions.
#include "Servers.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// The body is 300 KiB of 'a', so the manifest records size 307200 (300 * 1024). The size case
// edits this to 307199.
const std::string APP_BYTES(300 * 1024, 'a');

// Replaces only the first occurrence. If the text is absent, it records a failure and returns the
// text unchanged, so a case whose edit did not apply is reported.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Wraps a word in single quotes for the shell. Each embedded ' becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Every test gets fresh temporary directories, unencrypted key pairs a and b, nginx serving m_www,
// and a manifest built and signed with key a. m_strSigned keeps the built text so each case can
// start again from it.
class SignedReleaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AddReleaseFile(m_www / "r/2.0", "app.bin", APP_BYTES);
        // Two release files, one with a space in a subdirectory, make the report count "2 file
        // entries".
        AddReleaseFile(m_www / "r/2.0", "docs/read me.txt", "notes");
        for (const char* key : {"a", "b"})
        {
            const ToolRun run =
                RunTool({"keygen", "--public-key", m_keys / (std::string(key) + ".pub"),
                         "--secret-key", m_keys / (std::string(key) + ".sec"), "--unencrypted"});
            ASSERT_EQ(run.status, 0) << run.output;
        }
        // The server must be running before the build, because the build's base URL comes from
        // m_server->url.
        m_server = std::make_unique<NginxServer>(NginxServer::Options{m_www.path(), "", "", ""});
        ASSERT_TRUE(m_server->ok()) << m_server->errorLog();
        const ToolRun built = RunTool({"build", "--new", m_www / "r/2.0", "--version", "2.0",
                                       "--base-url", m_server->url("/r/2.0/"), "--output",
                                       Manifest(), "--sign-key", m_keys / "a.sec"});
        ASSERT_EQ(built.status, 0) << built.output;
        m_strSigned = ReadFile(Manifest());
    }

    std::string Manifest() const { return m_www / "updatefile.xml"; }
    std::string Signature() const { return Manifest() + ".minisig"; }
    std::string Key(const std::string& name) const { return ReadFile(m_keys / (name + ".pub")); }
    // Returns the key as its single base64 line, so it can be passed inline to --public-key
    // instead of as a file path.
    std::string KeyLine(const std::string& name) const
    {
        CMinisignPublicKey key;
        std::string error;
        EXPECT_TRUE(CMinisignPublicKey::Parse(Key(name), key, error)) << error;
        return key.ToBase64();
    }

    // Signs the manifest as it is now with key, under comment.
    void SignAs(const std::string& key, const std::string& comment)
    {
        CMinisignSecretKey secret;
        std::string error;
        // The empty passphrase works because the fixture's keys were made with --unencrypted.
        ASSERT_TRUE(secret.Parse(ReadFile(m_keys / (key + ".sec")), "", error)) << error;
        CMinisignSignature signature;
        // The signature covers the manifest bytes as they are at this moment, so any later edit to
        // the manifest invalidates it.
        ASSERT_TRUE(secret.Sign(ReadFile(Manifest()), comment, signature));
        WriteFile(Signature(), signature.ToFileText());
    }
    static std::string Comment(const std::string& version, long long expires)
    {
        // Builds the tab-separated trusted comment. verify checks its version against the manifest
        // and its expires value against the clock.
        return "timestamp:1700000000\tfile:updatefile.xml\tversion:" + version +
               "\texpires:" + std::to_string(expires);
    }
    static long long InDays(int days)
    {
        // 86400LL keeps the multiplication in 64 bits. Negative days give a time in the past,
        // which the expired case uses.
        return static_cast<long long>(std::time(nullptr)) + days * 86400LL;
    }

    ToolRun VerifyWith(const std::string& keys, bool overHttp = true)
    {
        // Over http, the manifest and its signature are fetched from nginx; otherwise verify reads
        // the local file path.
        return RunTool({"verify", "--public-key", keys,
                        overHttp ? m_server->url("/updatefile.xml") : Manifest()});
    }

    TempDir m_www;
    TempDir m_keys;
    std::unique_ptr<NginxServer> m_server;
    std::string m_strSigned;
};
} // namespace

TEST_F(SignedReleaseTest, PassesWithEitherOfTwoKeys)
{
    // A public key file's comment is free text, ';' included.
    WriteFile(m_keys / "commented.pub",
              "untrusted comment: release key; since 2024\n" + KeyLine("a") + "\n");
    // The accepted key forms are a file path, a file whose comment contains ';', an inline line,
    // and a ';'-separated list where the matching key comes second. So ';' splits inline keys but
    // is ignored inside a file's comment.
    for (const std::string& keys : {m_keys / "a.pub", m_keys / "commented.pub", KeyLine("a"),
                                    KeyLine("b") + ";" + KeyLine("a")})
        for (bool overHttp : {true, false})
        {
            SCOPED_TRACE(keys + (overHttp ? " over http" : " from the file"));
            const ToolRun run = VerifyWith(keys, overHttp);
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("ok       signature by key"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("ok       the signature expires in "), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("2 file entries, 2 download locations fetched: no problems"),
                      std::string::npos)
                << run.output;
        }
    // The second key of a rotation signs the next release.
    SignAs("b", Comment("2.0", InDays(30)));
    EXPECT_EQ(VerifyWith(KeyLine("a") + ";" + KeyLine("b")).status, 0);
}

TEST_F(SignedReleaseTest, RefusesEveryBadSignatureOrFile)
{
    const std::string appSha256 =
        CSha256::OfBytes(APP_BYTES.data(), APP_BYTES.size()).utf8_string();
    const std::string otherBytes(300 * 1024, 'b');
    const std::string otherSha256 =
        CSha256::OfBytes(otherBytes.data(), otherBytes.size()).utf8_string();
    struct Case
    {
        const char* label;
        std::function<void()> arrange;
        std::string problem;
    };
    // Each case starts from the manifest freshly signed with key a and applies exactly one change.
    const Case cases[] = {
        {"signed by a key not configured", [&] { SignAs("b", Comment("2.0", InDays(30))); },
         "signature refused: signed by an unknown key"},
        {"one byte of the manifest changed",
         [&] { WriteFile(Manifest(), Replace(m_strSigned, "<version>2.0<", "<version>2.1<")); },
         "signature refused: bad signature"},
        {"the signature of another manifest",
         [&]
         {
             // Signs the manifest with an extra newline, then restores the original. This leaves a
             // well-formed signature over different bytes.
             WriteFile(Manifest(), m_strSigned + "\n");
             SignAs("a", Comment("2.0", InDays(30)));
             WriteFile(Manifest(), m_strSigned);
         },
         "signature refused: bad signature"},
        {"no signature (404)", [&] { Shell("rm " + Quote(Signature())); },
         "cannot fetch the signature"},
        {"a garbage signature", [&] { WriteFile(Signature(), "garbage\n"); },
         "signature refused: not a minisign signature"},
        {"the trusted comment altered",
         [&]
         {
             std::string text = ReadFile(Signature());
             // Editing the trusted comment without signing again breaks only the comment's own
             // signature.
             WriteFile(Signature(), Replace(text, "version:2.0", "version:2.5"));
         },
         "signature refused: bad trusted comment signature"},
        {"a version mismatch", [&] { SignAs("a", Comment("1.9", InDays(30))); },
         "the signature is for version \"1.9\", the manifest says \"2.0\""},
        {"expired", [&] { SignAs("a", Comment("2.0", InDays(-1))); }, "the signature expired"},
        {"a SHA-256 that is wrong while the MD5 is right",
         [&]
         {
             // Signing again after the edit lets the signature pass, so only the downloaded file's
             // digest check can fail.
             WriteFile(Manifest(), Replace(m_strSigned, appSha256, otherSha256));
             SignAs("a", Comment("2.0", InDays(30)));
         },
         "app.bin: SHA-256 " + appSha256 + " differs from the manifest's " + otherSha256},
        {"a body past the size",
         [&]
         {
             WriteFile(Manifest(), Replace(m_strSigned, "size=\"307200\"", "size=\"307199\""));
             SignAs("a", Comment("2.0", InDays(30)));
         },
         "app.bin: the manifest's size is 307199 bytes, 307200 received"},
        {"a file to download without sha256",
         [&]
         {
             // Removes the whole attribute, quotes included. The manifest is signed again so the
             // missing digest is the only problem.
             WriteFile(Manifest(), Replace(m_strSigned, "sha256=\"" + appSha256 + "\"", ""));
             SignAs("a", Comment("2.0", InDays(30)));
         },
         "app.bin: no sha256 (the updater refuses"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteFile(Manifest(), m_strSigned);
        SignAs("a", Comment("2.0", InDays(30)));
        // The baseline must verify cleanly, so any failure afterwards comes from arrange alone.
        ASSERT_EQ(VerifyWith(KeyLine("a")).status, 0);
        c.arrange();
        const ToolRun run = VerifyWith(KeyLine("a"));
        // Status 1 means verify ran and found problems. An unusable --public-key value, checked
        // below, gives status 2 instead.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("PROBLEM  " + c.problem), std::string::npos) << run.output;
    }
    // Without keys the signature is not looked at (and the report says so),
    // the digests still are.
    WriteFile(Manifest(), Replace(m_strSigned, appSha256, otherSha256));
    Shell("rm -f " + Quote(Signature()));
    const ToolRun run = RunTool({"verify", m_server->url("/updatefile.xml")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("note     signature not checked: give --public-key"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 problem (signature not checked)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("PROBLEM  app.bin: SHA-256"), std::string::npos) << run.output;
    EXPECT_EQ(RunTool({"verify", "--public-key", "RWnonsense", Manifest()}).status, 2);
}

TEST_F(SignedReleaseTest, InteroperatesWithTheMinisignTool)
{
    const std::string minisign = FindProgram("minisign");
    if (minisign.empty())
        GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
    // Ours in minisign: the signature the build wrote, with our fields.
    const std::string out = m_keys / "out";
    // minisign verifies the signature written by the build with a.pub. Its output must show our
    // version and expires fields.
    ASSERT_EQ(Shell(Quote(minisign) + " -V -p " + Quote(m_keys / "a.pub") + " -m " +
                    Quote(Manifest()) + " > " + Quote(out) + " 2>&1"),
              0)
        << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("\tversion:2.0\texpires:"), std::string::npos) << ReadFile(out);

    // minisign's in ours: its keys, prehashed and legacy, with its default
    // trusted comment (no version, no expiry) and with ours.
    ASSERT_EQ(Shell(Quote(minisign) + " -G -W -p " + Quote(m_keys / "tool.pub") + " -s " +
                    Quote(m_keys / "tool.sec") + " > /dev/null"),
              0);
    const std::string ours = Comment("2.0", InDays(30));
    // The four signings use the default and legacy (-l) formats, each with minisign's default
    // trusted comment and with ours. Each one overwrites the .minisig file next to the manifest.
    for (const std::string& options :
         {std::string(), std::string("-l"), "-t " + Quote(ours), "-l -t " + Quote(ours)})
    {
        SCOPED_TRACE(options);
        ASSERT_EQ(Shell(Quote(minisign) + " -S " + options + " -s " + Quote(m_keys / "tool.sec") +
                        " -m " + Quote(Manifest()) + " > /dev/null"),
                  0);
        ToolRun run = VerifyWith(m_keys / "tool.pub");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("ok       signature by key"), std::string::npos) << run.output;
        run = VerifyWith(m_keys / "a.pub");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("signed by an unknown key"), std::string::npos) << run.output;
    }
    // tarnfold-manifest sign with minisign's key, checked by minisign.
    const ToolRun signedRun =
        RunTool({"sign", "--secret-key", m_keys / "tool.sec", "--valid-days", "3", Manifest()});
    ASSERT_EQ(signedRun.status, 0) << signedRun.output;
    EXPECT_EQ(Shell(Quote(minisign) + " -V -p " + Quote(m_keys / "tool.pub") + " -m " +
                    Quote(Manifest()) + " > /dev/null"),
              0);
}

} // namespace tarnfold
