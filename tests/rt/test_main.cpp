#include <juce_events/juce_events.h>

#include "control/OscServer.h"

#include <gtest/gtest.h>

using retrograb::control::OscServer;

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    OscServer::setInstancePorts ({ 0, 0 }); // off the app's ports, as in the other test program
    return RUN_ALL_TESTS();
}
