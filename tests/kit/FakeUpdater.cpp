// A stand-in for the updater that the kit starts as its updater: connects
// to the kit's port like the updater, follows a script and notes what it
// got. For texts the real updater does not send yet and for the kit's own
// paths (probes, answers, arguments). The script is the file named by
// TARNFOLD_FAKE_UPDATER_SCRIPT, one step per line:
//   send TEXT        sends TEXT as one message
//   expect TEXT      waits (5 s at most) for a message; notes it
//   silence MS       notes any message that comes within MS milliseconds
//   probe            connects by TCP and closes before anything (a port probe)
//   hangup           connects as the updater does and closes without a text
//   close            closes the link
//   exit N           ends with status N
// It notes its arguments, then every received message, one per line, in
// the script's name plus ".log".
#include "Kite/IPC/IPCMem.h"

#include <ace/INET_Addr.h>
#include <ace/Init_ACE.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Connector.h>
#include <ace/MEM_Stream.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

unsigned short Port()
{
    const char* port = std::getenv("TARNFOLD_FAKE_UPDATER_PORT");
    return static_cast<unsigned short>(port != nullptr ? std::atoi(port) : 10102);
}

// As the updater connects: its connector checks the pool the kit offers.
bool Connect(Kite::IPC::Memory::Stream& stream)
{
    Kite::IPC::Memory::Connector connector;
    ACE_MEM_Addr local;
    local.set_port_number(Port());
    const ACE_INET_Addr address(local.get_remote_addr());
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        if (connector.connect(stream, address) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const char* script = std::getenv("TARNFOLD_FAKE_UPDATER_SCRIPT");
    if (script == nullptr)
        return 90;
    std::ofstream log(std::string(script) + ".log");
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += std::string(i > 1 ? " " : "") + argv[i];
    log << "args:" << args << std::endl;

    ACE::init();
    std::ifstream steps(script);
    Kite::IPC::Memory::Stream stream;
    bool connected = false;
    std::vector<char> buffer(1024 * 1024);
    int status = 0;
    for (std::string line; std::getline(steps, line);)
    {
        const std::string word = line.substr(0, line.find(' '));
        const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "probe")
        {
            ACE_SOCK_Stream probe;
            ACE_SOCK_Connector().connect(probe, ACE_INET_Addr(Port(), "127.0.0.1"));
            probe.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (word == "hangup")
        {
            Kite::IPC::Memory::Stream quiet;
            if (Connect(quiet))
                quiet.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (word == "exit")
        {
            status = std::atoi(rest.c_str());
            break;
        }
        if (!connected && (word == "send" || word == "expect" || word == "silence"))
        {
            connected = Connect(stream);
            if (!connected)
            {
                log << "cannot connect" << std::endl;
                return 91;
            }
        }
        if (word == "send")
            stream.send(rest.data(), rest.size());
        else if (word == "expect" || word == "silence")
        {
            const int ms = word == "expect" ? 5000 : std::atoi(rest.c_str());
            const ACE_Time_Value timeout(ms / 1000, (ms % 1000) * 1000);
            const ssize_t count = stream.recv(buffer.data(), buffer.size(), &timeout);
            if (count > 0)
                log << std::string(buffer.data(), static_cast<size_t>(count)) << std::endl;
            else if (word == "expect")
                log << (count == 0 ? "(closed)" : "(nothing)") << std::endl;
        }
        else if (word == "close" && connected)
        {
            stream.close();
            connected = false;
        }
    }
    if (connected)
        stream.close();
    ACE::fini();
    return status;
}
