// Failed requests say which request failed and why: CTransfer keeps the
// status or libcurl's error text of its last request, and the version check
// and the download task log it with the URL, after their own lines.
#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/app/LinkProgress.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/transfer/Download.h"
#include "tarnfold/transfer/Transfer.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
constexpr long CONNECT_TIMEOUT = 2;

class FailureTextTest : public ServerSuite
{
protected:
    // The log's entries in order (each is CR LF + text).
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        const std::string text = m_home.log();
        // Text before the first CR LF is skipped. For example, "\r\nA\r\nB" first finds at=0 and
        // next=3, which gives substr(2, 1)="A". Then at=3 and next=npos, which gives substr(5,
        // npos)="B", and the loop stops.
        for (size_t at = text.find("\r\n"); at != std::string::npos;)
        {
            const size_t next = text.find("\r\n", at + 2);
            // When no further CR LF exists, npos is passed as the length, so the last entry runs
            // to the end of the text.
            lines.push_back(text.substr(at + 2, next == std::string::npos ? next : next - at - 2));
            at = next;
        }
        return lines;
    }

    // The updater home whose log() LogLines splits; the tests check its last entries.
    UpdaterHome m_home;
};

// One CTransfer probes and then fetches every URL, so each case also checks that the previous
// case's status and text were replaced.
TEST_F(FailureTextTest, TheTransferKeepsTheStatusOrTheCauseOfItsLastRequest)
{
    WriteFile(m_root / "ok.bin", PatternBytes(100));
    // The URL points at a port from FreePort, and the case expects nothing to listen there, so the
    // request is refused with status 0.
    const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x";
    struct Case
    {
        std::string url;
        long status;
        std::string failure; // a part of the text; empty: the text is empty
    } cases[] = {
        {m_nginx.url("/missing.bin"), 404, "HTTP 404 Not Found"},
        {m_faults.url("/status/500"), 500, "HTTP 500 Internal Server Error"},
        {m_faults.url("/status/599"), 599, "HTTP 599"},
        {m_faults.url("/redirect/file/5"), 302, "HTTP 302 Found"},
        {refused, 0, "Connection refused"},
        {"ftp://127.0.0.1/x", 0, "not an http or https URL"},
        {m_nginx.url("/ok.bin"), 200, ""},
    };
    // The transfer is reused across the cases. The final 200 case expects an empty failure text
    // right after the ftp case failed.
    CTransfer transfer;
    TempDir out;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        // Probe reports failure only by returning NO_SIZE; any other size counts as a successful
        // probe.
        const bool probed = transfer.Probe(c.url, CONNECT_TIMEOUT) != CTransfer::NO_SIZE;
        EXPECT_EQ(transfer.GetLastStatus(), c.status);
        EXPECT_EQ(probed, c.failure.empty());
        // The probe's text is copied now, because the Fetch below replaces it.
        const std::string probeFailure = transfer.GetLastFailure().utf8_string();
        const bool fetched = transfer.Fetch(c.url, out / "file", CONNECT_TIMEOUT);
        EXPECT_EQ(fetched, c.failure.empty());
        EXPECT_EQ(transfer.GetLastStatus(), c.status);
        // The probe's and the fetch's texts must both match the case: empty for success, otherwise
        // containing the expected part.
        for (const std::string& failure : {probeFailure, transfer.GetLastFailure().utf8_string()})
        {
            if (c.failure.empty())
                EXPECT_EQ(failure, "");
            else
                EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        }
    }

    // A 200 without the size, and a destination that cannot be opened.
    EXPECT_EQ(transfer.Probe(m_faults.url("/nolength/10"), CONNECT_TIMEOUT), CTransfer::NO_SIZE);
    // The status is 200, yet the probe fails because no size was sent; status alone does not
    // decide success.
    EXPECT_EQ(transfer.GetLastFailure(), "HTTP 200 OK without a Content-Length header");
    // The destination lies inside folders that do not exist. The failure text joins the path with
    // the system's error text.
    EXPECT_FALSE(transfer.Fetch(m_nginx.url("/ok.bin"), out / "no/such/folder", CONNECT_TIMEOUT));
    EXPECT_EQ(transfer.GetLastFailure().utf8_string(),
              "cannot open " + (out / "no/such/folder") + ": No such file or directory");
}

