/*
 * Folds an audio file into min/max blocks and keeps them on disk, so that the same file need not
 * be decoded again. computePeaks reads frames through FileFrames and can carry on from an earlier,
 * shorter result. PeakCache writes the blocks behind a fixed header; load rebuilds that header
 * from the entry it is given and takes the file only when both agree byte for byte, so a change to
 * the header's fields or their order turns away what was stored before. remove and removeStale ask
 * peakFileInfo before they delete. coarsePeaks works on finished peaks alone and touches no file.
 */
#include "HistoryPeaks.h"
#include "FileFrames.h"
#include "ring/PeakFold.h"

#include <cstring>

namespace retrograb::history
{
    namespace
    {
        // One read covers up to 64 * 256 = 16384 frames. It has to be a whole number of blocks:
        // the fold cuts blocks from the start of each read, so any other size would shift them off
        // the file's block grid.
        constexpr int blocksPerRead = 64;

        /** Peak files carry their own layout version in the magic. */
        constexpr char peakMagic[8] = { 'R', 'G', 'P', 'E', 'A', 'K', 'S', '2' };

        // Written and compared as raw bytes, rate included, so even a tiny difference in the rate
        // makes a cached file stale.
        struct PeakHeader
        {
            char magic[8];
            juce::int64 audioSize, audioModifiedMs;
            double rate;
            juce::int64 frames, blocks;
            /** Another file renamed over the audio file may match it in all of the above. */
            juce::uint64 audioDevice, audioInode;
        };
        // 8 + 16 + 8 + 16 + 16 = 64 bytes, which leaves no padding. Padding bytes have no defined
        // value and could make the memcmp in load fail for equal headers.
        static_assert (sizeof (PeakHeader) == 64, "peak file header is packed by layout");

        /** The peaks of the longest file the history takes: what load refuses, store never writes. */
        constexpr juce::int64 maxPeakFileBytes = (maxFileFrames + peakBlockFrames - 1) / peakBlockFrames * 4 * (juce::int64) sizeof (float);

        bool isHex (const juce::String& text)
        {
            // Lower case only, as toHexString writes it; a name with capital digits is not one of
            // the cache's.
            return text.isNotEmpty() && text.containsOnly ("0123456789abcdef");
        }

        /** Exactly a name nameFor gives. */
        bool isPeakFileName (const juce::String& name)
        {
            // 16 digits and the 6 characters of ".peaks" make 22.
            return name.length() == 22 && name.endsWith (".peaks") && isHex (name.substring (0, 16));
        }

        /** Exactly the name a store writes before its rename. */
        bool isLeftoverName (const juce::String& name)
        {
            if (! name.startsWith (".tmp-"))
                return false;
            const auto rest = name.substring (5);
            // The random part is not padded, so it takes 1 to 16 digits and ends at the first
            // dash; a complete peak file name must follow it.
            const auto dash = rest.indexOfChar ('-');
            return dash >= 1 && dash <= 16 && isHex (rest.substring (0, dash)) && isPeakFileName (rest.substring (dash + 1));
        }

        /** What name in dir is when it is a file the cache wrote, decided on
            the file's own descriptor: regular, the user's, starting with the mark. */
        std::optional<files::FileInfo> peakFileInfo (const files::FileHandle& dir, const juce::String& name)
        {
            int error = 0;
            const auto file = dir.openForReading (name, error);
            const auto info = file.info();
            char magic[sizeof (peakMagic)] {};
            // A file shorter than the mark fails on the short read. The info returned is what the
            // callers pass on to removeIfStill, so the file judged here and the one deleted can be
            // compared.
            if (! info.has_value() || ! info->regular || ! info->ownedByUser
                || file.readAt (0, magic, sizeof (magic)) != (juce::int64) sizeof (magic) || std::memcmp (magic, peakMagic, sizeof (magic)) != 0)
                return std::nullopt;
            return info;
        }

        PeakHeader headerFor (const FileEntry& entry)
        {
            PeakHeader h {};
            std::memcpy (h.magic, peakMagic, sizeof (peakMagic));
            h.audioSize = entry.size;
            h.audioModifiedMs = entry.modifiedMs;
            h.rate = entry.rate;
            h.frames = entry.frames;
            // 1000 frames give (1000 + 255) / 256 = 4 blocks, the last one of 232 frames.
            h.blocks = peakBlocksFor (entry.frames);
            h.audioDevice = entry.device;
            h.audioInode = entry.inode;
            return h;
        }
    }

