// A JACK client for the end-to-end test: plays the test signal on two output
// ports, records its two input ports and sends MIDI notes on a MIDI output
// port, driven line by line from stdin.
//
//   retrograb_jack_probe signal RATE TONES PATH   writes the signal as raw float32 (L R L R ...)
//   retrograb_jack_probe noise RATE SECONDS PATH  writes the noise as raw signed 24-bit little-endian
//   retrograb_jack_probe run NAME                 registers NAME:out_1/out_2, NAME:in_1/in_2 and NAME:midi_out
//
// Commands of "run", one reply line each ("ok ..." or "error ..."):
//   play TONES           start playing the signal; replies with the frame it starts at
//   play-noise SECONDS   the same with the noise
//   play-count SECONDS   the same with frames that spell their own index
//   wait-played SECONDS  block until it has been played out
//   record SECONDS       start recording (at most SECONDS); replies with its first frame
//   stop PATH            stop recording, write raw float32 to PATH
//   time                 frames processed so far
//   note NUMBER FRAME    a note-on (channel 1) at that frame, its note-off a period
//                        later; replies once both are sent, with the note-on's frame
//
// Frames are counted by the probe itself from its first cycle on, not taken
// from JACK's frame time: a cycle the server skips for the whole graph (an
// xrun) advances JACK's clock but carries no audio for any client, so this
// count measures exactly the audio the clients of the graph have processed.
//   connect SRC DST      connect two ports
//   ports PATTERN [in|out]  audio ports matching a regular expression, tab-separated
//   connections PORT     ports connected to PORT, tab-separated
//   status               sample rate, period and xruns seen
//   quit

