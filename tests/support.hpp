// Small fixtures shared by the tests: a host with the build's externals,
// boxes made or refused, the console and outlets as text, and a signal
// box run over whole buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/runner.hpp"
#include "kv/runtime.hpp"
#include "kv/testing.hpp"

namespace kvtest {

// The host, its event log cleared.
kv::Host& freshHost();

// Creates the box or fails the test.
std::unique_ptr<kv::Box> make(std::string_view text);

// Formatted events ("post: ...", "error: ...", "out 0: list 1 2"), then
// the log is cleared.
std::vector<std::string> takeLines();
// Only the console lines, then the log is cleared.
std::vector<std::string> takeConsole();
// Only the outlet messages, then the log is cleared.
std::vector<kv::Event> takeOutlets();

// A signal box run the way the host runs it (kv::Runner), failing the
// test when the box does not join the chain. inputs[k] feeds signal inlet
// k; an empty vector leaves that inlet unconnected. The output (outlet 0)
// has the length of inputs[0].
using SignalRun = kv::RunOptions;
std::vector<float> run(kv::Box& box, const std::vector<std::vector<float>>& inputs,
                       const SignalRun& how = {});

// kv::Runner kept between calls, so state carries on and messages can be
// sent between vectors.
class Runner {
public:
    Runner(kv::Box& box, std::vector<bool> connected, const SignalRun& how = {});
    // Rebuilds the chain (a new "dsp").
    void restart();
    // One vector: ins[k] holds vs samples for every connected inlet.
    std::vector<float> tick(const std::vector<std::vector<float>>& ins) { return runner_->tick(ins); }

private:
    std::unique_ptr<kv::Runner> runner_;
};

// Runs the kvhost program with the given arguments (shell-quoted here);
// returns its exit status and puts stdout (and stderr, when asked) in *out.
int kvhost(const std::vector<std::string>& args, std::string* out, bool withStderr = false);

std::string atomText(const kv::Atoms& atoms);

// The lines of a program's output, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// n samples of white noise in [-1, 1) from a 32-bit linear congruential
// generator: the same sequence for a seed on every machine.
std::vector<float> noise(size_t n, unsigned seed = 1);

// Pink noise: Paul Kellet's three-pole filter on noise(n, seed), scaled to
// a peak of `level`.
std::vector<float> pink(size_t n, unsigned seed, float level = 1.0f);

}  // namespace kvtest