    std::optional<PeakData> computePeaks (const FileEntry& entry, juce::String& why, const PeakData* earlier, juce::int64 earlierFrames,
                                          const std::function<bool()>& shouldStop)
    {
        // Checked before anything is reserved, since the sizes below follow from the entry's
        // claimed length; it also keeps blocks from being negative, which jlimit relies on.
        if (entry.frames < 0 || entry.frames > maxFileFrames)
        {
            why = readFailure::unreadable;
            return std::nullopt;
        }

        // Bounded as the claims are, a fold can still meet a machine short of memory.
        try
        {
            auto reader = FileFrames::open (entry, why, shouldStop);
            if (reader == nullptr)
                return std::nullopt;

            const auto blocks = peakBlocksFor (entry.frames);
            // Whole blocks of the earlier peaks stay as they were; the last, maybe partial one is folded again.
            auto firstBlock = earlier != nullptr ? juce::jmin (earlierFrames / peakBlockFrames, (juce::int64) earlier->size() / 4) : 0;
            // Earlier peaks of 1000 frames hold 1000 / 256 = 3 whole blocks, so folding resumes at
            // frame 768. The upper limit covers an entry that is now shorter than the earlier one.
            firstBlock = juce::jlimit<juce::int64> (0, blocks, firstBlock);

            // For formats other than WAV the reservation stops at 65536 blocks, 1 MiB of floats;
            // longer files let the vector grow.
            PeakData peaks;
            // A FLAC file's claimed length is not proof of its content: grow with what was read.
            peaks.reserve ((size_t) juce::jmin<juce::int64> (blocks, entry.format == files::AutoSaveFormat::wav ? blocks : 1 << 16) * 4);
            if (firstBlock > 0)
                peaks.assign (earlier->begin(), earlier->begin() + (ptrdiff_t) firstBlock * 4);

            std::vector<float> left ((size_t) blocksPerRead * peakBlockFrames), right (left.size());
            // Starts on a block boundary and stays on one, because each read but the last is a
            // full buffer.
            for (auto frame = firstBlock * peakBlockFrames; frame < entry.frames;)
            {
                // Each read asks shouldStop, and inside the decoder too.
                const int n = (int) juce::jmin<juce::int64> ((juce::int64) left.size(), entry.frames - frame);
                // A failed or stopped read drops the blocks folded so far: callers get the peaks
                // of all the entry's frames or none.
                if (! reader->read (frame, n, left.data(), right.data()))
                {
                    why = reader->error();
                    return std::nullopt;
                }

                for (int done = 0; done < n; done += peakBlockFrames)
                {
                    // Shorter than a block only at the end of the file, since full reads divide
                    // evenly.
                    const int count = juce::jmin (peakBlockFrames, n - done);
                    // The ring's blocks start from zero too.
                    float acc[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
                    retrograb::foldMinMax<false> (left.data() + done, nullptr, count, acc[0], acc[1]);
                    retrograb::foldMinMax<false> (right.data() + done, nullptr, count, acc[2], acc[3]);
                    peaks.insert (peaks.end(), acc, acc + 4);
                }
                frame += n;
            }
            return peaks;
        }
        catch (const std::bad_alloc&)
        {
            why = readFailure::noMemory;
            return std::nullopt;
        }
    }

    PeakCache::PeakCache (juce::File folder) : cacheFolder (std::move (folder)) {}

    juce::File PeakCache::defaultFolder()
    {
        const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
        // A relative XDG_CACHE_HOME is passed over in favour of ~/.cache.
        const auto base = juce::File::isAbsolutePath (xdg) ? juce::File (xdg)
                                                           : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
        return base.getChildFile ("Retrograb");
    }

    juce::String PeakCache::nameFor (const juce::File& audioFile)
    {
        // Made from the full path, so a moved audio file gets a new name. The padding keeps the
        // length at the 16 digits isPeakFileName expects. Should two paths share a hash, they
        // share a peak file too, and the device and inode in the header tell them apart.
        return juce::String::toHexString (audioFile.getFullPathName().hashCode64()).paddedLeft ('0', 16) + ".peaks";
    }

    files::FileHandle PeakCache::openFolder (bool create) const
    {
        // Only store asks for the folder to be made; the other callers leave a missing one
        // missing. A failed creation shows when the folder is opened.
        if (create && ! cacheFolder.isDirectory())
            cacheFolder.createDirectory();
        int error = 0;
        // A link (the folder's last step) could lead anywhere, the sweep with it.
        return files::FileHandle::openOwnFolder (cacheFolder, error);
    }

    std::optional<PeakData> PeakCache::load (const FileEntry& entry) const
    {
        const auto dir = openFolder (false);
        if (! dir.isOpen())
            return std::nullopt;
        int error = 0;
        const auto file = dir.openForReading (nameFor (entry.file), error);
        const auto info = file.info();
        const auto expected = headerFor (entry);
        const auto bodyBytes = expected.blocks * 4 * (juce::int64) sizeof (float);
        // The size must fit exactly before the body is allocated: for 1000 frames, 64 bytes of
        // header and 4 * 16 of peaks, 128 in all.
        if (! info.has_value() || ! info->regular || ! info->ownedByUser || bodyBytes > maxPeakFileBytes
            || info->size != (juce::int64) sizeof (PeakHeader) + bodyBytes)
            return std::nullopt;

        PeakHeader header {};
        if (file.readAt (0, &header, sizeof (header)) != (juce::int64) sizeof (header) || std::memcmp (&header, &expected, sizeof (header)) != 0)
            return std::nullopt;

        PeakData peaks ((size_t) expected.blocks * 4);
        if (file.readAt ((juce::int64) sizeof (header), peaks.data(), (size_t) bodyBytes) != bodyBytes)
            return std::nullopt;
        return peaks;
    }

    bool PeakCache::store (const FileEntry& entry, const PeakData& peaks) const
    {
        const auto header = headerFor (entry);
        // Peaks folded for another length of the file are refused, as their block count would not
        // fit the header written with them.
        if ((juce::int64) peaks.size() != header.blocks * 4 || header.blocks * 4 * (juce::int64) sizeof (float) > maxPeakFileBytes)
            return false;

        const auto dir = openFolder (true);
        if (! dir.isOpen())
            return false;

        int error = 0;
        const auto name = nameFor (entry.file);
        // The random part keeps two writers of the same peaks apart. The temporary file lies in
        // the cache folder itself, so the rename stays within one directory and readers see the
        // old file or the whole new one.
        const auto temp = ".tmp-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()) + "-" + name;
        const auto file = dir.createExclusive (temp, error);
        if (! file.isOpen())
            return false;

        // The header goes first, so that a file left behind by an interrupted write of the body
        // carries the mark removeStale looks for.
        const bool written = file.writeAt (0, &header, sizeof (header), error)
                             && file.writeAt ((juce::int64) sizeof (header), peaks.data(), peaks.size() * sizeof (float), error);
        // Renaming replaces whatever is at the name, a planted link included, never its target.
        if (written && dir.rename (temp, name, error))
            return true;
        // Reached after a failed write or a failed rename; the name is the one this call created
        // exclusively.
        dir.remove (temp);
        return false;
    }

    void PeakCache::remove (const juce::File& audioFile) const
    {
        const auto dir = openFolder (false);
        const auto name = nameFor (audioFile);
        if (const auto info = dir.isOpen() ? peakFileInfo (dir, name) : std::nullopt)
            dir.removeIfStill (name, *info);
    }

    void PeakCache::removeStale (double maxAgeDays, juce::int64 nowMs, const std::function<bool()>& shouldStop) const
    {
        const auto dir = openFolder (false);
        // 30 days are 2592000000 ms, more than 32 bits hold, hence the 64-bit sum. A file's age
        // counts from its last write, which load does not renew.
        const auto oldest = nowMs - (juce::int64) (maxAgeDays * 86400000.0);
        for (const auto& name : dir.isOpen() ? dir.names() : juce::StringArray())
        {
            if (shouldStop && shouldStop())
                return;
            // The name is tested first, so files that are not the cache's are not even opened.
            if (! (isPeakFileName (name) || isLeftoverName (name)))
                continue;
            if (const auto info = peakFileInfo (dir, name); info.has_value() && info->modifiedMs < oldest)
                dir.removeIfStill (name, *info);
        }
    }

    PeakData coarsePeaks (const PeakData& fine)
    {
        // 130 fine blocks give (130 + 63) / 64 = 3 coarse ones, the last folded from blocks 128
        // and 129. Empty peaks give an empty result.
        const size_t blocks = fine.size() / 4;
        PeakData result (((blocks + coarsePeakBlocks - 1) / coarsePeakBlocks) * 4);
        for (size_t c = 0; c * coarsePeakBlocks < blocks; ++c)
        {
            // Starting from zero changes nothing for peaks from computePeaks, whose blocks start
            // there as well.
            float acc[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
            for (size_t b = c * coarsePeakBlocks; b < juce::jmin (blocks, (c + 1) * coarsePeakBlocks); ++b)
            {
                const float* p = fine.data() + b * 4;
                acc[0] = juce::jmin (acc[0], p[0]);
                acc[1] = juce::jmax (acc[1], p[1]);
                acc[2] = juce::jmin (acc[2], p[2]);
                acc[3] = juce::jmax (acc[3], p[3]);
            }
            std::copy (acc, acc + 4, result.begin() + (ptrdiff_t) (c * 4));
        }
        return result;
    }
}
