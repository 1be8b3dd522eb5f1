// The publisher's keys and signatures: keygen, sign, build with sha256 and
// size on every file, build --sign-key and the content-addressed layout.
#include "ManifestBuilder.h"
#include "ReleaseSigner.h"
#include "ScratchLayout.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
int Mode(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Each test gets its own TempDir whose "new" folder holds three release files, one of them
// executable, and a password file whose second line the keygen test proves is ignored.
class SigningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // app.bin is 70000 bytes of 'a'; ContentAddressedLayout later rewrites it with 70000 bytes
        // of 'b' so that the next build has a second digest beside the first.
        AddReleaseFile(m_dir / "new", "app.bin", std::string(70000, 'a'));
        // A sub-folder and a space in the name: the content-addressed URL must carry
        // "read%20me.txt", and the content "notes" is hashed again later to find this file's copy
        // in the tree.
        AddReleaseFile(m_dir / "new", "docs/read me.txt", "notes");
        // AddReleaseFile gives this file mode 0755; the content-addressed tree must still store it
        // as 0644.
        AddReleaseFile(m_dir / "new", "bin/tool", "#!/bin/sh\n", true);
        // The key is encrypted with "correct horse" only; the text after the first newline must
        // play no part in the password.
        WriteFile(m_dir / "password", "correct horse\nsecond line is not part of it\n");
    }

    // keygen with an encrypted key (cheap derivation, for the tests).
    ToolRun Keygen(const std::vector<std::string>& extra = {})
    {
        // The "interactive" KDF cost keeps key derivation cheap enough for tests; extra options go
        // after these, so a caller can add --force or similar.
        std::vector<std::string> args = {"keygen",           "--public-key",    m_dir / "key.pub",
                                         "--secret-key",     m_dir / "key.sec", "--password-file",
                                         m_dir / "password", "--kdf-cost",      "interactive"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args);
    }
    // Builds into out/updatefile.xml; the base URL ends in a slash, and the content-addressed test
    // expects "files/..." to follow it directly with no second slash.
    ToolRun Build(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"build",
                                         "--new",
                                         m_dir / "new",
                                         "--version",
                                         "2.1.0.0",
                                         "--base-url",
                                         "https://dl.example.com/r/",
                                         "--output",
                                         m_dir / "out/updatefile.xml"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args);
    }
    // A parse failure is recorded as a test failure carrying the parser's error, and the set is
    // returned as Parse left it, so the caller's count check fails rather than the test stopping
    // here.
    CMinisignKeySet PublicKeys()
    {
        CMinisignKeySet keys;
        std::string error;
        EXPECT_TRUE(CMinisignKeySet::Parse(ReadFile(m_dir / "key.pub"), keys, error)) << error;
        return keys;
    }
    // Checks the detached signature at manifest + ".minisig" against the keys read from key.pub;
    // the returned verdict carries the algorithm and the trusted comment.
    CMinisignVerdict VerifyManifest(const std::string& manifest)
    {
        return CMinisign::VerifyFile(PublicKeys(), wxString::FromUTF8(manifest + ".minisig"),
                                     wxString::FromUTF8(manifest));
    }

    // Operator / on TempDir yields std::string paths, which is how every argument list and file
    // helper here is fed.
    TempDir m_dir;
};
} // namespace

