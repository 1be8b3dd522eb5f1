// Kite::IPC::Service: the service (connection) handlers of the IPC library.
//
// IService serialises all traffic of one link on one recursive lock: the
// reactor's upcalls (open, handle_input, handle_output, handle_close) and
// write_ipc from any thread. What happens on the link is reported through
// the hooks on_ipc_read, on_ipc_write and on_ipc_close, which run with the
// lock held (so a hook may call write_ipc). Return values follow ACE:
// 0 success, -1 failure with errno.
//
// IClientService is the flavour for the application's end of a link: its
// endpoint owns and deletes it, so handle_close only shuts the link down.
#pragma once

#include <ace/Guard_T.h>
#include <ace/IPC_SAP.h>
#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <ace/Reactor_Notification_Strategy.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace Kite
{
namespace IPC
{
namespace Service
{
// The receive buffer of a stream that says nothing about its messages.
static const size_t DEFAULT_RECV_BUFFER = 10240;

// Limits of a stream, found by argument-dependent lookup so that a stream
// that knows its transport (IPCMem.h) can say better:
// ipc_recv_limit: bytes one receive may take (the buffer holds one more,
// for the terminating zero the hooks rely on);
// ipc_send_limit: the longest message the link can carry, 0 for no limit.
template <class STREAM> inline size_t ipc_recv_limit(const STREAM&)
{
    return DEFAULT_RECV_BUFFER - 1;
}
template <class STREAM> inline size_t ipc_send_limit(const STREAM&)
{
    return 0;
}

template <class STREAM, class MUTEX>
class IService : public virtual ACE_Svc_Handler<STREAM, ACE_MT_SYNCH>
{
public:
    typedef ACE_Svc_Handler<STREAM, ACE_MT_SYNCH> svc_handler_type;

    IService() : connected_(false), opened_(false) {}
    virtual ~IService() {}

    // Registers the handler with its reactor for input.
    virtual int open(void* arg = 0)
    {
        ACE_GUARD_RETURN(MUTEX, guard, lock_, -1);
        if (svc_handler_type::open(arg) == -1)
            return -1;
        opened_ = true;
        connected_ = true;
        return 0;
    }

    // One receive, one message: the buffer is as large as the stream's
    // longest message, plus a terminating zero that is never overwritten.
    // A receive of 0 bytes or less is the end of the link.
    virtual int handle_input(ACE_HANDLE = ACE_INVALID_HANDLE)
    {
        ACE_GUARD_RETURN(MUTEX, guard, lock_, -1);
        const size_t limit = ipc_recv_limit(this->peer());
        if (recv_buffer_.size() < limit + 1)
            recv_buffer_.resize(limit + 1);
        const ssize_t count = this->peer().recv(&recv_buffer_[0], limit);
        if (count <= 0)
        {
            this->on_ipc_close(this->peer());
            connected_ = false;
            return -1;
        }
        recv_buffer_[static_cast<size_t>(count)] = '\0';
        return this->on_ipc_read(this->peer(), &recv_buffer_[0], static_cast<int>(count));
    }

    virtual int handle_output(ACE_HANDLE = ACE_INVALID_HANDLE)
    {
        ACE_GUARD_RETURN(MUTEX, guard, lock_, -1);
        flush_queue();
        return this->on_ipc_write(this->peer());
    }

    virtual int handle_close(ACE_HANDLE = ACE_INVALID_HANDLE,
                             ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK)
    {
        if (mask == ACE_Event_Handler::WRITE_MASK)
            return 0;
        {
            ACE_GUARD_RETURN(MUTEX, guard, lock_, 0);
            connected_ = false;
            this->on_ipc_close(this->peer());
        }
        this->destroy();
        return 0;
    }

    virtual int on_ipc_read(ACE_IPC_SAP& sap, const char* data, int len) = 0;
    virtual int on_ipc_write(ACE_IPC_SAP& sap) = 0;
    virtual int on_ipc_close(ACE_IPC_SAP&)
    {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("On_Close\r\n")));
        return 0;
    }

    // Read without the lock, from any thread.
    virtual bool is_connected() { return connected_; }

    // Sends len bytes as one message, from any thread. Returns len when the
    // message went out; 0 when nothing was set up yet, when len is 0 (an
    // empty message would read as the end of the link at the peer), when
    // the message was queued or dropped, or on a logged send error; -1 with
    // errno when it could be neither sent nor queued: the link was closed
    // (ENOTCONN) or the message is longer than the link can carry (EMSGSIZE).
    int write_ipc(const char* data, int len)
    {
        ACE_GUARD_RETURN(MUTEX, guard, lock_, -1);
        if (!connected_)
        {
            if (!opened_)
                return 0;
            errno = ENOTCONN;
            return -1;
        }
        if (len <= 0)
            return 0;
        const size_t limit = ipc_send_limit(this->peer());
        if (limit != 0 && static_cast<size_t>(len) > limit)
        {
            ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) message of %d bytes exceeds the link's %B \r\n"),
                       len, limit));
            errno = EMSGSIZE;
            return -1;
        }
        const ssize_t sent = this->peer().send(data, static_cast<size_t>(len));
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno == EWOULDBLOCK || errno == EAGAIN)
            return enqueue(data, len);
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %s \r\n"), ACE_TEXT("send")));
        return 0;
    }

