#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace retrograb::control
{
    /**
        Receives datagrams on the loopback interface only: a process on this
        machine may send commands, nothing on the network may. The first free
        port from firstPort to lastPort is taken, so several instances each get
        one. The bytes go to onPacket as they are; reading them is the caller's
        (see control::commandFrom).
    */
    class OscServer : private juce::Thread
    {
    public:
        static constexpr int firstPort = 9470;
        static constexpr int lastPort = 9479;

        struct Ports
        {
            int from = firstPort, to = lastPort;
        };

        /** The ports an instance's server tries. A test process moves it off the
            app's range, where parallel test processes would take them all; a
            range of 0 to 0 takes whichever free port the system picks. */
        static Ports instancePorts() noexcept;
        static void setInstancePorts (Ports) noexcept;

        /** onPacket is called on the receiving thread, as each datagram arrives. */
        explicit OscServer (std::function<void (const void* data, size_t size)> onPacket, int from = firstPort, int to = lastPort);
        ~OscServer() override;

        /** The port bound, or 0 when none of them was free. */
        int port() const noexcept { return boundPort; }

    private:
        void run() override;

        std::function<void (const void*, size_t)> handler;
        juce::DatagramSocket socket { false };
        int boundPort = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OscServer)
    };
}
