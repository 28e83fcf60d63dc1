// A signal box run a vector at a time: its own buffers for every signal
// inlet and outlet, and a chain of its own. kvhost, the tests, the
// benchmarks and the fuzzers drive signal boxes through it.
#pragma once

#include <memory>
#include <vector>

#include "kv/runtime.hpp"

namespace kv {

struct RunOptions {
    float sr = 44100.0f;
    int vs = 64;                 // samples per vector
    bool inPlace = false;        // outlet 0 shares memory with an inlet's vector
    bool flushDenormals = true;  // see DenormalScope
    int inPlaceInlet = 0;        // with inPlace: the signal inlet outlet 0 shares
};

class Runner {
public:
    // Joins the box to a new chain (sends "dsp"). connected[k]: a signal
    // drives signal inlet k; inlet 0 always has one, missing entries have
    // none.
    static Result<std::unique_ptr<Runner>> start(Box& box, std::vector<bool> connected,
                                                 const RunOptions& how = {});
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // vs samples of signal inlet k, read by the next tick; unconnected
    // inlets' buffers are there too and hold what was last written.
    float* in(int k) { return ins_[static_cast<size_t>(k)].data(); }
    // vs samples of signal outlet k, written by the last tick.
    const float* out(int k) const;

    // One vector.
    void tick() { chain_.tick(); }
    // Copies ins[k] (vs samples at most; the rest zero, an empty vector
    // leaves zeros) into the inlets, runs one vector and returns outlet 0.
    std::vector<float> tick(const std::vector<std::vector<float>>& ins);

    // Rebuilds the chain: a new "dsp" to the box.
    Result<bool> restart();

    Box& box() const { return box_; }
    const RunOptions& options() const { return how_; }
    int signalInlets() const { return static_cast<int>(ins_.size()); }
    int signalOutlets() const { return static_cast<int>(outs_.size()); }

private:
    Runner(Box& box, std::vector<bool> connected, const RunOptions& how);
    Box& box_;
    std::vector<bool> connected_;
    RunOptions how_;
    std::vector<std::vector<float>> ins_, outs_;
    float* shared_ = nullptr;  // outlet 0's memory when in place: an inlet's buffer
    Chain chain_;
};

// Runs the box over whole buffers: inputs[k] feeds signal inlet k (an
// empty one leaves it unconnected). Each outlet's output has the length of
// inputs[0]; a short last vector is padded with zeros on the way in.
Result<std::vector<std::vector<float>>> runBuffers(Box& box, const std::vector<std::vector<float>>& inputs,
                                                   const RunOptions& how = {});

}  // namespace kv
