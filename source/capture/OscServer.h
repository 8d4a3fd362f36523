#pragma once

#include "control/OscCommands.h"

#include <functional>

/**
    Takes remote commands as OSC over UDP on the loopback interface only: a
    process on this machine may trigger a save or a mark, nothing on the
    network may. The first free port from firstPort to lastPort is taken, so
    several instances each get one.
*/
class OscServer : private juce::OSCReceiver::Listener<juce::OSCReceiver::RealtimeCallback>
{
public:
    static constexpr int firstPort = 9470;
    static constexpr int lastPort = 9479;

    /** onCommand is called on the receiving thread, as each command arrives. */
    explicit OscServer (std::function<void (const retrograb::control::OscCommand&)> onCommand, int from = firstPort, int to = lastPort);
    ~OscServer() override;

    /** The port bound, or 0 when none of them was free. */
    int port() const noexcept { return boundPort; }

    /** Handles one received message; public so that tests and the fuzzer reach it. */
    void oscMessageReceived (const juce::OSCMessage& message) override;

private:
    std::function<void (const retrograb::control::OscCommand&)> handler;
    juce::DatagramSocket socket { false };
    juce::OSCReceiver receiver { "Retrograb OSC" };
    int boundPort = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OscServer)
};
