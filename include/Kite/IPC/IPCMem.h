// Kite::IPC over ACE's memory-mapped stream.
//
// A TCP connection on the local host carries only the positions of message
// buffers that lie in a memory pool mapped by both programs, so every send
// arrives as one message. The acceptor (the client application) creates and
// sizes the pool; the pool cannot grow safely (a message that does not fit
// kills the sender), so this end learns the pool's size at connect and
// refuses messages that could exhaust it.
//
// Memory::Connector replaces ACE_MEM_Connector's connect: ACE's bounds only
// the TCP connect, not the handshake that follows, so a peer that accepts
// and then stalls would hang the caller. Here the whole connect, handshake
// included, keeps to the caller's time-out, and Nagle's algorithm is off
// (it costs about 40 ms per exchange).
//
// The peer names the pool's file, which this end maps read-write and whose
// size sets its receive buffer; ACE would map (or create) whatever the name
// says, and it writes into the file on connect (a use count) and may
// truncate and remove it on disconnect. A peer is any local program that
// listened on the port first, so the name is checked before anything is
// written: the connector accepts only an existing regular file (not a
// symbolic link, not a folder, device or pipe) with one name, owned by this
// process's user, at most MAX_POOL_SIZE bytes long, lying (by an absolute
// name) in a folder where no one else may swap it (see folder_problem), and
// shaped as a memory pool that was just set up (see pool_shape). It is checked again
// after the mapping (the same file must still be there). Otherwise the link
// is refused with a log line (errno EPERM), and the file is left untouched.
#pragma once

