// Kite::IPC::Peer: the polymorphic root of every IPC endpoint.
//
// An endpoint may own the reactor it runs its link on; EndPointer deletes
// that reactor with itself unless it is ACE's process-wide instance.
#pragma once

#include <ace/Reactor.h>

namespace Kite
{
namespace IPC
{
namespace Peer
{
class EndPointer
{
public:
    EndPointer() : reactor_(0) {}
    virtual ~EndPointer()
    {
        if (reactor_ != 0 && reactor_ != ACE_Reactor::instance())
            delete reactor_;
        reactor_ = 0;
    }

    // Hands the endpoint a reactor to run its link on; the endpoint owns it
    // from now on (unless it is ACE_Reactor::instance()). Call before connect.
    virtual void reactor(ACE_Reactor* r) { reactor_ = r; }

protected:
    ACE_Reactor* reactor_;

private:
    EndPointer(const EndPointer&);
    EndPointer& operator=(const EndPointer&);
};
} // namespace Peer
} // namespace IPC
} // namespace Kite
