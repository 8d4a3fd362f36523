#include "OscServer.h"

OscServer::OscServer (std::function<void (const retrograb::control::OscCommand&)> onCommand, int from, int to)
    : handler (std::move (onCommand))
{
    // OSCReceiver::connect would listen on every interface; a socket bound
    // here to the loopback address keeps the commands local. Without address
    // reuse (JUCE turns it on) a second instance, or another process, cannot
    // share the port and take the commands meant for this one.
    socket.setEnablePortReuse (false);
    for (int p = from; p <= to; ++p)
    {
        if (socket.bindToPort (p, "127.0.0.1"))
        {
            boundPort = p;
            break;
        }
    }

    if (boundPort == 0)
        return;

    receiver.registerFormatErrorHandler ([] (const char*, int) {}); // malformed packets are dropped
    receiver.addListener (this);
    if (! receiver.connectToSocket (socket))
        boundPort = 0;
}

OscServer::~OscServer()
{
    receiver.removeListener (this);
    // Closing the socket wakes the receiving thread at once, rather than at its next poll.
    socket.shutdown();
    receiver.disconnect();
}

void OscServer::oscMessageReceived (const juce::OSCMessage& message)
{
    if (const auto command = retrograb::control::commandFrom (message))
        handler (*command);
}
