// One exchange over the memory-stream link as the updater makes them: two
// short texts back to back, then the peer's answer. The updater's connector
// (TCP_NODELAY) against ACE's own connector (Nagle on), both to an acceptor
// in a thread that answers every second text and sets TCP_NODELAY or not.
//   link_bench [round-trips]
#include "Kite/IPC/IPCMem.h"

#include <ace/Init_ACE.h>
#include <ace/MEM_Acceptor.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

namespace
{
const char TEXT[] = "Progress: 524288-1048576 ###";

// Accepts one connection and answers every second message until the link
// ends.
void Echo(ACE_MEM_Acceptor* acceptor, bool nodelay)
{
    ACE_MEM_Stream stream;
    if (acceptor->accept(stream) == -1)
        return;
    int one = nodelay ? 1 : 0;
    stream.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[4096];
    ssize_t n;
    int count = 0;
    while ((n = stream.recv(buffer, sizeof buffer)) > 0)
        if (++count % 2 == 0)
            stream.send("Update: Now", 11);
    stream.close();
}

template <class CONNECTOR, class STREAM>
std::vector<double> Measure(int port, bool serverNodelay, int rounds)
{
    ACE_MEM_Acceptor acceptor;
    acceptor.init_buffer_size(1024 * 1024);
    ACE_MEM_Addr address(static_cast<u_short>(port));
    std::vector<double> micros;
    if (acceptor.open(address, 1) == -1)
        return micros;
    std::thread server(Echo, &acceptor, serverNodelay);
    CONNECTOR connector;
    STREAM stream;
    ACE_Time_Value timeout(3);
    if (connector.connect(stream, ACE_INET_Addr(address.get_remote_addr()), &timeout) == 0)
    {
        char buffer[4096];
        for (int i = 0; i < rounds; ++i)
        {
            const auto start = std::chrono::steady_clock::now();
            stream.send(TEXT, sizeof TEXT - 1);
            stream.send(TEXT, sizeof TEXT - 1);
            stream.recv(buffer, sizeof buffer);
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        stream.close();
    }
    server.join();
    acceptor.close();
    return micros;
}

void Report(const char* name, std::vector<double> micros)
{
    if (micros.empty())
    {
        std::printf("%-44s failed\n", name);
        return;
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros)
        sum += m;
    std::printf("%-44s median %9.1f us  mean %9.1f us  p99 %9.1f us\n", name,
                micros[micros.size() / 2], sum / micros.size(), micros[micros.size() * 99 / 100]);
}
} // namespace

int Main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    ACE::init();
    ACE_LOG_MSG->priority_mask(LM_ERROR, ACE_Log_Msg::PROCESS);
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    Report("Kite connector + acceptor, both TCP_NODELAY",
           Measure<Kite::IPC::Memory::Connector, Kite::IPC::Memory::Stream>(port, true, rounds));
    Report("ACE_MEM_Connector + acceptor, Nagle on",
           Measure<ACE_MEM_Connector, ACE_MEM_Stream>(port + 1, false, rounds));
    ACE::fini();
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
