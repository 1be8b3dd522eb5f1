// Signatures and key files exchanged with the real minisign tool, both ways:
// what minisign signs (prehashed and legacy, with and without a trusted
// comment of ours) verifies here; what is signed here, and the key files
// written here (encrypted or not), work in minisign.
#include "TestSupport.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// The manifest text signed in every test; SetUp writes it to updatefile.xml, and the tampering
// checks append one space to it.
const std::string MESSAGE = "<update-info><general><version>3.0.0.1</version></general>"
                            "</update-info>\n";
// Tab-separated name:value fields; expires lies 2592000 seconds (30 days) after timestamp.
const std::string OUR_COMMENT =
    "timestamp:1700000000\tfile:updatefile.xml\tversion:3.0.0.1\texpires:1702592000";

// Single-quotes a word for the shell, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class MinisignInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the minisign program, every test in this fixture is skipped rather than failed.
        m_strTool = FindProgram("minisign");
        if (m_strTool.empty())
            GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
        WriteFile(Path("updatefile.xml"), MESSAGE);
    }
    // Each fixture owns a fresh TempDir, so names such as out, stdin and sig0 never clash between
    // tests.
    std::string Path(const std::string& name) const { return m_dir / name; }
    wxString WxPath(const std::string& name) const { return wxString::FromUTF8(Path(name)); }

    // Runs minisign with the arguments; input goes to its standard input
    // (its password prompt reads from there when it is no terminal).
    int Minisign(const std::vector<std::string>& args, const std::string& input = "")
    {
        // The input file is written even when empty, so the redirect below always has a file to
        // read.
        WriteFile(Path("stdin"), input);
        std::string command = Quote(m_strTool);
        for (const std::string& arg : args)
            command += " " + Quote(arg);
        // Standard output and standard error both land in out for Output() to show on failure; the
        // result is Shell's status, which the tests compare with 0.
        return Shell(command + " < " + Quote(Path("stdin")) + " > " + Quote(Path("out")) + " 2>&1");
    }
    std::string Output() const { return ReadFile(Path("out")); }

    // A parse failure is recorded through EXPECT_TRUE, and whatever Parse left in the set is still
    // returned, so later checks fail too.
    CMinisignKeySet KeysFrom(const std::string& publicKeyFile)
    {
        CMinisignKeySet keys;
        std::string error;
        EXPECT_TRUE(CMinisignKeySet::Parse(ReadFile(publicKeyFile), keys, error)) << error;
        return keys;
    }

    // Verifies a signature file from the temp folder against the current contents of
    // updatefile.xml.
    CMinisignVerdict VerifyHere(const CMinisignKeySet& keys, const std::string& signature)
    {
        return CMinisign::VerifyFile(keys, WxPath(signature), WxPath("updatefile.xml"));
    }

    std::string m_strTool;
    TempDir m_dir;
};
} // namespace