#include "Kite/IPC/IPCApp.h"
#include "Kite/IPC/IPCService.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Connector.h>
#include <ace/MEM_Stream.h>
#include <ace/OS_NS_sys_stat.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/SOCK_Connector.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace Kite
{
namespace IPC
{
namespace Memory
{
// The memory stream, plus the size of the pool it was set up with.
class Stream : public ACE_MEM_Stream
{
public:
    typedef ACE_INET_Addr PEER_ADDR;

    Stream() : pool_size_(0) {}

    size_t pool_size() const { return pool_size_; }
    void pool_size(size_t bytes) { pool_size_ = bytes; }

private:
    size_t pool_size_;
};

// The largest pool a peer may offer (the receive buffer is as large).
static const size_t MAX_POOL_SIZE = 64 * 1024 * 1024;

// A message may take at most this share of the pool, so that messages
// the peer has not yet released and the pool's own bookkeeping still fit.
static const size_t POOL_SHARE_PER_MESSAGE = 4;
// The receive limit when the pool's size is unknown.
static const size_t UNKNOWN_POOL_RECV_LIMIT = 1024 * 1024;

// A message never exceeds the pool, so one receive of the pool's size
// always takes a whole message.
inline size_t ipc_recv_limit(const Stream& stream)
{
    return stream.pool_size() != 0 ? stream.pool_size() : UNKNOWN_POOL_RECV_LIMIT;
}
inline size_t ipc_send_limit(const Stream& stream)
{
    const size_t share = stream.pool_size() / POOL_SHARE_PER_MESSAGE;
    return share > 0 ? share : 1;
}

class Connector : public ACE_MEM_Connector
{
public:
    typedef ACE_INET_Addr PEER_ADDR;
    typedef Stream PEER_STREAM;

    Connector() : options_(ACE_DEFAULT_BASE_ADDR, 0) {}

    // Connects to remote_sap (an address of this host) and performs the
    // memory-stream handshake, all within *timeout when one is given.
    // 0 on success; -1 with errno (ETIME when the time ran out).
    int connect(Stream& new_stream, const ACE_INET_Addr& remote_sap,
                const ACE_Time_Value* timeout = 0, const ACE_Addr& local_sap = ACE_Addr::sap_any,
                int reuse_addr = 0, int flags = 0, int perms = 0)
    {
        if (!address_.same_host(remote_sap))
        {
            ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %s \r\n"),
                       ACE_TEXT("MEM connect: not a local endpoint")));
            errno = EADDRNOTAVAIL;
            return -1;
        }
        address_.set_port_number(remote_sap.get_port_number());

        ACE_Time_Value deadline;
        if (timeout != 0)
            deadline = ACE_OS::gettimeofday() + *timeout;

        ACE_SOCK_Stream tcp;
        if (ACE_SOCK_Connector::connect(tcp, address_.get_local_addr(), timeout, local_sap,
                                        reuse_addr, flags, perms) == -1)
            return -1;
        int one = 1;
        tcp.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp.disable(ACE_NONBLOCK);

        char name[MAXPATHLEN + 1];
        if (handshake(tcp, timeout != 0 ? &deadline : 0, name, sizeof name) == -1)
        {
            const int error = errno;
            tcp.close();
            errno = error;
            return -1;
        }
        ACE_stat info;
        if (!acceptable_pool(name, info))
        {
            tcp.close();
            errno = EPERM;
            return -1;
        }

        new_stream.set_handle(tcp.get_handle());
        if (new_stream.init(name, ACE_MEM_IO::Reactive, &options_) == -1)
        {
            const int error = errno;
            new_stream.set_handle(ACE_INVALID_HANDLE);
            tcp.close();
            errno = error;
            return -1;
        }
        // Swapped between the check and the mapping: the mapped file is
        // not the one checked.
        ACE_stat after;
        if (ACE_OS::lstat(name, &after) != 0 || after.st_dev != info.st_dev ||
            after.st_ino != info.st_ino)
        {
            ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) MEM connect: pool file %C refused: %C\r\n"),
                       name, "it changed while it was mapped"));
            new_stream.close();
            errno = EPERM;
            return -1;
        }
        new_stream.pool_size(static_cast<size_t>(info.st_size));
        return 0;
    }

    // True when name is a pool file this end may map (see the header's
    // comment). Logs why otherwise. info receives what lstat said. Reads,
    // never writes, the file.
    static bool acceptable_pool(const char* name, ACE_stat& info)
    {
        const char* why = 0;
        if (name[0] != '/')
            why = "its name is not absolute";
        else if (ACE_OS::lstat(name, &info) != 0)
            why = "it cannot be found";
        else if (S_ISLNK(info.st_mode))
            why = "it is a symbolic link";
        else if (!S_ISREG(info.st_mode))
            why = "it is not a regular file";
        else if (info.st_uid != ACE_OS::geteuid())
            why = "it belongs to another user";
        else if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > MAX_POOL_SIZE)
            why = "it is larger than the pool may be";
        else if (info.st_nlink != 1)
            why = "it has more than one name";
        else
            why = folder_problem(name);
        if (why == 0)
            why = pool_shape(name, info);
        if (why == 0)
            return true;
        ACE_ERROR(
            (LM_ERROR, ACE_TEXT("(%P|%t) MEM connect: pool file %C refused: %C\r\n"), name, why));
        return false;
    }

    // Why the folder of name is no place for a pool, or null. No other user
    // may rename, remove or replace the (already checked) file there: the
    // folder belongs to this user or to root, and when its group or others
    // may write it, it is sticky. ACE's acceptor puts its pools in the
    // system's temporary folder unless told otherwise, which is /tmp (root's,
    // world-writable, sticky) for most clients in the field; a private
    // folder of the client is the better place and passes too.
    static const char* folder_problem(const char* name)
    {
        const std::string path(name);
        const std::string::size_type slash = path.rfind('/');
        const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        ACE_stat info;
        if (ACE_OS::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return "its folder is not a folder";
        if (info.st_uid != ACE_OS::geteuid() && info.st_uid != 0)
            return "its folder belongs to another user";
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
            return "its folder may be written by others";
        return 0;
    }

    // Why the file does not look like a memory pool that an acceptor has
    // set up, or null. ACE's position-independent control block opens the
    // pool: a use count (the acceptor's own, so at least one and never
    // many), then the heads of the name list and of the free list. Each head
    // is a based pointer: the offset of its target in the pool (-1 for
    // none), then its own offset in the pool, which is fixed by the layout.
    // Pools are whole pages. An ordinary file of the user (settings, a
    // document, a database) fails this with near certainty; it is read, not
    // written, to tell.
    static const char* pool_shape(const char* name, const ACE_stat& info)
    {
        static const long long PAGE = 4096;
        static const int MAX_USE_COUNT = 1024;
        static const size_t NAMES =
            (sizeof(int) + alignof(ptrdiff_t) - 1) / alignof(ptrdiff_t) * alignof(ptrdiff_t);
        static const size_t FREE_LIST = NAMES + 2 * sizeof(ptrdiff_t);
        const long long size = static_cast<long long>(info.st_size);
        if (size < PAGE || size % PAGE != 0)
            return "it is not a memory pool";
        unsigned char head[FREE_LIST + 2 * sizeof(ptrdiff_t)];
        const ACE_HANDLE file = ACE_OS::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (file == ACE_INVALID_HANDLE)
            return "it cannot be read";
        ACE_stat opened;
        const bool same = ACE_OS::fstat(file, &opened) == 0 && opened.st_dev == info.st_dev &&
                          opened.st_ino == info.st_ino;
        const ssize_t got = same ? ACE_OS::pread(file, head, sizeof head, 0) : -1;
        ACE_OS::close(file);
        if (!same)
            return "it changed while it was checked";
        int uses = 0;
        if (got != static_cast<ssize_t>(sizeof head))
            return "it is not a memory pool";
        std::memcpy(&uses, head, sizeof uses);
        if (uses < 1 || uses > MAX_USE_COUNT || !based_pointer(head, NAMES, size) ||
            !based_pointer(head, FREE_LIST, size))
            return "it is not a memory pool";
        return 0;
    }

    // True when the based pointer at offset at of head points into a pool
    // of size bytes (or nowhere) and says it lies at that offset.
    static bool based_pointer(const unsigned char* head, size_t at, long long size)
    {
        ptrdiff_t target = 0, own = 0;
        std::memcpy(&target, head + at, sizeof target);
        std::memcpy(&own, head + at + sizeof target, sizeof own);
        return (target == -1 || (target >= 0 && target < size)) &&
               own == static_cast<ptrdiff_t>(at);
    }

private:
    // The acceptor offers its signalling strategy, the connector answers
    // with the one to use (always the reactive one here), then the
    // acceptor names the pool's file.
    static int handshake(ACE_SOCK_Stream& tcp, const ACE_Time_Value* deadline, char* name,
                         size_t size)
    {
        ACE_INT16 strategy = ACE_MEM_IO::Reactive;
        ACE_INT16 length = 0;
        if (recv_all(tcp, &strategy, sizeof strategy, deadline) == -1)
            return -1;
        strategy = ACE_MEM_IO::Reactive;
        ACE_Time_Value left;
        if (tcp.send_n(&strategy, sizeof strategy, remaining(deadline, left)) !=
            static_cast<ssize_t>(sizeof strategy))
            return -1;
        if (recv_all(tcp, &length, sizeof length, deadline) == -1)
            return -1;
        if (length <= 0 || static_cast<size_t>(length) >= size)
        {
            errno = EPROTO;
            return -1;
        }
        if (recv_all(tcp, name, static_cast<size_t>(length), deadline) == -1)
            return -1;
        name[length] = '\0';
        return 0;
    }

    static int recv_all(ACE_SOCK_Stream& tcp, void* buffer, size_t length,
                        const ACE_Time_Value* deadline)
    {
        ACE_Time_Value left;
        size_t done = 0;
        const ssize_t result = tcp.recv_n(buffer, length, remaining(deadline, left), &done);
        if (result == static_cast<ssize_t>(length))
            return 0;
        if (result == 0)
            errno = ECONNRESET;
        return -1;
    }

    // The time left until deadline (zero when it passed), or null for no
    // deadline.
    static const ACE_Time_Value* remaining(const ACE_Time_Value* deadline, ACE_Time_Value& left)
    {
        if (deadline == 0)
            return 0;
        const ACE_Time_Value now = ACE_OS::gettimeofday();
        left = *deadline > now ? *deadline - now : ACE_Time_Value::zero;
        return &left;
    }

    ACE_MEM_Addr address_;
    ACE_MEM_SAP::MALLOC_OPTIONS options_;
};
} // namespace Memory

namespace Service
{
namespace Memory
{
// The base of an application's handler on a memory-stream link.
class IClientService : public virtual Kite::IPC::Service::IClientService<Kite::IPC::Memory::Stream,
                                                                         ACE_Recursive_Thread_Mutex>
{
};
} // namespace Memory
} // namespace Service

namespace App
{
namespace Memory
{
template <class HANDLER>
class Client : public virtual App::Client<HANDLER, ACE_INET_Addr, Kite::IPC::Memory::Connector>
{
public:
    // Connects to the memory-stream acceptor on port of this host.
    bool connect(unsigned int port)
    {
        ACE_MEM_Addr address;
        address.set_port_number(static_cast<u_short>(port));
        ACE_INET_Addr remote(address.get_remote_addr());
        return this->do_connect(remote);
    }
};
} // namespace Memory
} // namespace App
} // namespace IPC
} // namespace Kite
