// An update of 20,000 small files with the real updater, nginx and the
// reference client: every file is fetched, checked and installed, and the
// new version recorded; and the same of 2,000 files before it, so that a
// step whose cost grows faster than the number of files shows (the time per
// file may at most double between the two: generous, since the small run's
// fixed costs count against it). Long (each file is probed, fetched and
// installed on its own); it runs in the main test stage only (label
// main_only). The figures themselves belong to bench/scale.
#include "E2EFixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
constexpr int SMALL = 2000;
constexpr int LARGE = 20000;

std::string NameOf(int i)
{
    return "assets/d" + std::to_string(i / 250) + "/f" + std::to_string(i) + ".txt";
}

std::string ContentOf(int i)
{
    return "small file " + std::to_string(i) + "\n";
}

// MD5 digests of every file below folder, by relative path (one md5sum run).
std::map<std::string, std::string> Digests(const std::string& folder)
{
    const std::string list = folder + "/../md5sums.txt";
    Shell("cd '" + folder + "' && find . -type f -print0 | xargs -0 -r md5sum > '" + list + "'");
    std::map<std::string, std::string> digests;
    std::ifstream in(list);
    std::string hash, path;
    while (in >> hash >> path)
        digests[path.substr(2)] = hash;
    return digests;
}

// Publishes, runs and checks an update of that many small files; the
// updater's run time from start to exit.
std::chrono::steady_clock::duration RunUpdateOf(const int files)
{
    Installation at;
    Shell("mkdir -p '" + at.www + "/files/assets'");
    for (int d = 0; d * 250 < files; ++d)
        Shell("mkdir -p '" + at.www + "/files/assets/d" + std::to_string(d) + "'");
    long long total = 0;
    for (int i = 0; i < files; ++i)
    {
        WriteFile(at.www + "/files/" + NameOf(i), ContentOf(i));
        total += static_cast<long long>(ContentOf(i).size());
    }
    const std::map<std::string, std::string> digests = Digests(at.www + "/files");
    EXPECT_EQ(digests.size(), size_t(files));

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n"
                      "  <constant><constant name=\"%server%\" value=\"http://127.0.0.1:" +
                      std::to_string(SERVER_PORT) +
                      "/files/\"/></constant>\n"
                      "  <general><version>2.0.0.0</version><closeapplication>false"
                      "</closeapplication><introduction>Many files.</introduction></general>\n"
                      "  <files>\n";
    for (int i = 0; i < files; ++i)
    {
        const std::string name = NameOf(i);
        xml += "    <file name=\"" + name + "\" loaction=\"%app%" + name +
               "\" version=\"2.0.0.0\" hash=\"" + digests.at(name) +
               "\" check=\"hash\" section=\"main\">"
               "<action type=\"download\"><location>%server%" +
               name + "</location><destination>%updatertemp%release/" + name +
               "</destination></action><action type=\"copy\"><oldlocation>%updatertemp%release/" +
               name + "</oldlocation><newlocation>%app%" + name +
               "</newlocation><overwrite>true</overwrite></action></file>\n";
    }
    at.PublishManifest(xml + "  </files>\n</update-info>\n");

    auto server = StartServer(at);
    EXPECT_TRUE(server);
    if (!server)
        return {};
    RefClient client({"--update-answer", "yes", "--install-answer", "now"});
    EXPECT_TRUE(client.ok());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess updater = at.StartUpdater();
    EXPECT_EQ(updater.Wait(std::chrono::minutes(25)), EXIT_RUN_ENDED)
        << at.Output() << client.Output();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.Wait(30s), 0) << client.Output();

    const std::vector<std::string> texts = client.Texts();
    EXPECT_EQ(CheckProgressAndStrip(texts, total),
              (std::vector<std::string>{
                  "Action: CheckVersion ###",
                  "Request: Update ###NewVersion2.0.0.0###DescriptionMany files.###",
                  "Action: Download ###", "Request: Install ###"}))
        << files << " files";
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    const std::string log = at.LogText();
    EXPECT_NE(log.find("task complete: TASK_INSTALL"), std::string::npos) << log.substr(0, 4000);
    int installed = 0;
    for (int i = 0; i < files; ++i)
        installed += ReadFile(at.macos + NameOf(i)) == ContentOf(i);
    EXPECT_EQ(installed, files);
    return took;
}
} // namespace

TEST(ScaleE2E, UpdatesOfTwoThousandAndTwentyThousandFilesTakeLinearTime)
{
    using Seconds = std::chrono::duration<double>;
    const double small = Seconds(RunUpdateOf(SMALL)).count();
    ASSERT_FALSE(HasFailure());
    const double large = Seconds(RunUpdateOf(LARGE)).count();
    ASSERT_FALSE(HasFailure());
    const double perFileSmall = small / SMALL, perFileLarge = large / LARGE;
    std::printf("%d files: %.2f s (%.3f ms a file); %d files: %.2f s (%.3f ms a file)\n", SMALL,
                small, perFileSmall * 1000, LARGE, large, perFileLarge * 1000);
    EXPECT_LE(perFileLarge, 2 * perFileSmall) << "the time per file grows with the number of files";
}

} // namespace tarnfold
