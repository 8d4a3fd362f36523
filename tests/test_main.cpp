#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "capture/OscServer.h"

#include <gtest/gtest.h>

// Components, timers and posted tasks need JUCE's message machinery; no display is required.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    // Every processor listens for OSC. Test processes run side by side with
    // each other and with the app under test, and ten fixed ports are soon
    // all taken: here each server gets a port of the system's choosing.
    OscServer::setInstancePorts ({ 0, 0 });
    const int result = RUN_ALL_TESTS();
    return result;
}
