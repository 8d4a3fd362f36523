#pragma once

#include "FileHandle.h"

#include <optional>

namespace retrograb::files
{
    /**
        Reads a file through its descriptor with positioned reads, so readers
        sharing one descriptor never move each other. With a length the
        stream is exactly that long and reads nothing past it, whatever the
        file holds after; without one it is as long as the file was when the
        stream was made. A read that comes back short inside the length means
        the file shrank under the reader, which JUCE's readers would take as
        silence: shortRead() says so.
    */
    class DescriptorStream final : public juce::InputStream
    {
    public:
        /** Reads handle, which must outlive the stream. */
        explicit DescriptorStream (const FileHandle& handle, std::optional<juce::int64> length = std::nullopt);
        /** Reads handle and closes it with the stream. */
        explicit DescriptorStream (FileHandle&& handle, std::optional<juce::int64> length = std::nullopt);

        juce::int64 getTotalLength() override { return length; }
        bool isExhausted() override { return position >= length; }
        juce::int64 getPosition() override { return position; }
        /** Always true: a position outside the stream is taken as its nearest end. */
        bool setPosition (juce::int64 newPosition) override;
        int read (void* dest, int bytes) override;

        /** Whether a read since the last clearShortRead() got less than the stream holds. */
        bool shortRead() const noexcept { return wasShort; }
        void clearShortRead() noexcept { wasShort = false; }

    private:
        FileHandle owned;
        const FileHandle& handle;
        juce::int64 length = 0, position = 0;
        bool wasShort = false;

        JUCE_DECLARE_NON_COPYABLE (DescriptorStream)
    };
}
