// The verify mode against a real server: a good release passes, and a
// wrong digest, a missing file, a file without a size, a manifest the
// reader rejects and a path outside the updater's folders are each reported
// and fail the run; the locations of a large release are fetched in
// parallel and still reported in manifest order.
#include "Servers.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
class VerifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AddReleaseFile(m_www / "r/2.0", "app.bin", std::string(300 * 1024, 'a'));
        AddReleaseFile(m_www / "r/2.0", "docs/read me.txt", "notes");
        AddReleaseFile(m_www / "r/2.0", "bin/tool", "#!/bin/sh\n", true);
        m_server = std::make_unique<NginxServer>(NginxServer::Options{m_www.path(), "", "", ""});
        ASSERT_TRUE(m_server->ok()) << m_server->errorLog();
        const ToolRun built =
            RunTool({"build", "--new", m_www / "r/2.0", "--version", "2.0", "--base-url",
                     m_server->url("/r/2.0/"), "--output", m_www / "updatefile.xml"});
        ASSERT_EQ(built.status, 0) << built.output;
    }

    ToolRun Verify() { return RunTool({"verify", m_www / "updatefile.xml"}); }

    TempDir m_www;
    std::unique_ptr<NginxServer> m_server;
};

TEST_F(VerifyTest, PassesAReleaseAsPublishedFromAFileOrAUrl)
{
    for (const std::string& manifest : {m_www / "updatefile.xml", m_server->url("/updatefile.xml")})
    {
        const ToolRun run = RunTool({"verify", manifest});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("ok       docs/read me.txt  (5 bytes)"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("3 file entries, 3 download locations fetched: no problems"),
                  std::string::npos)
            << run.output;
        // Not a terminal: no progress bar.
        EXPECT_EQ(run.output.find('\r'), std::string::npos);
    }
}

// Without keys verify never passes a release silently as signed; the line
// that sums up says so too.
TEST_F(VerifyTest, SaysThatTheSignatureWasNotChecked)
{
    const ToolRun run = Verify();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("signature not checked: give --public-key"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(": no problems (signature not checked)\n"), std::string::npos)
        << run.output;
}