#include "TestSignal.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
    bool writeRaw (const char* path, const float* l, const float* r, int64_t frames)
    {
        FILE* f = std::fopen (path, "wb");
        if (f == nullptr)
            return false;

        bool ok = true;
        for (int64_t i = 0; i < frames && ok; ++i)
        {
            const float pair[2] = { l[i], r[i] };
            ok = std::fwrite (pair, sizeof (float), 2, f) == 2;
        }
        return std::fclose (f) == 0 && ok;
    }

    struct Probe
    {
        jack_client_t* client = nullptr;
        jack_port_t* out[2] {};
        jack_port_t* in[2] {};
        jack_port_t* midiOut = nullptr;

        // One note at a time: the main thread sets it while none is pending.
        std::atomic<int64_t> noteAt { -1 }, noteOffAt { -1 };
        std::atomic<int> noteNumber { 0 };
        std::atomic<bool> noteMissed { false };

        // Playback: the main thread owns `signal` and only replaces it while idle.
        e2e::StereoSignal signal;
        std::atomic<bool> playRequested { false }, playing { false };
        std::atomic<int64_t> playPos { 0 };
        std::atomic<int64_t> playStart { 0 };

        // Recording into a buffer allocated before the request.
        std::vector<float> recL, recR;
        std::atomic<bool> recRequested { false }, recording { false };
        std::atomic<int64_t> recPos { 0 };
        std::atomic<int64_t> recStart { 0 };

        std::atomic<int64_t> processed { 0 };
        std::atomic<int> xruns { 0 };

        void process (jack_nframes_t n)
        {
            const int64_t now = processed;
            auto* outL = (float*) jack_port_get_buffer (out[0], n);
            auto* outR = (float*) jack_port_get_buffer (out[1], n);
            std::memset (outL, 0, n * sizeof (float));
            std::memset (outR, 0, n * sizeof (float));

            if (playRequested.exchange (false))
            {
                playPos = 0;
                playStart = now;
                playing = true;
            }

            if (playing)
            {
                const int64_t pos = playPos;
                const int64_t count = std::min ((int64_t) n, signal.frames() - pos);
                std::memcpy (outL, signal.left.data() + pos, (size_t) count * sizeof (float));
                std::memcpy (outR, signal.right.data() + pos, (size_t) count * sizeof (float));
                playPos = pos + count;
                if (pos + count >= signal.frames())
                    playing = false;
            }

            if (recRequested.exchange (false))
            {
                recPos = 0;
                recStart = now;
                recording = true;
            }

            if (recording)
            {
                const auto* inL = (const float*) jack_port_get_buffer (in[0], n);
                const auto* inR = (const float*) jack_port_get_buffer (in[1], n);
                const int64_t pos = recPos;
                const int64_t count = std::min ((int64_t) n, (int64_t) recL.size() - pos);
                std::memcpy (recL.data() + pos, inL, (size_t) count * sizeof (float));
                std::memcpy (recR.data() + pos, inR, (size_t) count * sizeof (float));
                recPos = pos + count;
            }

            sendNotes (now, n);
            processed = now + n;
        }

        void sendNotes (int64_t now, jack_nframes_t n)
        {
            void* midi = jack_port_get_buffer (midiOut, n);
            jack_midi_clear_buffer (midi);
            const auto send = [&] (std::atomic<int64_t>& at, unsigned char status) {
                const int64_t frame = at;
                if (frame < 0 || frame >= now + n)
                    return;
                if (frame < now)
                    noteMissed = true;
                const unsigned char bytes[] = { status, (unsigned char) noteNumber.load(), (unsigned char) (status == 0x90 ? 100 : 0) };
                jack_midi_event_write (midi, (jack_nframes_t) std::max ((int64_t) 0, frame - now), bytes, sizeof bytes);
                at = -1;
            };
            send (noteAt, 0x90);
            send (noteOffAt, 0x80);
        }

        static int processCallback (jack_nframes_t n, void* arg)
        {
            static_cast<Probe*> (arg)->process (n);
            return 0;
        }

        static int xrunCallback (void* arg)
        {
            ++static_cast<Probe*> (arg)->xruns;
            return 0;
        }

        template <typename Predicate>
        static bool waitFor (Predicate p, double seconds)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
            while (! p())
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            return true;
        }

        static std::string joinPorts (const char** names)
        {
            std::string s;
            for (int i = 0; names != nullptr && names[i] != nullptr; ++i)
                s += (i > 0 ? "\t" : "") + std::string (names[i]);
            jack_free (names);
            return s;
        }

        std::string command (const std::string& line)
        {
            std::istringstream in (line);
            std::string cmd;
            in >> cmd;

            if (cmd == "play" || cmd == "play-noise" || cmd == "play-count")
            {
                double amount = 0;
                in >> amount;
                if (playing || playRequested)
                    return "error already playing";
                const int rate = (int) jack_get_sample_rate (client);
                signal = cmd == "play"         ? e2e::makeSignal (rate, (int) amount)
                         : cmd == "play-noise" ? e2e::makeNoise (rate, amount)
                                               : e2e::makeCount (rate, amount);
                playRequested = true;
                if (! waitFor ([this] { return ! playRequested.load(); }, 5.0))
                    return "error the process callback did not run";
                return "ok start=" + std::to_string (playStart.load()) + " frames=" + std::to_string (signal.frames());
            }
            if (cmd == "wait-played")
            {
                double seconds = 0;
                in >> seconds;
                if (! waitFor ([this] { return ! playing.load() && ! playRequested.load(); }, seconds))
                    return "error still playing";
                return "ok end=" + std::to_string (playStart.load() + signal.frames());
            }
            if (cmd == "record")
            {
                double seconds = 0;
                in >> seconds;
                if (recording || recRequested)
                    return "error already recording";
                const auto frames = (size_t) (seconds * jack_get_sample_rate (client));
                recL.assign (frames, 0.0f);
                recR.assign (frames, 0.0f);
                recRequested = true;
                if (! waitFor ([this] { return ! recRequested.load(); }, 5.0))
                    return "error the process callback did not run";
                return "ok start=" + std::to_string (recStart.load());
            }
            if (cmd == "stop")
            {
                std::string path;
                in >> path;
                recording = false;
                // Let a cycle that is still copying finish before the buffer is read.
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
                if (! writeRaw (path.c_str(), recL.data(), recR.data(), recPos))
                    return "error cannot write " + path;
                return "ok start=" + std::to_string (recStart.load()) + " frames=" + std::to_string (recPos.load());
            }
            if (cmd == "time")
                return "ok frame=" + std::to_string (processed.load());
            if (cmd == "note")
            {
                int number = -1;
                int64_t frame = -1;
                in >> number >> frame;
                if (number < 0 || number > 127 || frame < processed.load())
                    return "error note " + std::to_string (number) + " at frame " + std::to_string (frame) + " cannot be sent";
                if (noteAt >= 0 || noteOffAt >= 0)
                    return "error a note is still pending";
                noteMissed = false;
                noteNumber = number;
                noteOffAt = frame + jack_get_buffer_size (client);
                noteAt = frame;
                const double seconds = (double) (frame - processed.load()) / jack_get_sample_rate (client) + 5.0;
                if (! waitFor ([this] { return noteAt.load() < 0 && noteOffAt.load() < 0; }, seconds))
                    return "error the note was not sent";
                if (noteMissed)
                    return "error the note's frame had passed when it was sent";
                return "ok frame=" + std::to_string (frame);
            }
            if (cmd == "connect")
            {
                std::string src, dst;
                in >> src >> dst;
                const int r = jack_connect (client, src.c_str(), dst.c_str());
                return r == 0 || r == EEXIST ? "ok" : "error jack_connect " + std::to_string (r);
            }
            if (cmd == "ports")
            {
                std::string pattern, direction;
                in >> pattern >> direction;
                const unsigned long flags = direction == "in" ? JackPortIsInput : direction == "out" ? JackPortIsOutput
                                                                                                     : 0;
                return "ok " + joinPorts (jack_get_ports (client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags));
            }
            if (cmd == "connections")
            {
                std::string port;
                in >> port;
                auto* p = jack_port_by_name (client, port.c_str());
                if (p == nullptr)
                    return "error no port " + port;
                return "ok " + joinPorts (jack_port_get_all_connections (client, p));
            }
            if (cmd == "status")
                return "ok rate=" + std::to_string (jack_get_sample_rate (client))
                       + " period=" + std::to_string (jack_get_buffer_size (client))
                       + " xruns=" + std::to_string (xruns.load());

            return "error unknown command " + cmd;
        }

        int run (const char* name)
        {
            jack_status_t status {};
            client = jack_client_open (name, JackNoStartServer, &status);
            if (client == nullptr)
            {
                std::fprintf (stderr, "cannot open JACK client (status 0x%x)\n", (unsigned) status);
                return 1;
            }

            const char* outNames[] = { "out_1", "out_2" };
            const char* inNames[] = { "in_1", "in_2" };
            for (int ch = 0; ch < 2; ++ch)
            {
                out[ch] = jack_port_register (client, outNames[ch], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
                in[ch] = jack_port_register (client, inNames[ch], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            }

            midiOut = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);

            jack_set_process_callback (client, processCallback, this);
            jack_set_xrun_callback (client, xrunCallback, this);
            if (jack_activate (client) != 0)
            {
                std::fprintf (stderr, "cannot activate JACK client\n");
                return 1;
            }

            std::cout << "ready " << jack_get_client_name (client) << std::endl;

            for (std::string line; std::getline (std::cin, line);)
            {
                if (line == "quit")
                    break;
                if (! line.empty())
                    std::cout << command (line) << std::endl;
            }

            jack_deactivate (client);
            jack_client_close (client);
            return 0;
        }
    };
}

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "signal" && argc == 5)
    {
        const auto s = e2e::makeSignal (std::stoi (argv[2]), std::stoi (argv[3]));
        return writeRaw (argv[4], s.left.data(), s.right.data(), s.frames()) ? 0 : 1;
    }

    if (mode == "noise" && argc == 5)
    {
        const auto s = e2e::makeNoise (std::stoi (argv[2]), std::stod (argv[3]));
        FILE* f = std::fopen (argv[4], "wb");
        if (f == nullptr)
            return 1;
        bool ok = true;
        for (int64_t i = 0; i < s.frames() && ok; ++i)
        {
            unsigned char frame[6];
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto k = (int32_t) ((ch == 0 ? s.left : s.right)[(size_t) i] * 8388608.0f);
                frame[ch * 3] = (unsigned char) k;
                frame[ch * 3 + 1] = (unsigned char) (k >> 8);
                frame[ch * 3 + 2] = (unsigned char) (k >> 16);
            }
            ok = std::fwrite (frame, 1, 6, f) == 6;
        }
        return std::fclose (f) == 0 && ok ? 0 : 1;
    }

    if (mode == "run" && argc == 3)
    {
        static Probe probe; // lives past main's return so a late callback finds it intact
        return probe.run (argv[2]);
    }

    std::fprintf (stderr, "usage: %s signal RATE TONES PATH | noise RATE SECONDS PATH | run NAME\n", argv[0]);
    return 2;
}
