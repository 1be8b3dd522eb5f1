// The version check under publisher keys, as a real thread against nginx:
// the signature fetched right after the manifest, what a failed fetch is
// reported as (an answer without a signature refuses the manifest, no
// answer at all is a server error), and the stored signature of a reinstall.
#include "TransferFixtures.h"

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// /closed/: the signature's connection is closed without an answer;
// /error/: the signature is an error page.
const std::string SERVER_CONFIG = "location ~ ^/closed/.*\\.minisig$ { return 444; }\n"
                                  "location ~ ^/error/.*\\.minisig$ { return 500 \"oops\"; }\n";

class SignedCheckVersionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_nginx.ok()) << m_nginx.errorLog();
        ASSERT_TRUE(m_key.Generate());
        m_home.settings().SetAppVersion("1.9");
        m_recorder.Clear();
    }

    // The manifest of version 2.0 at /folder/updatefile.xml, signed unless
    // told otherwise.
    std::string Publish(const std::string& folder, bool signed_ = true)
    {
        const std::string manifest = ManifestXml("2.0", {});
        Shell("mkdir -p '" + (m_root / folder) + "'");
        WriteFile(m_root / (folder + "/updatefile.xml"), manifest);
        if (signed_)
            WriteFile(m_root / (folder + "/updatefile.xml.minisig"), Signature(manifest));
        return m_nginx.url("/" + folder + "/updatefile.xml");
    }
    std::string Signature(const std::string& message)
    {
        CMinisignSignature signature;
        // A day ahead: a signature must expire, within the build's limit.
        const std::string expires =
            std::to_string(static_cast<long long>(std::time(nullptr)) + 24 * 60 * 60);
        EXPECT_TRUE(m_key.Sign(message, "version:2.0\texpires:" + expires, signature));
        return signature.ToFileText();
    }
    std::vector<RecordedEvent> Run(bool reinstall, const std::string& url, const CUpdateKeys& keys,
                                   long expectedExit)
    {
        CCheckVersion task = m_home.NewCheckVersion(reinstall, &keys);
        task.SetManifestUrl(url);
        task.SetConnectionTestHost("127.0.0.1:" + std::to_string(m_nginx.port()));
        EXPECT_EQ(expectedExit, RunToEnd(task));
        return m_recorder.Events();
    }

    TempDir m_root;
    NginxServer m_nginx{{m_root.path(), "", "", SERVER_CONFIG}};
    UpdaterHome m_home;
    EventRecorder m_recorder;
    CMinisignSecretKey m_key;
};

TEST_F(SignedCheckVersionTest, TheSignatureDecidesAndAFetchWithoutAnswerIsAServerError)
{
    const CUpdateKeys keys(m_key.GetPublicKey().ToBase64());
    const CUpdateKeys none("");
    struct Case
    {
        const char* name;
        std::string url;
        const CUpdateKeys* keys;
        int error;        // -1: the check completes
        std::string line; // logged
    } cases[] = {
        {"signed", Publish("signed"), &keys, -1,
         "updatefile.xml signature verified (key id " + m_key.GetPublicKey().GetKeyIdText() + ")"},
        {"no signature", Publish("missing", false), &keys, ERROR_FILECORRUPT,
         "request failed: " + m_nginx.url("/missing/updatefile.xml.minisig") +
             " (HTTP 404 Not Found)"},
        {"an error page", Publish("error"), &keys, ERROR_FILECORRUPT,
         "updatefile.xml refused: its signature could not be fetched"},
        {"no answer", Publish("closed"), &keys, ERROR_SERVERERROR,
         "request failed: " + m_nginx.url("/closed/updatefile.xml.minisig") + " ("},
        {"no keys, nothing fetched", Publish("unsigned", false), &none, -1,
         "analy updatefile.xml successed!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_recorder.Clear();
        m_home.info().Clear();
        const size_t logged = m_home.log().size();
        const auto events = Run(false, c.url, *c.keys, c.error < 0 ? 0 : 1);
        const std::string log = m_home.log().substr(logged);
        EXPECT_NE(log.find("\r\n" + c.line), std::string::npos) << log;
        if (c.error < 0)
        {
            EXPECT_EQ(0u, Count(events, EVT_TASK_ERROR));
            EXPECT_EQ(1u, Count(events, EVT_TASK_COMPLETE, TASK_CHECKVERSION));
            EXPECT_EQ(m_home.info().GetNewVersion(), "2.0");
            continue;
        }
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR));
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, c.error));
        EXPECT_EQ(m_home.info().GetNewVersion(), "") << "nothing of it is used";
    }
    // The signature the first case fetched lies beside the manifest; the
    // failed fetches, and the check without keys, left it as it was.
    EXPECT_EQ(ReadFile(m_home.tempDir() + "updatefile.xml.minisig"),
              ReadFile(m_root / "signed/updatefile.xml.minisig"));
}

TEST_F(SignedCheckVersionTest, AReinstallChecksTheStoredSignatureAndRemovesBoth)
{
    const CUpdateKeys keys(m_key.GetPublicKey().ToBase64());
    const std::string stored = m_home.updateDir() + "reinstall.xml";
    for (bool intact : {true, false})
    {
        SCOPED_TRACE(intact ? "intact" : "changed");
        m_recorder.Clear();
        m_home.info().Clear();
        const std::string manifest = ManifestXml("2.0", {});
        WriteFile(stored, intact ? manifest : manifest + " ");
        WriteFile(stored + ".minisig", Signature(manifest));
        const auto events = Run(true, "http://127.0.0.1:1/never-asked", keys, intact ? 0 : 1);
        EXPECT_FALSE(Exists(stored));
        EXPECT_FALSE(Exists(stored + ".minisig"));
        if (intact)
        {
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(unsigned(CONTROL_GOTO_TASK), events[0].code);
            continue;
        }
        EXPECT_EQ(1u, Count(events, EVT_TASK_ERROR, ERROR_FILECORRUPT));
        EXPECT_NE(m_home.log().find("reinstall.xml refused: bad signature"), std::string::npos);
    }
}
} // namespace

} // namespace tarnfold
