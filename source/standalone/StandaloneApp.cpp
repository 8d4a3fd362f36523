// The standalone application: JUCE's own, with the device to start with
// chosen before its device manager opens one (FirstDevice.h says how).
// Built into the Standalone target alone, with JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP.
#include "CommandLine.h"
#include "FirstDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <iostream>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace retrograb::standalone
{
    namespace
    {
        /** How long each audio server may take to answer at start-up. */
        constexpr int serverAnswerMs = 1500;
    }

    class RetrograbApp final : public juce::JUCEApplication
    {
    public:
        RetrograbApp()
        {
            juce::PropertiesFile::Options options;
            options.applicationName = getApplicationName();
            options.filenameSuffix = ".settings";
            options.osxLibrarySubFolder = "Application Support";
           #if JUCE_LINUX || JUCE_BSD
            options.folderName = "~/.config";
           #else
            options.folderName = "";
           #endif
            appProperties.setStorageParameters (options);
        }

        const juce::String getApplicationName() override { return JucePlugin_Name; }
        const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
        bool moreThanOneInstanceAllowed() override { return true; }
        void anotherInstanceStarted (const juce::String&) override {}

        void initialise (const juce::String&) override
        {
            // Answered before anything opens a device, a window or the display.
            if (const auto answer = answerFor (getCommandLineParameterArray(), getApplicationName(), getApplicationVersion()))
            {
                auto& out = answer->status == 0 ? std::cout : std::cerr;
                out << answer->text << std::flush;
                setApplicationReturnValue (answer->status);
                quit();
                return;
            }

            auto* settings = appProperties.getUserSettings();
           #if JUCE_LINUX
            chooseStartingDevice (*settings);
           #endif
            mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
                getApplicationName(), juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                settings, false);
            mainWindow->setVisible (true);
        }

        void shutdown() override
        {
            mainWindow = nullptr;
            appProperties.saveIfNeeded();
        }

        void systemRequestedQuit() override
        {
            if (mainWindow != nullptr)
                mainWindow->pluginHolder->savePluginState();

            if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            {
                juce::Timer::callAfterDelay (100, []
                {
                    if (auto* app = juce::JUCEApplicationBase::getInstance())
                        app->systemRequestedQuit();
                });
            }
            else
            {
                quit();
            }
        }

    private:
        /** Puts the device to start with where JUCE's holder reads it. */
        static void chooseStartingDevice (juce::PropertiesFile& settings)
        {
            const auto stored = settings.getXmlValue ("audioSetup");
            auto start = startingDevice (stored.get(), findRunningJack (serverAnswerMs), [] { return tryAlsaDefault (serverAnswerMs); });
            if (start.choice == StartingDevice::Choice::setup)
                settings.setValue ("audioSetup", start.setup.get());
            else if (start.choice == StartingDevice::Choice::juceDefault)
                settings.removeValue ("audioSetup");
        }

        juce::ApplicationProperties appProperties;
        std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    };
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new retrograb::standalone::RetrograbApp(); }