// --from: an update from each older release given ends with the new files,
// or verify names what would stay behind. A manifest built with --old
// passes; the same manifest broken by hand (an unchanged file's entry and a
// delete left out) does not.
TEST_F(VerifyTest, SimulatesAnUpdateFromEachOlderRelease)
{
    const std::string r1 = m_www / "old/1.0", r0 = m_www / "old/0.9";
    AddReleaseFile(r1, "app.bin", "1.0's app");
    AddReleaseFile(r1, "docs/read me.txt", "notes");
    AddReleaseFile(r1, "gone.txt", "1.0 only");
    AddReleaseFile(r0, "app.bin", "0.9's app");
    AddReleaseFile(r0, "ancient.txt", "0.9 only");
    const std::string manifest = m_www / "updatefile.xml";
    const ToolRun built =
        RunTool({"build", "--new", m_www / "r/2.0", "--old", r1, "--version", "2.0", "--base-url",
                 m_server->url("/r/2.0/"), "--output", manifest});
    ASSERT_EQ(built.status, 0) << built.output;

    ToolRun run = RunTool({"verify", "--from", r1, "--from", r0, manifest});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("ok       from " + r1 +
                              ": the update ends with the new release's "
                              "files"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("PROBLEM  from " + r0 +
                              ": ancient.txt is neither listed nor deleted: an update from there "
                              "keeps it as it is (build with --old " +
                              r0 + ")"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(": 1 problem (signature not checked)"), std::string::npos)
        << run.output;

    // By hand: the unchanged notes and the delete of gone.txt left out.
    std::string text = ReadFile(manifest);
    for (const char* entry : {"<file name=\"docs/read me.txt\"", "<file name=\"gone.txt\""})
    {
        const size_t at = text.find(entry);
        ASSERT_NE(at, std::string::npos) << entry << "\n" << text;
        text.erase(at, text.find("</file>", at) + 7 - at);
    }
    WriteFile(manifest, text);
    run = RunTool({"verify", "--from", r1, "--from", m_www / "r/2.0", manifest});
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& line :
         {"PROBLEM  from " + r1 + ": docs/read me.txt is neither listed nor deleted",
          "PROBLEM  from " + r1 + ": gone.txt is neither listed nor deleted",
          "PROBLEM  from " + m_www / "r/2.0" + ": docs/read me.txt is neither listed nor deleted",
          std::string(": 3 problems (signature not checked)")})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST_F(VerifyTest, ReportsAWrongDigestAndAMissingFile)
{
    WriteFile(m_www / "r/2.0/app.bin", std::string(300 * 1024, 'b')); // same size, other bytes
    Shell("rm '" + m_www / "r/2.0/bin/tool" + "'");
    const ToolRun run = Verify();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("PROBLEM  app.bin: MD5 "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("PROBLEM  bin/tool: no size: HTTP 404 Not Found from " +
                              m_server->url("/r/2.0/bin/tool")),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("ok       docs/read me.txt"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(": 2 problems"), std::string::npos) << run.output;
}

TEST_F(VerifyTest, ReportsAnEmptyFileAndAManifestTheReaderRejects)
{
    WriteFile(m_www / "r/2.0/docs/read me.txt", "");
    ToolRun run = Verify();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("PROBLEM  docs/read me.txt: size 0"), std::string::npos)
        << run.output;

    WriteFile(m_www / "broken.xml", "<update-info><general></general></update-info>");
    run = RunTool({"verify", m_www / "broken.xml"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("general information node not found"), std::string::npos)
        << run.output;
    run = RunTool({"verify", m_server->url("/missing.xml")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("cannot fetch the manifest"), std::string::npos) << run.output;
}

// Each problem names the status or the cause, for the manifest and for
// every file location.
TEST_F(VerifyTest, NamesTheStatusOrTheCauseOfEachFailure)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort());
    struct Case
    {
        std::string manifest;
        std::string problem;
    } cases[] = {
        {m_server->url("/missing.xml"),
         "PROBLEM  cannot fetch the manifest: " + m_server->url("/missing.xml") +
             " (HTTP 404 Not Found)"},
        {refused + "/updatefile.xml", "(Connection refused)"},
        {m_www / "nope.xml",
         "PROBLEM  cannot open " + (m_www / "nope.xml") + ": No such file or directory"},
    };
    for (const Case& c : cases)
    {
        const ToolRun run = RunTool({"verify", c.manifest});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.problem), std::string::npos) << run.output;
    }

    // A file location that refuses the connection.
    std::string manifest = ReadFile(m_www / "updatefile.xml");
    const std::string base = m_server->url("/r/2.0/");
    manifest.replace(manifest.find(base + "app.bin"), base.size(), refused + "/");
    WriteFile(m_www / "refused.xml", manifest);
    const ToolRun run = RunTool({"verify", m_www / "refused.xml"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("PROBLEM  app.bin: no size: Failed to connect"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("(Connection refused) from " + refused + "/app.bin"),
              std::string::npos)
        << run.output;
}

// Names of the files of each "ok" and "PROBLEM" line, in the order printed,
// and the problem lines themselves.
struct ReportLines
{
    std::vector<std::string> names;
    std::vector<std::string> problems;
};

ReportLines ReadReport(const std::string& output)
{
    ReportLines lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("ok       ", 0) == 0)
            lines.names.push_back(line.substr(9, line.find("  (") - 9));
        else if (line.rfind("PROBLEM  ", 0) == 0)
        {
            lines.names.push_back(line.substr(9, line.find(':') - 9));
            lines.problems.push_back(line);
        }
    }
    return lines;
}

