// Signals a musician feeds the filters, and the parameter paths that drive
// them, for the grid (grid_test.cpp): every generator is deterministic for
// its seed, and a parameter path is one float per sample in Hz (or Q).
#pragma once

#include <cstddef>
#include <vector>

namespace grid {

using Signal = std::vector<float>;

// ---- audio

Signal white(size_t n, unsigned seed, float level = 0.5f);
// Paul Kellet's three-pole pink filter on white noise, peak `level`.
Signal pink(size_t n, unsigned seed, float level = 0.5f);
// Kick, snare and hat hits on a 125 ms grid, each bar of 2 s ending in
// half a second of silence.
Signal drums(size_t n, double sr, unsigned seed);
// Three steady partials (220, 1320, 5000 Hz).
Signal tones(size_t n, double sr);
// A glottal pulse train (110 Hz with vibrato) through three formant
// resonances that move between vowels, in syllables of 4 Hz with pauses.
Signal speech(size_t n, double sr);
// Clicks of 1.0 every 300 ms.
Signal clicks(size_t n, double sr);
// A tone at f of amplitude 1 decaying with 100 ms, struck every 500 ms.
Signal decayingTone(size_t n, double sr, double f);
// One click of 1.0, then white noise of peak 0.01.
Signal clickThenNoise(size_t n, unsigned seed);

// ---- parameter paths

Signal constant(size_t n, float v);
// f0 · 2^(octaves · sin(2π · rate · t))
Signal lfo(size_t n, double sr, double f0, double rate, double octaves);
// f0 · 2^(octaves · (2e − 1)), e the input's envelope (5 ms attack, 150 ms
// release) over the input's peak
Signal follower(const Signal& in, double sr, double f0, double octaves);
// lo → hi → lo exponentially over the n samples
Signal expSweep(size_t n, double lo, double hi);
// A new note (MIDI 28 .. 100) every `seconds`
Signal steps(size_t n, double sr, double seconds, unsigned seed);
// from → to linearly
Signal ramp(size_t n, double from, double to);
// centre · (1 + depth · sin(2π · rate · t))
Signal fm(size_t n, double sr, double centre, double depth, double rate);
// lo .. hi and back as a triangle of the given period
Signal triangle(size_t n, double sr, double lo, double hi, double period);
// a and b in turn, one vector of vs each
Signal alternate(size_t n, int vs, float a, float b);
// A random walk, one step a vector: times factor^u, u uniform in [−1, 1],
// held to lo .. hi
Signal wander(size_t n, int vs, double start, double lo, double hi, double factor, unsigned seed);
// `normal`, and `bad` for `width` vectors every `every` seconds
Signal jumps(size_t n, double sr, int vs, float normal, float bad, int width, double every);

}  // namespace grid
