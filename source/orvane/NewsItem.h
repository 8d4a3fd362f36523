#pragma once

#include <juce_core/juce_core.h>

namespace orvane
{
    /** One news item as shown by the indicator; an empty id means no item. */
    struct NewsItem
    {
        juce::String id;
        juce::String kind;
        juce::String title;
        juce::String body;
        juce::String url;
    };
}
