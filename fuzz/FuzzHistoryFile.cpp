// One file in the auto-save folder, as History meets it: the input is a
// file name, a newline, and the file's bytes. The file is made under that
// name in a private folder; then the folder is listed and each name read as
// the index reads it (name, mark, WAV or FLAC layout, the marks it carries), its overview computed,
// kept in a peak cache and loaded back, and frames read from both ends.
#include "history/FileFrames.h"
#include "history/HistoryPeaks.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    struct Rig
    {
        Rig()
        {
            root.deleteRecursively();
            audio.createDirectory();
            int error = 0;
            folder = retrograb::files::FileHandle::openFolder (audio, error);
        }

        ~Rig() { root.deleteRecursively(); }

        juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("retrograb-fuzz-history-" + juce::String ((int) ::getpid()));
        juce::File audio = root.getChildFile ("audio");
        retrograb::history::PeakCache cache { root.getChildFile ("cache") };
        retrograb::files::FileHandle folder;
    };

    /** The name the input asks for, or an auto-save name when it names nothing a folder can hold. */
    std::string nameFrom (const uint8_t*& data, size_t& size)
    {
        const auto* end = static_cast<const uint8_t*> (std::memchr (data, '\n', juce::jmin<size_t> (size, 256)));
        if (end == nullptr)
            return "Retrograb_20250314_120000.wav";
        std::string name (reinterpret_cast<const char*> (data), (size_t) (end - data));
        size -= (size_t) (end - data) + 1;
        data = end + 1;
        if (name.empty() || name == "." || name == ".." || name.find ('/') != std::string::npos || name.find ('\0') != std::string::npos)
            return "Retrograb_20250314_120000.wav";
        return name;
    }

    void check (bool condition)
    {
        if (! condition)
            __builtin_trap();
    }

    /** What the index and a clip do with an entry: its overview, kept and
        loaded back, and frames read from both ends and just past the end. */
    void readThrough (const retrograb::history::FileEntry& entry, const retrograb::history::PeakCache& cache)
    {
        namespace history = retrograb::history;
        juce::String why;
        const auto peaks = history::computePeaks (entry, why);
        if (peaks.has_value())
        {
            check ((juce::int64) peaks->size() == history::peakBlocksFor (entry.frames) * 4);
            (void) history::coarsePeaks (*peaks);
            if (cache.store (entry, *peaks))
            {
                const auto loaded = cache.load (entry);
                // Bit for bit; an entry of no frames has no peaks, and no data pointer to compare.
                check (loaded.has_value() && loaded->size() == peaks->size()
                       && (peaks->empty() || std::memcmp (loaded->data(), peaks->data(), peaks->size() * sizeof (float)) == 0));
            }
            cache.remove (entry.file);
        }

        auto reader = history::FileFrames::open (entry, why);
        if (reader == nullptr)
            return;
        float left[300], right[300];
        const int n = (int) juce::jmin<juce::int64> (300, entry.frames);
        reader->read (0, n, left, right);
        reader->read (entry.frames - n, n, left, right);
        check (! reader->read (entry.frames - n + 1, n, left, right));
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    namespace files = retrograb::files;
    namespace history = retrograb::history;

    const auto name = nameFrom (data, size);
    const auto dir = ::open (rig.audio.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto fd = ::openat (dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        for (size_t done = 0; done < size;)
        {
            const auto n = ::write (fd, data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
        ::close (fd);
    }

    for (const auto& listed : rig.folder.names())
    {
        if (! files::isAutoSaveName (listed))
            continue;
        const auto entry = history::readEntry (rig.folder, rig.audio.getChildFile (listed));
        if (! entry.has_value())
            continue;
        // Its marks stay within the bounds, whatever their blocks claim.
        check (entry->marks.size() <= (size_t) files::maxMarksPerFile);
        for (size_t i = 0; i < entry->marks.size(); ++i)
            check (entry->marks[i].frame >= 0 && entry->marks[i].frame <= entry->frames && entry->marks[i].label.length() <= files::maxMarkLabelChars
                   && (i == 0 || entry->marks[i - 1].frame < entry->marks[i].frame));
        readThrough (*entry, rig.cache);
    }

    ::unlinkat (dir, name.c_str(), 0);
    ::close (dir);
    return 0;
}