TEST_F(SigningTest, KeygenWritesAMinisignKeyPairTheSecretForItsOwnerOnly)
{
    ToolRun run = Keygen();
    ASSERT_EQ(run.status, 0) << run.output;
    // The secret key file must be readable and writable by its owner only, whatever the umask.
    EXPECT_EQ(Mode(m_dir / "key.sec"), 0600);
    const CMinisignKeySet keys = PublicKeys();
    ASSERT_EQ(keys.GetCount(), 1u);
    // The tool prints a ready-made -DTARNFOLD_UPDATE_PUBLIC_KEYS= define; its value must be the
    // same base64 key that key.pub holds.
    EXPECT_NE(run.output.find("-DTARNFOLD_UPDATE_PUBLIC_KEYS=" + keys.GetKey(0).ToBase64()),
              std::string::npos)
        << run.output;
    const std::string secret = ReadFile(m_dir / "key.sec");
    EXPECT_TRUE(CMinisignSecretKey::IsEncrypted(secret));
    CMinisignSecretKey key;
    std::string error;
    // "correct horse\n" must fail, which shows the tool took the first line of the password file
    // without its line break.
    EXPECT_FALSE(key.Parse(secret, "correct horse\n", error)) << "only the first line counts";
    ASSERT_TRUE(key.Parse(secret, "correct horse", error)) << error;
    // The public key embedded in the decrypted secret key must match key.pub, so the pair belongs
    // together.
    EXPECT_EQ(key.GetPublicKey().ToBase64(), keys.GetKey(0).ToBase64());

    // Existing keys are never replaced by accident.
    const std::string before = ReadFile(m_dir / "key.sec");
    // A second keygen without --force exits with status 1, names the existing file and leaves its
    // bytes untouched.
    run = Keygen();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("exists already"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(m_dir / "key.sec"), before);

    // --force replaces them, and a secret key file opened up by hand is
    // closed again.
    chmod((m_dir / "key.sec").c_str(), 0644);
    // With --force and --unencrypted the pair is replaced; the chmod to 0644 just before checks
    // that the rewrite sets 0600 again rather than keeping the old mode.
    run = RunTool({"keygen", "--public-key", m_dir / "key.pub", "--secret-key", m_dir / "key.sec",
                   "--unencrypted", "--force"});
    ASSERT_EQ(run.status, 0) << run.output;
    // A fresh key is generated, so the file's bytes must differ from the earlier encrypted one.
    EXPECT_NE(ReadFile(m_dir / "key.sec"), before);
    EXPECT_EQ(Mode(m_dir / "key.sec"), 0600);
    EXPECT_FALSE(CMinisignSecretKey::IsEncrypted(ReadFile(m_dir / "key.sec")));

    // --unencrypted together with --password-file is a usage error, status 2, as opposed to the
    // status 1 runtime refusals.
    EXPECT_EQ(RunTool({"keygen", "--public-key", m_dir / "a", "--secret-key", m_dir / "b",
                       "--unencrypted", "--password-file", m_dir / "password"})
                  .status,
              2);
    // An unknown --kdf-cost value is also a usage error with status 2.
    EXPECT_EQ(RunTool({"keygen", "--public-key", m_dir / "a", "--secret-key", m_dir / "b",
                       "--kdf-cost", "cheap"})
                  .status,
              2);
    // No terminal and no password file: refused, nothing written.
    run = RunTool({"keygen", "--public-key", m_dir / "a", "--secret-key", m_dir / "b"},
                  {"--", "setsid", "--wait"});
    // The env words make the command "env -- setsid --wait tool ...", so the tool runs in a new
    // session without a controlling terminal, and --wait hands back its exit status; 1 means a
    // runtime refusal.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("no terminal to ask for the password"), std::string::npos)
        << run.output;
    // Neither key file may be created when the password cannot be asked for.
    EXPECT_FALSE(Exists(m_dir / "a"));
    EXPECT_FALSE(Exists(m_dir / "b"));
}

