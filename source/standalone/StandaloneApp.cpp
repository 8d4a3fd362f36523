// The standalone application: JUCE's own, with the device to start with
// chosen before its device manager opens one (FirstDevice.h says how), and
// JUCE's ALSA type guarded (GuardedAlsa.h says why).
// Built into the Standalone target alone, with JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP.
#include "CommandLine.h"
#include "FirstDevice.h"
#include "GuardedAlsa.h"
#include "capture/PluginProcessor.h"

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
        /** How long an ALSA device may take to move audio before its open is refused. */
        constexpr int alsaTrialMs = 1500;

        /** Says on the strip why the device does not run, from the guarded
            type's refusals and the manager's changes. The processor is looked
            up each time: "Reset to default state" makes a new one. */
        class DeviceWatch final : private juce::ChangeListener, private juce::Timer
        {
        public:
            DeviceWatch (juce::StandalonePluginHolder& h, GuardedAlsaType& g)
                : holder (h), guarded (g)
            {
                guarded.onRefused = [this] (const juce::String& name) { trouble.refused (name); };
                holder.deviceManager.addChangeListener (this);
                look();
                startTimer (1000);
            }

            ~DeviceWatch() override
            {
                holder.deviceManager.removeChangeListener (this);
                guarded.onRefused = nullptr;
            }

        private:
            void changeListenerCallback (juce::ChangeBroadcaster*) override { look(); }
            void timerCallback() override { show(); }

            void look()
            {
                auto* device = holder.deviceManager.getCurrentAudioDevice();
                text = trouble.changed (device != nullptr && device->isPlaying());
                show();
            }

            void show()
            {
                if (auto* p = dynamic_cast<RetrograbProcessor*> (holder.processor.get()))
                    p->deviceTrouble = text;
            }

            juce::StandalonePluginHolder& holder;
            GuardedAlsaType& guarded;
            DeviceTrouble trouble;
            juce::String text;
        };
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
            // JUCE's holder would open it through JUCE's own ALSA type: it
            // opens none, and the choice is opened once the guard is in.
            const auto wanted = settings->getXmlValue ("audioSetup");
            settings->setValue ("audioSetup", noDeviceSetup().get());
#endif
            mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
                getApplicationName(), juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                settings, false);
#if JUCE_LINUX
            if (wanted != nullptr)
                settings->setValue ("audioSetup", wanted.get());
            else
                settings->removeValue ("audioSetup");
            openGuarded (*mainWindow->pluginHolder, wanted.get());
#endif
            mainWindow->setVisible (true);
        }

        void shutdown() override
        {
            deviceWatch = nullptr;
            mainWindow = nullptr;
            appProperties.saveIfNeeded();
        }

        void systemRequestedQuit() override
        {
            if (mainWindow != nullptr)
                mainWindow->pluginHolder->savePluginState();

            if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
            {
                juce::Timer::callAfterDelay (100, [] {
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

        /** Opens the device to start with (JUCE's default when null) as the
            holder would have, through the guarded ALSA type. */
        void openGuarded (juce::StandalonePluginHolder& holder, const juce::XmlElement* wanted)
        {
            auto& manager = holder.deviceManager;
            if (auto* guarded = installGuardedAlsa (manager, systemAlsa (alsaTrialMs)))
                deviceWatch = std::make_unique<DeviceWatch> (holder, *guarded);

            const int inputs = holder.getNumInputChannels(), outputs = holder.getNumOutputChannels();
            if (wanted != nullptr)
                manager.initialise (inputs, outputs, wanted, true);
            else
                manager.initialiseWithDefaultDevices (inputs, outputs);
        }

        juce::ApplicationProperties appProperties;
        std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
        std::unique_ptr<DeviceWatch> deviceWatch;
    };
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new retrograb::standalone::RetrograbApp(); }