// 200 locations fetched in parallel, a large one first so that the small
// ones behind it finish before it: each broken file is reported with its
// own problem, every line comes in manifest order, and the counts add up.
TEST_F(VerifyTest, ReportsTheProblemsOfManyLocationsInManifestOrder)
{
    const std::string release = m_www / "many/2.0";
    const std::string base = m_server->url("/many/2.0/");
    AddReleaseFile(release, "a-large.bin", std::string(8 * 1024 * 1024, 'L'));
    for (int i = 0; i < 199; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        AddReleaseFile(release, name, std::string(100 + 37 * i, static_cast<char>('a' + i % 26)));
    }
    const std::string manifest = m_www / "many.xml";
    const ToolRun built = RunTool(
        {"build", "--new", release, "--version", "2.0", "--base-url", base, "--output", manifest});
    ASSERT_EQ(built.status, 0) << built.output;

    struct Case
    {
        std::string file;
        std::function<void(const std::string& path)> breakIt;
        std::string problem; // the problem line up to where digests would follow
    } cases[] = {
        {"f007.txt", [](const std::string& path) { Shell("rm '" + path + "'"); },
         "PROBLEM  f007.txt: no size: HTTP 404 Not Found from " + base + "f007.txt"},
        {"f050.txt",
         [](const std::string& path) { WriteFile(path, std::string(100 + 37 * 50, '#')); },
         "PROBLEM  f050.txt: MD5 "},
        {"f123.txt", [](const std::string& path) { WriteFile(path, ReadFile(path) + "more"); },
         "PROBLEM  f123.txt: the manifest's size is 4651 bytes, 4655 received from " + base +
             "f123.txt"},
        {"f124.txt", [](const std::string& path) { WriteFile(path, ""); },
         "PROBLEM  f124.txt: size 0 (the updater skips the file) at " + base + "f124.txt"},
        {"f198.txt", [](const std::string& path) { Shell("rm '" + path + "'"); },
         "PROBLEM  f198.txt: no size: HTTP 404 Not Found from " + base + "f198.txt"},
    };
    for (const Case& c : cases)
        c.breakIt(release + "/" + c.file);

    const ToolRun run = RunTool({"verify", manifest});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string text = ReadFile(manifest);
    std::vector<std::string> order; // the file entries as the manifest lists them
    for (size_t at = text.find("<file name=\""); at != std::string::npos;
         at = text.find("<file name=\"", at + 1))
        order.push_back(text.substr(at + 12, text.find('"', at + 12) - at - 12));
    ASSERT_EQ(order.size(), 200u) << text.substr(0, 2000);
    const ReportLines report = ReadReport(run.output);
    EXPECT_EQ(report.names, order) << run.output;

    std::vector<std::string> expected; // the cases' problems in manifest order
    for (const std::string& name : order)
        for (const Case& c : cases)
            if (c.file == name)
                expected.push_back(c.problem);
    ASSERT_EQ(report.problems.size(), expected.size()) << run.output;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(report.problems[i].substr(0, expected[i].size()), expected[i]) << run.output;
    // The MD5 problem names both digests and the location.
    EXPECT_NE(run.output.find(" at " + base + "f050.txt\n"), std::string::npos) << run.output;
    // The missing and the empty files count as not fetched.
    EXPECT_NE(run.output.find("200 file entries, 197 download locations fetched: 5 problems "
                              "(signature not checked)\n"),
              std::string::npos)
        << run.output;
}

// A path that leads out of the application and update folders: the updater
// would refuse the whole manifest, and so does verify, naming the path.
TEST_F(VerifyTest, ReportsAPathOutsideTheFolders)
{
    WriteFile(m_www / "outside.xml",
              "<update-info><general><version>2.0</version></general><files><file name=\"x\">"
              "<action type=\"delete\"><location>%app%../../../../../x</location></action>"
              "</file></files></update-info>");
    const ToolRun run = RunTool({"verify", m_www / "outside.xml"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("path outside the application and update folders: "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("../../../../../x"), std::string::npos) << run.output;
}
} // namespace

} // namespace tarnfold
