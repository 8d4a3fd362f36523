/*
 * Turns each channel's peak magnitudes into a falling level bar with a hold line. Once a frame,
 * take folds a peak into a channel's decibel state; pictureOf then converts both channels to pixel
 * rows, and draw paints those rows. Both get their rectangles from bar, so the rows fit only when
 * both are given the same meterArea.
 */
#include "LevelMeter.h"
#include "LanePaths.h"

#include <cmath>

namespace retrograb::meter
{
    namespace
    {
        constexpr int barWidth = 6, gap = 2, padding = 3, lightHeight = 4;
        constexpr int plateWidth = 2 * padding + 2 * barWidth + gap;

        // Maps decibels linearly to a row: -30 dB is half the scale, so in a bar 100 high it lands
        // 50 above the bottom. Clamping keeps values off the scale inside the bar.
        int yOf (float db, juce::Rectangle<int> b)
        {
            const float share = (juce::jlimit (floorDb, topDb, db) - floorDb) / (topDb - floorDb);
            return b.getBottom() - juce::roundToInt (share * (float) b.getHeight());
        }
    }

    float toDb (float magnitude) noexcept
    {
        // Negated so that NaN takes this branch too, along with zero and negatives, and never
        // reaches log10.
        if (! (magnitude > 0.0f))
            return floorDb;
        return juce::jmax (floorDb, 20.0f * std::log10 (magnitude));
    }

    void Ballistics::take (float peak, double nowMs) noexcept
    {
        const float db = toDb (peak);
        // The fall follows elapsed time, not the frame count: 50 ms gives 1.2 dB. The first call
        // has no earlier time, so nothing falls.
        const float fallen = started ? (float) (nowMs - lastMs) / 1000.0f * fallDbPerSecond : 0.0f;
        started = true;
        lastMs = nowMs;

        // The zero limit stops a clock that steps back from lifting the bar.
        levelDb = juce::jmax (db, levelDb - juce::jmax (0.0f, fallen));
        // An equal peak restarts the hold time as well.
        if (db >= holdDb)
        {
            holdDb = db;
            holdSinceMs = nowMs;
        }
        else if (nowMs - holdSinceMs > holdMs)
        {
            holdDb = juce::jmax (levelDb, holdDb - juce::jmax (0.0f, fallen));
        }
    }

    juce::Rectangle<int> area (int width, int height)
    {
        return { juce::jmax (0, width - plateWidth - 2), 2, plateWidth, juce::jmax (0, height - 4) };
    }

    juce::Rectangle<int> overLight (juce::Rectangle<int> meterArea, int channel)
    {
        return { meterArea.getX() + padding + channel * (barWidth + gap), meterArea.getY() + padding, barWidth, lightHeight };
    }

    juce::Rectangle<int> bar (juce::Rectangle<int> meterArea, int channel)
    {
        const auto light = overLight (meterArea, channel);
        const int top = light.getBottom() + 1;
        return { light.getX(), top, barWidth, juce::jmax (0, meterArea.getBottom() - padding - top) };
    }

    Picture pictureOf (const std::array<Ballistics, 2>& channels, std::array<bool, 2> overs, juce::Rectangle<int> meterArea)
    {
        Picture p;
        for (int c = 0; c < 2; ++c)
        {
            const auto b = bar (meterArea, c);
            p.levelTop[(size_t) c] = channels[(size_t) c].levelDb > floorDb ? yOf (channels[(size_t) c].levelDb, b) : b.getBottom();
            // In a bar 45 high, -59.9 dB rounds to the bottom row, which means none, so the hold
            // is lifted one pixel to stay visible.
            p.holdTop[(size_t) c] = channels[(size_t) c].holdDb > floorDb ? juce::jmin (yOf (channels[(size_t) c].holdDb, b), b.getBottom() - 1)
                                                                          : b.getBottom();
            p.over[(size_t) c] = overs[(size_t) c];
        }
        return p;
    }

    void draw (juce::Graphics& g, const Picture& picture, juce::Rectangle<int> meterArea, juce::Colour background, juce::Colour wave)
    {
        if (meterArea.isEmpty())
            return;

        // The cast picks withAlpha's 0 to 255 overload, not the 0 to 1 float one.
        g.setColour (background.withAlpha ((juce::uint8) 220));
        g.fillRect (meterArea);
        for (int c = 0; c < 2; ++c)
        {
            const auto b = bar (meterArea, c);
            g.setColour (wave.withAlpha ((juce::uint8) 38));
            g.fillRect (b);
            const int top = picture.levelTop[(size_t) c];
            if (top < b.getBottom())
            {
                g.setColour (wave.withAlpha ((juce::uint8) 210));
                g.fillRect (juce::Rectangle<int>::leftTopRightBottom (b.getX(), top, b.getRight(), b.getBottom()));
            }
            const int hold = picture.holdTop[(size_t) c];
            if (hold < b.getBottom())
            {
                g.setColour (wave);
                g.fillRect (b.getX(), hold, b.getWidth(), 1);
            }

            g.setColour (picture.over[(size_t) c] ? juce::Colour (lanes::overColour) : wave.withAlpha ((juce::uint8) 38));
            g.fillRect (overLight (meterArea, c));
        }
    }
}
