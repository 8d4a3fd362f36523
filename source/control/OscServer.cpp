#include "OscServer.h"
#include "control/OscCommands.h"

#include <array>
#include <atomic>

namespace retrograb::control
{
    namespace
    {
        std::atomic<int> instanceFrom { OscServer::firstPort }, instanceTo { OscServer::lastPort };
    }

    OscServer::Ports OscServer::instancePorts() noexcept
    {
        return { instanceFrom.load(), instanceTo.load() };
    }

    void OscServer::setInstancePorts (Ports ports) noexcept
    {
        instanceFrom = ports.from;
        instanceTo = ports.to;
    }

    OscServer::OscServer (std::function<void (const void*, size_t)> onPacket, int from, int to)
        : juce::Thread ("Retrograb OSC"), handler (std::move (onPacket))
    {
        // Bound to the loopback address, not every interface as OSCReceiver::connect
        // would. Without address reuse (JUCE turns it on) a second instance, or
        // another process, cannot share the port and take the commands meant for this one.
        socket.setEnablePortReuse (false);
        for (int p = from; p <= to; ++p)
        {
            if (socket.bindToPort (p, "127.0.0.1"))
            {
                boundPort = socket.getBoundPort(); // p, or the system's pick for 0
                break;
            }
        }

        if (boundPort != 0)
            startThread();
    }

    OscServer::~OscServer()
    {
        signalThreadShouldExit();

        // A datagram of our own ends the thread's wait. Shutting the socket down
        // does not always: a thread between its check of the handle and its poll
        // would then poll no handle at all, for ever. It is sent again until the
        // thread has gone, and the thread is never killed on a timeout: that
        // aborts the process, and a host with it.
        if (boundPort != 0)
        {
            juce::DatagramSocket waker (false);
            const char wake = 0;
            while (isThreadRunning())
            {
                waker.write ("127.0.0.1", boundPort, &wake, 1);
                waitForThreadToExit (50);
            }
        }

        stopThread (-1);
        socket.shutdown();
    }

    void OscServer::run()
    {
        // One byte more than a command may have, so a longer datagram shows as too long.
        std::array<char, retrograb::control::maxPacketBytes + 1> buffer {};

        while (! threadShouldExit())
        {
            // No timeout: an idle instance wakes nobody. Shutting the socket down
            // ends the wait.
            const int ready = socket.waitUntilReady (true, -1);
            if (ready < 0 || threadShouldExit())
                return;
            if (ready == 0)
                continue;

            const int bytes = socket.read (buffer.data(), (int) buffer.size(), false);
            if (bytes > 0)
                handler (buffer.data(), (size_t) bytes);
        }
    }
}
