// Feeds arbitrary bytes as a news reply body through the reading and the
// choice of the item, as the feed does with what the network sends.
#include "orvane/NewsChoice.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto body = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) juce::jmin (size, (size_t) (256 * 1024)));
    const auto items = orvane::newsItemsFromBody (body);
    const auto item = orvane::chooseNewsItem (items, { "a", "b" }, (size & 1) != 0);

    if (item.url.isNotEmpty() && ! orvane::isUsableNewsLink (item.url))
        __builtin_trap(); // a link the panel would open must pass the link rules
    if (item.title.length() > orvane::maxTitleLength || item.body.length() > orvane::maxBodyLength)
        __builtin_trap();
    return 0;
}