protected:
    // Writes what the outgoing queue holds, without ever waiting. Caller
    // holds lock_.
    void flush_queue()
    {
        ACE_Time_Value now = ACE_OS::gettimeofday();
        ACE_Message_Block* block = 0;
        while (this->msg_queue()->dequeue_head(block, &now) != -1)
        {
            const ssize_t sent = this->peer().send(block->rd_ptr(), block->length());
            if (sent > 0)
                block->rd_ptr(static_cast<size_t>(sent));
            else
                ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) %s\r\n"), ACE_TEXT("send")));
            if (block->length() > 0)
            {
                this->msg_queue()->enqueue_head(block, &now);
                break;
            }
            block->release();
        }
    }

    // Caller holds lock_.
    int enqueue(const char* data, int len)
    {
        ACE_Message_Block* block = 0;
        ACE_NEW_NORETURN(block, ACE_Message_Block(static_cast<size_t>(len)));
        if (block == 0)
        {
            errno = ENOMEM;
            return -1;
        }
        block->copy(data, static_cast<size_t>(len));
        const bool was_empty = this->msg_queue()->is_empty();
        ACE_Time_Value now = ACE_OS::gettimeofday();
        if (this->msg_queue()->enqueue_tail(block, &now) == -1)
        {
            ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) %s; discarding data \r\n"),
                       ACE_TEXT("enqueue failed")));
            block->release();
            return 0;
        }
        if (was_empty && this->reactor() != 0)
            return this->reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK);
        return 0;
    }

    // Set and cleared under lock_, read without it by is_connected.
    std::atomic<bool> connected_;
    MUTEX lock_;

private:
    bool opened_; // a link was set up once (write_ipc's "nothing yet")
    std::vector<char> recv_buffer_;
};

template <class STREAM, class MUTEX> class IClientService : public virtual IService<STREAM, MUTEX>
{
public:
    typedef IService<STREAM, MUTEX> service_type;

    IClientService()
        : notifier_(0, this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK)
    {
    }

    virtual int open(void* arg = 0)
    {
        ACE_GUARD_RETURN(MUTEX, guard, this->lock_, -1);
        if (service_type::open(arg) == -1)
            return -1;
        notifier_.reactor(this->reactor());
        this->msg_queue()->notification_strategy(&notifier_);
        // With a line end like every other diagnostic, so that it never runs
        // together with the next line on a terminal.
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("connected to server\r\n")));
        return 0;
    }

    virtual int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE)
    {
        ACE_GUARD_RETURN(MUTEX, guard, this->lock_, -1);
        return service_type::handle_input(handle);
    }

    virtual int handle_output(ACE_HANDLE = ACE_INVALID_HANDLE)
    {
        ACE_GUARD_RETURN(MUTEX, guard, this->lock_, -1);
        this->flush_queue();
        if (this->reactor() != 0)
        {
            if (this->msg_queue()->is_empty())
                this->reactor()->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
            else
                this->reactor()->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK);
        }
        return this->on_ipc_write(this->peer());
    }

    // Shuts the link down but keeps the object: its endpoint deletes it.
    virtual int handle_close(ACE_HANDLE = ACE_INVALID_HANDLE,
                             ACE_Reactor_Mask = ACE_Event_Handler::ALL_EVENTS_MASK)
    {
        ACE_GUARD_RETURN(MUTEX, guard, this->lock_, 0);
        this->connected_ = false;
        this->shutdown();
        this->reactor(0);
        notifier_.reactor(0);
        this->on_ipc_close(this->peer());
        return 0;
    }

protected:
    ACE_Reactor_Notification_Strategy notifier_;
};
} // namespace Service
} // namespace IPC
} // namespace Kite
