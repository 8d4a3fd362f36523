#include "control/OscServer.h"

#include <gtest/gtest.h>

using retrograb::control::OscServer;

// Every processor listens for OSC. Test processes run side by side with each other and with the
// app under test, and ten fixed ports are soon all taken: in a program that makes processors each
// server gets a port of the system's choosing, set before the first test runs.
namespace
{
    struct SystemChosenOscPorts : ::testing::Environment
    {
        void SetUp() override { OscServer::setInstancePorts ({ 0, 0 }); }
    };

    [[maybe_unused]] auto* const oscPorts = ::testing::AddGlobalTestEnvironment (new SystemChosenOscPorts);
}