TEST_F(SigningTest, BuildWritesSha256AndSizeOfEveryFile)
{
    // The manifest is built in-process with CManifestBuilder, with no tool run and no output file.
    CReleaseOptions options;
    options.m_strNewFolder = m_dir / "new";
    options.m_strVersion = "2.1.0.0";
    options.m_strBaseUrl = "https://dl.example.com/r/";
    CManifestBuilder builder;
    wxString error;
    ASSERT_TRUE(builder.Build(options, error)) << error;
    CScratchLayout scratch;
    // The manifest text is written under the scratch root and read back through CScratchLayout's
    // reader, so the check sees what a reader of the manifest sees.
    const std::string path = scratch.GetRoot().utf8_string() + "m.xml";
    WriteFile(path, builder.GetManifest());
    wxString why;
    ASSERT_TRUE(scratch.ReadManifest(wxString::FromUTF8(path), why)) << why;
    const CUpdateInfo& info = scratch.GetInfo();
    // Three files, as SetUp created: app.bin, docs/read me.txt and bin/tool.
    ASSERT_EQ(info.GetFileCount(), 3);
    EXPECT_TRUE(info.HasSha256ForEveryDownload());
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        // Names are relative to the release folder, for example "docs/read me.txt" gives
        // m_dir/new/docs/read me.txt.
        const std::string source = m_dir / ("new/" + file->GetName().utf8_string());
        const std::string bytes = ReadFile(source);
        // The recorded digest and size must match the source bytes, for example a size of 70000
        // for app.bin.
        EXPECT_EQ(file->GetSha256(), CSha256::OfBytes(bytes.data(), bytes.size()))
            << file->GetName();
        EXPECT_EQ(file->GetSize(), static_cast<long long>(bytes.size())) << file->GetName();
    }
}

TEST_F(SigningTest, SignBindsVersionAndExpiryInTheTrustedComment)
{
    ASSERT_EQ(Keygen().status, 0);
    ASSERT_EQ(Build().status, 0);
    const std::string manifest = m_dir / "out/updatefile.xml";
    // The first pass relies on the default of 30 days and the second passes 7 explicitly.
    for (int days : {30, 7})
    {
        SCOPED_TRACE(days);
        std::vector<std::string> args = {
            "sign",  "--secret-key", m_dir / "key.sec", "--password-file", m_dir / "password",
            manifest};
        // "--valid-days 7" goes right after "sign", so the manifest path stays the last argument.
        if (days != 30)
            args.insert(args.begin() + 1, {"--valid-days", std::to_string(days)});
        // The two clock readings bracket the run, so the signed timestamp must lie between them.
        const long long before = static_cast<long long>(std::time(nullptr));
        const ToolRun run = RunTool(args);
        const long long after = static_cast<long long>(std::time(nullptr));
        ASSERT_EQ(run.status, 0) << run.output;
        const CMinisignVerdict verdict = VerifyManifest(manifest);
        ASSERT_TRUE(verdict.IsValid()) << verdict.Describe();
        // The signature must use the prehashed minisign algorithm.
        EXPECT_EQ(verdict.m_eAlgorithm, CMinisignSignature::ALGORITHM_PREHASHED);
        const CTrustedComment& comment = verdict.m_trustedComment;
        long long timestamp = 0, expires = 0;
        std::string version, file;
        ASSERT_TRUE(comment.GetNumber("timestamp", timestamp));
        ASSERT_TRUE(comment.GetNumber("expires", expires));
        ASSERT_TRUE(comment.Get("version", version));
        ASSERT_TRUE(comment.Get("file", file));
        EXPECT_GE(timestamp, before);
        EXPECT_LE(timestamp, after);
        // Expiry is the timestamp plus whole days, computed in long long; for 7 days that adds
        // 604800 seconds.
        EXPECT_EQ(expires, timestamp + days * 86400LL);
        EXPECT_EQ(version, "2.1.0.0");
        // Only the base name is bound, not the out/ path the manifest was written to.
        EXPECT_EQ(file, "updatefile.xml");
        // The exact text fixes the field order: timestamp, file, version, expires, separated by
        // tabs.
        EXPECT_EQ(comment.GetText(),
                  "timestamp:" + std::to_string(timestamp) +
                      "\tfile:updatefile.xml\tversion:2.1.0.0\texpires:" + std::to_string(expires));
    }
}