TEST_F(MinisignInterop, WhatMinisignSignsVerifiesHere)
{
    // -G makes a key pair and -W leaves the secret key without a password, so minisign needs no
    // input.
    ASSERT_EQ(Minisign({"-G", "-W", "-p", Path("tool.pub"), "-s", Path("tool.key")}), 0)
        << Output();
    const CMinisignKeySet keys = KeysFrom(Path("tool.pub"));
    struct Case
    {
        const char* label;
        std::vector<std::string> options;
        CMinisignSignature::EAlgorithm algorithm;
        std::string comment; // empty: minisign's default
    };
    const Case cases[] = {
        {"prehashed, minisign's own trusted comment",
         {},
         CMinisignSignature::ALGORITHM_PREHASHED,
         ""},
        {"prehashed, our fields (a real tab between them)",
         {"-t", OUR_COMMENT},
         CMinisignSignature::ALGORITHM_PREHASHED,
         OUR_COMMENT},
        {"legacy", {"-l"}, CMinisignSignature::ALGORITHM_LEGACY, ""},
        {"legacy, our fields",
         {"-l", "-t", OUR_COMMENT},
         CMinisignSignature::ALGORITHM_LEGACY,
         OUR_COMMENT},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each case writes its own file, sig0 to sig3, so the tampering checks below can reuse
        // sig0 (prehashed) and sig2 (legacy).
        const std::string signature = "sig" + std::to_string(n++);
        std::vector<std::string> args = {
            "-S", "-s", Path("tool.key"), "-m", Path("updatefile.xml"), "-x", Path(signature)};
        // The base arguments sign updatefile.xml into the named file; the case's options add -t to
        // replace minisign's trusted comment or -l to choose the legacy algorithm.
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Minisign(args), 0) << Output();

        const CMinisignVerdict verdict = VerifyHere(keys, signature);
        ASSERT_TRUE(verdict.IsValid()) << verdict.Describe();
        EXPECT_EQ(verdict.m_eAlgorithm, c.algorithm);
        std::string version, file;
        // minisign's default comment also names the file, so the file field is checked in every
        // case.
        EXPECT_TRUE(verdict.m_trustedComment.Get(CTrustedComment::FIELD_FILE, file));
        EXPECT_EQ(file, "updatefile.xml");
        // A custom comment must come back verbatim with its version, while minisign's default
        // comment carries no version field.
        if (!c.comment.empty())
        {
            EXPECT_EQ(verdict.m_trustedComment.GetText(), c.comment);
            EXPECT_TRUE(verdict.m_trustedComment.Get(CTrustedComment::FIELD_VERSION, version));
            EXPECT_EQ(version, "3.0.0.1");
        }
        else
            EXPECT_EQ(verdict.m_trustedComment.Count(CTrustedComment::FIELD_VERSION), 0);
    }

    // The manifest changed after signing.
    WriteFile(Path("updatefile.xml"), MESSAGE + " ");
    // Both algorithms must notice the single added space.
    EXPECT_EQ(VerifyHere(keys, "sig0").m_eStatus, MINISIGN_BAD_SIGNATURE);
    EXPECT_EQ(VerifyHere(keys, "sig2").m_eStatus, MINISIGN_BAD_SIGNATURE);
}

TEST_F(MinisignInterop, WhatIsSignedHereVerifiesInMinisign)
{
    CMinisignSecretKey key;
    ASSERT_TRUE(key.Generate());
    CMinisignSignature signature;
    ASSERT_TRUE(key.SignFile(WxPath("updatefile.xml"), OUR_COMMENT, signature));
    // minisign -V without -x looks for the manifest's name plus .minisig, so the signature is
    // stored under that name.
    WriteFile(Path("updatefile.xml.minisig"), signature.ToFileText());
    WriteFile(Path("our.pub"), key.GetPublicKey().ToFileText());

    ASSERT_EQ(Minisign({"-V", "-p", Path("our.pub"), "-m", Path("updatefile.xml")}), 0) << Output();
    // minisign prints the trusted comment it verified; finding ours whole shows that the tab and
    // every field survived.
    EXPECT_NE(Output().find("Trusted comment: " + OUR_COMMENT), std::string::npos) << Output();
    // The key given as its line (-P), as a build setting would hold it.
    ASSERT_EQ(Minisign({"-V", "-P", key.GetPublicKey().ToBase64(), "-m", Path("updatefile.xml")}),
              0)
        << Output();
    // minisign refuses a changed manifest too.
    WriteFile(Path("updatefile.xml"), MESSAGE + " ");
    // A nonzero status means minisign rejected the changed file.
    EXPECT_NE(Minisign({"-V", "-p", Path("our.pub"), "-m", Path("updatefile.xml")}), 0);
}