TEST_F(FailureTextTest, AFailedManifestRequestIsLoggedWithItsUrlAndStatus)
{
    // An installed version is set so the check has something to compare against.
    m_home.settings().SetAppVersion("1.0");
    EventRecorder recorder;
    // Nothing was written at this path on nginx, so the manifest request gets a 404.
    const std::string url = m_nginx.url("/Tarnfold2.0/configupdate/Mac/updatefile.xml");
    CCheckVersion task = m_home.NewCheckVersion(false);
    task.SetManifestUrl(url);
    // The connection test goes to the running nginx, so the check gets as far as the manifest
    // request.
    task.SetConnectionTestHost("127.0.0.1:" + std::to_string(m_nginx.port()));
    // An exit of 1 is what these tests expect of a run that reports an error.
    EXPECT_EQ(RunToEnd(task), 1);
    const std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The task's own line comes first; the request's URL and status are logged after it as the
    // very last entry.
    EXPECT_EQ(lines[lines.size() - 2], "download updatefile.xml failed!");
    EXPECT_EQ(lines.back(), "request failed: " + url + " (HTTP 404 Not Found)");
}

TEST_F(FailureTextTest, FailedProbesTransfersAndDigestsAreLoggedWithTheirUrls)
{
    LinkPeer peer;
    CUpdateClient client;
    // CLinkProgress below is built on this client, so the client must be connected before any case
    // runs.
    ASSERT_TRUE(client.connect(peer.port()));
    EventRecorder recorder;
    WriteFile(m_root / "good.bin", PatternBytes(3000));
    const std::string good = m_nginx.url("/good.bin");
    const std::string missing = m_nginx.url("/gone.bin");
    const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/a.bin";
    struct Case
    {
        const char* label;
        ManifestFile file;
        std::vector<std::string> lines; // the lines after "get download file size"
    } cases[] = {
        {"every location fails its probe",
         {"a.bin", {missing, refused}, m_home.tempDir() + "a.bin", ""},
         {"size probe failed: " + missing + " (HTTP 404 Not Found)",
          "size probe failed: " + refused + " (@Connection refused)"}},
        {"the transfer breaks off",
         {"b.bin", {m_faults.url("/close/100/5000")}, m_home.tempDir() + "b.bin", ""},
         {"begin downlading",
          "request failed: " + m_faults.url("/close/100/5000") + " (@transfer closed"}},
        {"the digest differs",
         {"c.bin", {good}, m_home.tempDir() + "c.bin", std::string(32, '0')},
         {"begin downlading", "MD5 differs from the manifest's: " + good}},
    };
    // Each case's manifest holds just its one file: locations, destination and expected MD5. An
    // all-zero digest never matches the downloaded pattern.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CLog::Get()->CreateLog(m_home.tempDir() + "update.txt");
        // The update info is cleared and refilled from this case's manifest, so earlier cases'
        // files do not reach the download.
        m_home.info().Clear();
        WriteFile(m_home.tempDir() + "updatefile.xml", ManifestXml("2.0", {c.file}));
        ASSERT_TRUE(m_home.info().ReadFile(m_home.tempDir() + "updatefile.xml", false));
        CLinkProgress progress(client);
        CDownload task = m_home.NewDownload(&progress);
        EXPECT_EQ(RunToEnd(task), 1);
        std::vector<std::string> lines = LogLines();
        const auto from = std::find(lines.begin(), lines.end(), "get download file size");
        ASSERT_NE(from, lines.end());
        // Everything up to and including the size line is dropped. The remaining lines must match
        // the case exactly in count.
        lines.erase(lines.begin(), from + 1);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // "@": the rest is a part of libcurl's own text.
            const size_t at = c.lines[i].find('@');
            // For example, with "size probe failed: URL (@Connection refused)", the text before
            // '@' must match the log line's start exactly, and "Connection refused" only has to
            // occur in it.
            if (at == std::string::npos)
                EXPECT_EQ(lines[i], c.lines[i]);
            else
            {
                EXPECT_EQ(lines[i].substr(0, at), c.lines[i].substr(0, at));
                EXPECT_NE(lines[i].find(c.lines[i].substr(at + 1)), std::string::npos) << lines[i];
            }
        }
    }
    client.disconnect();
}
} // namespace

} // namespace tarnfold