TEST_F(SigningTest, SignRefusesWhatTheUpdaterWouldRefuse)
{
    ASSERT_EQ(Keygen().status, 0);
    const std::string manifest = m_dir / "updatefile.xml";
    const std::string download = "<action type=\"download\"><location>http://h/a</location>"
                                 "<destination>%updatertemp%a</destination></action>";
    struct Case
    {
        const char* label;
        std::string manifest;
        std::vector<std::string> options;
        std::string reason;
        int status;
    };
    // Refusals of the content or the key exit with status 1, and out-of-range options exit with
    // status 2; in every case no signature may appear.
    const Case cases[] = {
        {"a download without sha256",
         "<update-info><general><version>2.0</version></general><files><file name=\"a\" "
         "hash=\"0123456789abcdef0123456789abcdef\">" +
             download + "</file></files></update-info>",
         {},
         "file a has a download but no sha256",
         1},
        {"a manifest the reader rejects",
         "<update-info><general/></update-info>",
         {},
         "general information node not found",
         1},
        {"no version", "<update-info><files/></update-info>", {}, "no version", 1},
        {"wrong password",
         "<update-info><general><version>2.0</version></general></update-info>",
         {"--password-file", m_dir / "wrong"},
         "wrong password",
         1},
        {"zero days",
         "<update-info><general><version>2.0</version></general></update-info>",
         {"--valid-days", "0"},
         "--valid-days must be 1 to " + std::to_string(CReleaseSigner::MAX_VALID_DAYS),
         2},
        {"longer than updaters accept",
         "<update-info><general><version>2.0</version></general></update-info>",
         {"--valid-days", std::to_string(TARNFOLD_MAX_SIGNATURE_DAYS + 1)},
         "--valid-days must be 1 to " + std::to_string(TARNFOLD_MAX_SIGNATURE_DAYS),
         2},
    };
    // A password file with the wrong first line, used by the "wrong password" case.
    WriteFile(m_dir / "wrong", "wrong horse\n");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteFile(manifest, c.manifest);
        std::vector<std::string> args = {"sign", "--secret-key", m_dir / "key.sec"};
        // The right password file is added unless the case brings its own, so the wrong-password
        // case does not pass two --password-file options.
        if (c.options.empty() || c.options[0] != "--password-file")
            args.insert(args.end(), {"--password-file", m_dir / "password"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The manifest path goes last, after any options the case added.
        args.push_back(manifest);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        // Every refusal happens before a .minisig is written.
        EXPECT_FALSE(Exists(manifest + ".minisig"));
    }
}

TEST_F(SigningTest, BuildSignsInTheSameStep)
{
    ASSERT_EQ(Keygen().status, 0);
    // One build run both writes the manifest and signs it, valid for 10 days.
    ToolRun run = Build({"--sign-key", m_dir / "key.sec", "--password-file", m_dir / "password",
                         "--valid-days", "10"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string manifest = m_dir / "out/updatefile.xml";
    const CMinisignVerdict verdict = VerifyManifest(manifest);
    ASSERT_TRUE(verdict.IsValid()) << verdict.Describe();
    long long timestamp = 0, expires = 0;
    ASSERT_TRUE(verdict.m_trustedComment.GetNumber("timestamp", timestamp));
    ASSERT_TRUE(verdict.m_trustedComment.GetNumber("expires", expires));
    // 10 days is 864000 seconds between timestamp and expiry.
    EXPECT_EQ(expires - timestamp, 10 * 86400LL);

    // A wrong password refuses before anything is written.
    Shell("rm -r '" + m_dir / "out" + "'");
    // The out folder was removed just before, so any manifest found afterwards would have to come
    // from this failing build.
    WriteFile(m_dir / "wrong", "nope\n");
    run = Build({"--sign-key", m_dir / "key.sec", "--password-file", m_dir / "wrong"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("wrong password"), std::string::npos) << run.output;
    // The wrong password is found before the manifest is written, so out/updatefile.xml stays
    // absent.
    EXPECT_FALSE(Exists(manifest));
}

TEST_F(SigningTest, ContentAddressedLayout)
{
    const std::string tree = m_dir / "www";
    // --content-addressed copies each file into the tree given by --files-output, under a folder
    // named by its digest.
    ToolRun run = Build({"--content-addressed", "--files-output", tree});
    ASSERT_EQ(run.status, 0) << run.output;
    CScratchLayout scratch;
    wxString why;
    ASSERT_TRUE(scratch.ReadManifest(wxString::FromUTF8(m_dir / "out/updatefile.xml"), why)) << why;
    const CUpdateInfo& info = scratch.GetInfo();
    ASSERT_EQ(info.GetFileCount(), 3);
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        const std::string name = file->GetName().utf8_string();
        // For "app.bin" rfind returns npos and npos + 1 wraps to 0, so last is the whole name; for
        // "docs/read me.txt" it is "read me.txt".
        const std::string last = name.substr(name.rfind('/') + 1);
        const std::string sha256 = file->GetSha256().utf8_string();
        const auto* download = ActionAs<CActionDownload>(file->GetAction(0));
        ASSERT_NE(download, nullptr);
        // Only the name with a space needs percent-encoding in the URL; the other names are used
        // as they stand.
        const std::string encoded = last == "read me.txt" ? "read%20me.txt" : last;
        EXPECT_EQ(download->GetDownloadLocation(0),
                  "https://dl.example.com/r/files/" + sha256 + "/" + encoded);
        // The tree holds the file under its digest, byte for byte.
        const std::string copy = tree + "/files/" + sha256 + "/" + last;
        EXPECT_EQ(ReadFile(copy), ReadFile(m_dir / ("new/" + name))) << name;
        // The copy is 0644 even for bin/tool, which is 0755 in the release folder.
        EXPECT_EQ(Mode(copy), 0644);
        // Installed where the plain layout installs it.
        EXPECT_TRUE(download->GetDownloadDestination().EndsWith("release/" + file->GetName()));
    }

    // The next release into the same tree: what is there stays, new
    // contents are added beside it.
    const std::string oldCopy =
        tree + "/files/" + info.GetFileData(0)->GetSha256().utf8_string() + "/app.bin";
    // New contents for app.bin give a new digest, while info still describes the first build.
    AddReleaseFile(m_dir / "new", "app.bin", std::string(70000, 'b'));
    run = Build({"--content-addressed", "--files-output", tree});
    ASSERT_EQ(run.status, 0) << run.output;
    // Earlier copies are kept, so clients still holding the old manifest can download them.
    EXPECT_TRUE(Exists(oldCopy));
    const std::string bytes = std::string(70000, 'b');
    // The new contents land in the folder named by the digest of 70000 'b' bytes.
    EXPECT_TRUE(Exists(tree + "/files/" +
                       CSha256::OfBytes(bytes.data(), bytes.size()).utf8_string() + "/app.bin"));

    // A damaged file in the tree is named, not overwritten or served.
    const std::string notes = "notes";
    // The copy of "read me.txt" sits under the digest of its contents "notes"; this overwrites it
    // with bytes that no longer match that digest.
    const std::string damaged = tree + "/files/" +
                                CSha256::OfBytes(notes.data(), notes.size()).utf8_string() +
                                "/read me.txt";
    WriteFile(damaged, "tampered");
    run = Build({"--content-addressed", "--files-output", tree});
    // The build stops with status 1 and reports the mismatch instead of reusing or replacing the
    // copy.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("other contents than its name says"), std::string::npos)
        << run.output;
    // The damaged copy is left as it was found.
    EXPECT_EQ(ReadFile(damaged), "tampered");

    // The two options go together.
    EXPECT_EQ(Build({"--content-addressed"}).status, 1);
    EXPECT_EQ(Build({"--files-output", tree}).status, 1);
}

} // namespace tarnfold
