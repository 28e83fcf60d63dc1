// kv::Runner: one signal box, its own buffers and chain.
#include "kv/runner.hpp"

#include <algorithm>

namespace kv {

// Runs a single signal box in a chain of its own, on buffers held here. Construction sizes the
// buffers and counts inlet 0 as connected whatever the caller says; start checks the options
// first, because the shared inlet is used as an index unchecked. restart then gives the chain the
// buffer addresses, and each tick computes one vector in them. The buffers must not be resized
// later, since the chain and shared_ point into them. runBuffers cuts whole signals into vectors
// and feeds them through the same runner.
Runner::Runner(Box& box, std::vector<bool> connected, const RunOptions& how)
    : box_(box), connected_(std::move(connected)), how_(how) {
    const size_t vs = static_cast<size_t>(how.vs > 0 ? how.vs : 1);
    connected_.resize(static_cast<size_t>(box.signalInlets()), false);
    if (!connected_.empty()) connected_[0] = true;
    ins_.assign(connected_.size(), std::vector<float>(vs, 0.0f));
    outs_.assign(static_cast<size_t>(box.signalOutlets()), std::vector<float>(vs, 0.0f));
    if (how.inPlace && !outs_.empty()) shared_ = ins_[static_cast<size_t>(how.inPlaceInlet)].data();
    chain_.setFlushDenormals(how.flushDenormals);
}

Result<std::unique_ptr<Runner>> Runner::start(Box& box, std::vector<bool> connected, const RunOptions& how) {
    Result<std::unique_ptr<Runner>> r;
    if (!box.classInfo().isSignal || box.signalInlets() < 1) {
        r.error = box.classInfo().name + " is not a signal class";
        return r;
    }
    if (how.inPlace && (how.inPlaceInlet < 0 || how.inPlaceInlet >= box.signalInlets())) {
        r.error = box.classInfo().name + " has no signal inlet " + std::to_string(how.inPlaceInlet) + " to share";
        return r;
    }
    std::unique_ptr<Runner> runner(new Runner(box, std::move(connected), how));
    if (auto built = runner->restart(); !built) {
        r.error = built.error;
        return r;
    }
    r.value = std::move(runner);
    return r;
}

// When running in place, output 0 is the shared inlet's buffer and outs_[0] goes unused.
const float* Runner::out(int k) const {
    if (k == 0 && shared_) return shared_;
    return outs_[static_cast<size_t>(k)].data();
}

Result<bool> Runner::restart() {
    // Without this the box would be added to the chain a second time.
    chain_.clear();
    SignalPorts ports;
    for (size_t k = 0; k < ins_.size(); ++k) {
        ports.in.push_back(ins_[k].data());
        ports.connected.push_back(connected_[k] ? 1 : 0);
    }
    for (size_t k = 0; k < outs_.size(); ++k)
        ports.out.push_back(k == 0 && shared_ ? shared_ : outs_[k].data());
    return chain_.add(box_, how_.sr, how_.vs, ports);
}

std::vector<float> Runner::tick(const std::vector<std::vector<float>>& ins) {
    for (size_t k = 0; k < ins_.size(); ++k) {
        std::vector<float>& buf = ins_[k];
        // Clearing comes first because inputs may be short and an in-place run leaves its output
        // here. With 64-sample vectors, an input of 10 fills samples 0 to 9 and the rest stay
        // zero.
        std::fill(buf.begin(), buf.end(), 0.0f);
        if (k < ins.size() && !ins[k].empty()) std::copy_n(ins[k].begin(), std::min(ins[k].size(), buf.size()), buf.begin());
    }
    chain_.tick();
    if (outs_.empty()) return {};
    const float* y = out(0);
    // A copy, since the next tick overwrites the buffer.
    return std::vector<float>(y, y + how_.vs);
}

Result<std::vector<std::vector<float>>> runBuffers(Box& box, const std::vector<std::vector<float>>& inputs,
                                                   const RunOptions& how) {
    Result<std::vector<std::vector<float>>> r;
    std::vector<bool> connected;
    // An empty input marks its inlet as unconnected.
    for (const auto& v : inputs) connected.push_back(!v.empty());
    auto started = Runner::start(box, connected, how);
    if (!started) {
        r.error = started.error;
        return r;
    }
    Runner& runner = *started.value;
    const size_t vs = static_cast<size_t>(how.vs);
    // The first input sets the length: longer ones are cut, shorter ones padded with zeros, and
    // without it the outputs are empty.
    const size_t total = inputs.empty() ? 0 : inputs[0].size();
    r.value.assign(static_cast<size_t>(runner.signalOutlets()), std::vector<float>(total, 0.0f));
    for (size_t start = 0; start < total; start += vs) {
        for (int k = 0; k < runner.signalInlets(); ++k) {
            float* buf = runner.in(k);
            std::fill(buf, buf + vs, 0.0f);
            const std::vector<float>* src = static_cast<size_t>(k) < inputs.size() ? &inputs[static_cast<size_t>(k)] : nullptr;
            if (src && start < src->size())
                std::copy_n(src->begin() + static_cast<long>(start), std::min(vs, src->size() - start), buf);
        }
        runner.tick();
        // The last vector may be partial: 100 samples at 64 per vector run as 64 and 36, the
        // second padded with 28 zeros whose output is dropped.
        const size_t keep = std::min(vs, total - start);
        for (int k = 0; k < runner.signalOutlets(); ++k)
            std::copy_n(runner.out(k), keep, r.value[static_cast<size_t>(k)].begin() + static_cast<long>(start));
    }
    return r;
}

}  // namespace kv
