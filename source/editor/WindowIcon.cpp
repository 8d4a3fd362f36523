#include "WindowIcon.h"

#include "RetrograbIconPng.h"

namespace retrograb
{
    WindowIcon::WindowIcon (juce::Component& toWatch)
        : juce::ComponentMovementWatcher (&toWatch), target (toWatch)
    {
        componentPeerChanged();
    }

    juce::Image WindowIcon::image()
    {
        return juce::ImageCache::getFromMemory (retrograb::icon::png128, (int) sizeof (retrograb::icon::png128));
    }

    void WindowIcon::componentPeerChanged()
    {
        if (auto* peer = target.getPeer())
        {
            const auto icon = image();
            if (icon.isValid())
                peer->setIcon (icon);
        }
    }
}