TEST_F(MinisignInterop, KeyFilesWrittenHereWorkInMinisign)
{
    CMinisignSecretKey key;
    ASSERT_TRUE(key.Generate());
    WriteFile(Path("our.pub"), key.GetPublicKey().ToFileText());
    WriteFile(Path("plain.key"), key.ToUnencryptedFileText());
    std::string encrypted;
    // The key is encrypted with the KDF_INTERACTIVE cost under the password that minisign is fed
    // on its standard input below.
    ASSERT_TRUE(
        key.ToEncryptedFileText("correct horse", CMinisignSecretKey::KDF_INTERACTIVE, encrypted));
    WriteFile(Path("encrypted.key"), encrypted);

    ASSERT_EQ(Minisign({"-S", "-s", Path("plain.key"), "-m", Path("updatefile.xml"), "-x",
                        Path("plain.minisig")}),
              0)
        << Output();
    // minisign reads the password from standard input, ended by a newline, since that input is no
    // terminal.
    ASSERT_EQ(Minisign({"-S", "-s", Path("encrypted.key"), "-m", Path("updatefile.xml"), "-x",
                        Path("encrypted.minisig")},
                       "correct horse\n"),
              0)
        << Output();
    // A wrong password must make minisign fail to sign.
    EXPECT_NE(Minisign({"-S", "-s", Path("encrypted.key"), "-m", Path("updatefile.xml"), "-x",
                        Path("wrong.minisig")},
                       "wrong horse\n"),
              0);
    // Both signatures minisign made from our key files must verify here against our public key
    // file.
    const CMinisignKeySet keys = KeysFrom(Path("our.pub"));
    EXPECT_TRUE(VerifyHere(keys, "plain.minisig").IsValid());
    EXPECT_TRUE(VerifyHere(keys, "encrypted.minisig").IsValid());
    // minisign recreates the same public key from our secret key file.
    ASSERT_EQ(
        Minisign({"-R", "-s", Path("encrypted.key"), "-p", Path("again.pub")}, "correct horse\n"),
        0)
        << Output();
    // -R derives the public key from the secret key file, and it must match ours.
    EXPECT_EQ(KeysFrom(Path("again.pub")).GetKey(0).ToBase64(), key.GetPublicKey().ToBase64());
}

TEST_F(MinisignInterop, KeyFilesWrittenByMinisignWorkHere)
{
    // minisign's encrypted key uses its default ("sensitive") scrypt cost:
    // seconds and 1 GiB per derivation, so there are only two (a wrong
    // password is covered by the unit tests).
    ASSERT_EQ(Minisign({"-G", "-p", Path("tool.pub"), "-s", Path("tool.key")}, "s3cret\ns3cret\n"),
              0)
        << Output();
    // The call above typed s3cret twice, once more for confirmation, to encrypt its key; -W here
    // makes an unencrypted one, giving a key of each kind.
    ASSERT_EQ(Minisign({"-G", "-W", "-p", Path("plain.pub"), "-s", Path("plain.key")}), 0)
        << Output();
    const std::string encryptedText = ReadFile(Path("tool.key"));
    // IsEncrypted tells the two files apart from their text alone, before any password is tried.
    EXPECT_TRUE(CMinisignSecretKey::IsEncrypted(encryptedText));
    EXPECT_FALSE(CMinisignSecretKey::IsEncrypted(ReadFile(Path("plain.key"))));

    struct Case
    {
        const char* key;
        const char* publicKey;
        std::string password;
    };
    for (const Case& c :
         {Case{"tool.key", "tool.pub", "s3cret"}, Case{"plain.key", "plain.pub", ""}})
    {
        SCOPED_TRACE(c.key);
        CMinisignSecretKey key;
        std::string error;
        // The unencrypted key is parsed with an empty password.
        ASSERT_TRUE(key.Parse(ReadFile(Path(c.key)), c.password, error)) << error;
        const CMinisignKeySet keys = KeysFrom(Path(c.publicKey));
        // The public key recovered from the secret key must equal the one minisign wrote.
        EXPECT_EQ(key.GetPublicKey().ToBase64(), keys.GetKey(0).ToBase64());
        CMinisignSignature signature;
        ASSERT_TRUE(key.SignFile(WxPath("updatefile.xml"), OUR_COMMENT, signature));
        WriteFile(Path("here.minisig"), signature.ToFileText());
        // The signature made here with minisign's key must pass minisign's own check.
        EXPECT_EQ(Minisign({"-V", "-p", Path(c.publicKey), "-m", Path("updatefile.xml"), "-x",
                            Path("here.minisig")}),
                  0)
            << Output();
    }
}

} // namespace tarnfold
