// The device manager's hold on a device session: its command queue.
//
// TDeviceComms implements it; the device manager keeps one per registered
// session and queues reset, superseded and unrecoverable commands through
// it. Releasing the last hold lets the session end on its own thread.
#pragma once

namespace Quorvel {
namespace Server {

class TDeviceSessionLink
{
public:
    /** Session commands. */
    enum eCommand { CommandReset = 1, CommandSuperseded = 2, CommandUnrecoverable = 3 };

    virtual ~TDeviceSessionLink() = default;
    /** Appends a command to the session's queue; taken at its next tick.
     *  Safe from any thread. */
    virtual void QueueEvent(int command) = 0;
};

} // namespace Server
} // namespace Quorvel
