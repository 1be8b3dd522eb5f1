// The cost of a health check in an update's run: paired rounds of the
// sample update in restart mode, once as a plain release and once asking
// for a health check that the new client (the reference client) confirms.
// Each round times the updater's whole run (start to exit); a third
// series times the reference client alone from its start to listening,
// which a checked run waits for too. Prints the medians.
//   xvfb-run -a unshare --net bash -c 'ip link set lo up; build/bench/health/health_bench'
#include "E2EFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
constexpr int ROUNDS = 15;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One update run; its wall time in seconds, or -1 when it failed.
double TimeUpdate(bool checked)
{
    Installation at;
    Publish(at);
    if (checked)
    {
        const std::string client =
            "#!/bin/sh\nexec '" + BinaryDir() + "/tools/refclient/refclient' --mmap-dir '" +
            at.root / "new-mmap" + "' --accept-timeout 20 > /dev/null 2>&1\n";
        const std::string oldHash = Md5(at.www + "/files/Tarnfold");
        const std::string newHash = at.PublishFile("Tarnfold", client);
        std::string xml = Replace(ReadFile(at.www + MANIFEST_PATH), oldHash, newHash);
        at.PublishManifest(Replace(xml, "<general>", "<general><healthcheck timeout=\"30\"/>"));
    }
    auto server = StartServer(at);
    RefClient client({"--quit-after-now"});
    if (!server || !client.ok())
        return -1;
    const auto start = std::chrono::steady_clock::now();
    const int status = at.RunUpdater();
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    const bool confirmed =
        at.LogText().find("health check: the new version confirmed its start") != std::string::npos;
    client.Wait(10s);
    return status == 0 && confirmed == checked ? seconds : -1;
}

// The reference client from its start to listening.
double TimeClientStart()
{
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    ChildProcess client({BinaryDir() + "/tools/refclient/refclient", "--ready-file", dir / "ready",
                         "--mmap-dir", dir / "mmap", "--accept-timeout", "1"},
                        dir / "output.txt");
    WaitUntil([&] { return Exists(dir / "ready"); }, 10s);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    client.Wait(5s);
    return seconds;
}

TEST(HealthBench, WhatTheCheckAddsToTheRun)
{
    std::vector<double> plain, checked, clientStart;
    for (int round = 0; round < ROUNDS; ++round)
    {
        plain.push_back(TimeUpdate(false));
        checked.push_back(TimeUpdate(true));
        clientStart.push_back(TimeClientStart());
        ASSERT_GT(plain.back(), 0) << "round " << round;
        ASSERT_GT(checked.back(), 0) << "round " << round;
    }
    const double p = Median(plain), c = Median(checked), s = Median(clientStart);
    std::printf("rounds: %d\nplain run:    %.3f s\nchecked run:  %.3f s\nadded:        %.3f s\n"
                "client start to listening: %.3f s\nadded beyond the client's start: %.3f s\n",
                ROUNDS, p, c, c - p, s, c - p - s);
}
} // namespace

} // namespace tarnfold
