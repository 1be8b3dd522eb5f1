// Kite::IPC::App: the application's endpoints of a link.
//
// Instance runs the endpoint's reactor on a thread of its own (the IPC
// thread); Client connects one handler to a peer through an ACE_Connector
// and owns that handler. connect/disconnect are serialised on the
// endpoint's lock and are called from the application's threads; the
// handler's upcalls run on the IPC thread.
#pragma once

#include "Kite/IPC/IPCPeer.h"

#include <ace/Connector.h>
#include <ace/Log_Msg.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Synch_Options.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

namespace Kite
{
namespace IPC
{
namespace App
{
template <class HANDLER> class Instance : public Peer::EndPointer
{
public:
    Instance() : own_thread_(true) {}

    // The IPC thread's body: runs the given ACE_Reactor until its event
    // loop is ended.
    static ACE_THR_FUNC_RETURN event_loop(void* arg)
    {
        ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
        // A select reactor only runs on its owner thread (the TP reactor
        // ignores the owner).
        reactor->owner(ACE_Thread::self());
        reactor->run_reactor_event_loop();
        return 0;
    }

protected:
    ACE_Recursive_Thread_Mutex lock_;
    ACE_Thread_Manager thr_mgr_;
    bool own_thread_;
};

template <class HANDLER, class ADDR, class CONNECTOR> class Client : public Instance<HANDLER>
{
public:
    typedef ACE_Connector<HANDLER, CONNECTOR> connector_type;

    // The time a connect may take, the peer's handshake included.
    static const int CONNECT_TIMEOUT_SECONDS = 3;

    Client() : connector_(ACE_Reactor::instance(), 0), handler_(0) {}
    ~Client()
    {
        disconnect();
        delete handler_;
        handler_ = 0;
    }

    // Connects a handler to addr, waiting at most CONNECT_TIMEOUT_SECONDS,
    // and starts the IPC thread. False when the handler is already
    // connected or the connect failed; a failed handler stays, closed, and
    // is reused by the next call.
    bool do_connect(ADDR& addr)
    {
        ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, this->lock_, false);
        if (handler_ != 0 && handler_->is_connected())
            return false;
        if (handler_ == 0)
            ACE_NEW_RETURN(handler_, HANDLER, false);

        ACE_TCHAR peer[256];
        if (addr.addr_to_string(peer, 256, 1) == 0)
            ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%P|%t) Peer Name :%s\r\n"), peer));
        else
            ACE_DEBUG((LM_DEBUG, ACE_TEXT("invalid peer addr\r\n")));

        if (this->reactor_ != 0)
            connector_.reactor(this->reactor_);
        else
            this->reactor_ = ACE_Reactor::instance();

        const ACE_Synch_Options options(ACE_Synch_Options::USE_TIMEOUT,
                                        ACE_Time_Value(CONNECT_TIMEOUT_SECONDS));
        if (connector_.connect(handler_, addr, options) == -1)
        {
            // ACE closed the handler; make sure it holds no reactor so that
            // it can be deleted whenever the endpoint likes.
            handler_->reactor(0);
            return false;
        }
        if (this->own_thread_ && this->thr_mgr_.count_threads() == 0)
        {
            if (this->thr_mgr_.spawn(&Instance<HANDLER>::event_loop, this->reactor_) == -1)
                ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %s \r\n"), ACE_TEXT("spawn")));
        }
        return true;
    }

    // Ends the IPC thread first (waiting for a running upcall to finish),
    // then closes and deletes a connected handler, so that no upcall ever
    // runs on a deleted handler. No other thread may use the handler
    // (write_ipc) while or after this runs. Safe to call more than once.
    void disconnect()
    {
        ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, this->lock_);
        if (this->own_thread_ && this->thr_mgr_.count_threads() > 0)
        {
            this->reactor_->end_reactor_event_loop();
            this->thr_mgr_.wait();
            // A later connect runs the loop again.
            this->reactor_->reset_reactor_event_loop();
        }
        if (handler_ != 0 && handler_->is_connected())
        {
            connector_.close();
            delete handler_;
            handler_ = 0;
        }
    }

    bool is_connected() const { return handler_ != 0 && handler_->is_connected(); }

protected:
    connector_type connector_;
    HANDLER* handler_;
};
} // namespace App
} // namespace IPC
} // namespace Kite
