// Prints a WAV file's cue points as libsndfile reads them, one line each:
//   cue INDEX POSITION SAMPLE_OFFSET
// then, for each that has a label, "label INDEX TEXT", then "frames N".
// Independent of JUCE and of our own reader.

#include <sndfile.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s FILE.wav\n", argv[0]);
        return 2;
    }

    SF_INFO info {};
    SNDFILE* file = sf_open (argv[1], SFM_READ, &info);
    if (file == nullptr)
    {
        std::fprintf (stderr, "%s\n", sf_strerror (nullptr));
        return 1;
    }

    uint32_t count = 0;
    sf_command (file, SFC_GET_CUE_COUNT, &count, sizeof (count));
    static SF_CUES cues {};
    if (count > 0 && sf_command (file, SFC_GET_CUE, &cues, sizeof (cues)) == SF_TRUE)
        for (uint32_t i = 0; i < cues.cue_count && i < count; ++i)
            std::printf ("cue %d %u %u\n", cues.cue_points[i].indx, cues.cue_points[i].position, cues.cue_points[i].sample_offset);
    if (count > 0)
        for (uint32_t i = 0; i < cues.cue_count && i < count; ++i)
            if (cues.cue_points[i].name[0] != 0)
                std::printf ("label %d %.255s\n", cues.cue_points[i].indx, cues.cue_points[i].name);

    std::printf ("frames %lld\n", (long long) info.frames);
    sf_close (file);
    return 0;
}
