// "kvhost response": the frequency response of signal boxes, measured by
// running a unit impulse through each box (number-driven: only inlet 0 has
// a signal) until its output has died away, then taking the discrete-time
// Fourier transform of that impulse response at log-spaced frequencies from
// 10 Hz to sr/2. Magnitude in dB and phase in degrees; the -3 dB (half
// power) and -6 dB (half amplitude) points are found on the same transform
// by bisection, to far below 0.1 Hz.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <queue>

#include "kv/runner.hpp"
#include "pictures.hpp"

namespace kvhost {

namespace {

using namespace pictures;

constexpr double kPi = 3.141592653589793;
constexpr double kLowestHz = 10.0;
constexpr int kPoints = 400;  // log-spaced frequencies, both ends included
constexpr int kVector = 64;
constexpr size_t kWindow = 4096;   // settled: a whole window below kSettled times the peak
constexpr double kSettled = 1e-9;  // -180 dB
constexpr size_t kMaxSamples = size_t{1} << 22;
// The -3 dB point is where half the power passes (|H| = 1/sqrt 2, -3.0103
// dB: a Butterworth filter's cutoff), the -6 dB point half the amplitude
// (|H| = 1/2, -6.0206 dB: a Linkwitz-Riley crossover's).
const double kLevels[] = {20.0 * std::log10(std::sqrt(0.5)), 20.0 * std::log10(0.5)};
constexpr const char* kLevelNames[] = {"-3", "-6"};
constexpr int kRefineDepth = 12;         // the picture's points: down to 1/4096 of a grid step
constexpr double kRefineRange = 130;     // dB below the curve's top where refining stops
constexpr size_t kRefineBudget = 1000;   // points added per curve at most,
constexpr size_t kRefineWork = 1 << 30;  // and fewer for long responses: samples summed in all

struct Job {
    std::string text;
    std::vector<std::string> messages;  // sent after "dsp", before the impulse
};

struct Measured {
    std::string name;
    std::vector<double> h;  // the impulse response
};

// Runs the impulse through the box. Returns 0 or the printed error's status.
int measure(const Job& job, float sr, Measured* out) {
    int status = kOk;
    std::unique_ptr<kv::Box> box = makeBox("response", job.text, true, &status);
    if (!box) return status;
    auto runner = kv::Runner::start(*box, {true}, kv::RunOptions{sr, kVector});
    if (!runner) return report(fail(kRefused, job.text + ": " + runner.error));
    kv::Runner& run = *runner.value;
    for (const std::string& m : job.messages) box->send(m);

    std::vector<double>& h = out->h;
    double peak = 0.0;
    for (;;) {
        float* in = run.in(0);
        for (int n = 0; n < kVector; ++n) in[n] = h.empty() && n == 0 ? 1.0f : 0.0f;
        run.tick();
        const float* y = run.out(0);
        for (int n = 0; n < kVector; ++n) {
            h.push_back(y[n]);
            peak = std::fmax(peak, std::fabs(static_cast<double>(y[n])));
        }
        if (h.size() % kWindow != 0) continue;
        double tail = 0.0;
        for (size_t n = h.size() - kWindow; n < h.size(); ++n) tail = std::fmax(tail, std::fabs(h[n]));
        if (tail <= kSettled * peak) break;
        if (h.size() >= kMaxSamples) {
            std::fprintf(stderr, "kvhost: note: the impulse response of %s had not died away after %.1f s; "
                                 "the curves are those of its first %.1f s\n",
                         job.text.c_str(), static_cast<double>(h.size()) / sr, static_cast<double>(h.size()) / sr);
            break;
        }
    }
    while (!h.empty() && h.back() == 0.0) h.pop_back();
    out->name = job.text;
    for (const std::string& m : job.messages) out->name += ", then " + m;
    return kOk;
}

struct Point {
    double re = 0, im = 0;
    double dB() const { return 20.0 * std::log10(std::hypot(re, im)); }  // -inf for 0
    double degrees() const { return std::atan2(im, re) * 180.0 / kPi; }
};

// H(e^jw) = sum h[n] e^-jwn, summed in four interleaved lanes (samples
// n = 4m + k) so that the rotating phasors do not wait on each other. The
// phasors are set afresh every 1024 samples so that their rounding cannot
// build up over long responses.
Point transfer(const std::vector<double>& h, double hz, double sr) {
    constexpr size_t kLanes = 4, kReseed = 1024;
    const double w = 2.0 * kPi * hz / sr;
    const double turnRe = std::cos(kLanes * w), turnIm = -std::sin(kLanes * w);
    double re[kLanes] = {}, im[kLanes] = {}, pRe[kLanes], pIm[kLanes];
    for (size_t start = 0; start < h.size(); start += kReseed) {
        for (size_t k = 0; k < kLanes; ++k) {
            pRe[k] = std::cos(w * static_cast<double>(start + k));
            pIm[k] = -std::sin(w * static_cast<double>(start + k));
        }
        const size_t end = std::min(h.size(), start + kReseed);
        for (size_t n = start; n < end; n += kLanes)
            for (size_t k = 0; k < kLanes; ++k) {
                const double x = n + k < end ? h[n + k] : 0.0;
                re[k] += x * pRe[k];
                im[k] += x * pIm[k];
                const double r = pRe[k] * turnRe - pIm[k] * turnIm;
                pIm[k] = pRe[k] * turnIm + pIm[k] * turnRe;
                pRe[k] = r;
            }
    }
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

// Frequencies where the magnitude crosses `level` dB, between neighbours
// on the drawn curve, found by bisection in log frequency.
std::vector<double> crossings(const std::vector<double>& h, const Curve& db, double level, double sr) {
    const std::vector<double>& hz = db.x;
    std::vector<double> found;
    for (size_t i = 0; i + 1 < hz.size(); ++i) {
        const double db0 = db.y[i], db1 = db.y[i + 1];
        if ((db0 > level) == (db1 > level)) continue;
        double lo = std::log(hz[i]), hi = std::log(hz[i + 1]);
        const bool risingAtLo = db0 <= level;
        for (int step = 0; step < 30; ++step) {  // to 2^-30 of the interval
            const double mid = 0.5 * (lo + hi);
            const bool below = transfer(h, std::exp(mid), sr).dB() <= level;
            (below == risingAtLo ? lo : hi) = mid;
        }
        found.push_back(std::exp(0.5 * (lo + hi)));
    }
    return found;
}

// The grid's points and more between neighbours where the curve moves by
// more than 1 dB or 10 degrees, so that a peak or notch narrower than the
// grid shows its depth in the picture: the interval that moves most is
// halved (in log frequency) first, each down to 1/2^kRefineDepth of a grid
// step, until none moves that much or the budget is spent (a response cut
// short ripples everywhere). Not where both ends lie below floorDb.
void refined(const std::vector<double>& h, double sr, double floorDb, const std::vector<double>& hz,
             const std::vector<Point>& grid, Curve* db, Curve* deg) {
    std::map<double, Point> points;
    for (size_t i = 0; i < hz.size(); ++i) points.emplace(hz[i], grid[i]);
    struct Span {
        double moved, f0, f1;
        int depth;
        bool operator<(const Span& o) const { return moved < o.moved; }
    };
    std::priority_queue<Span> open;
    auto consider = [&](double f0, const Point& p0, double f1, const Point& p1, int depth) {
        if (depth == 0 || !(p0.dB() >= floorDb || p1.dB() >= floorDb)) return;
        const double moved = std::fmax(std::fabs(p1.dB() - p0.dB()),
                                       std::fabs(std::remainder(p1.degrees() - p0.degrees(), 360.0)) / 10.0);
        if (!(moved <= 1.0)) open.push({std::isnan(moved) ? INFINITY : moved, f0, f1, depth});
    };
    for (size_t i = 0; i + 1 < hz.size(); ++i) consider(hz[i], grid[i], hz[i + 1], grid[i + 1], kRefineDepth);
    const size_t budget = std::min<size_t>(kRefineBudget, kRefineWork / std::max<size_t>(h.size(), 1));
    for (size_t added = 0; added < budget && !open.empty(); ++added) {
        const Span s = open.top();
        open.pop();
        const double fm = std::sqrt(s.f0 * s.f1);
        const Point pm = transfer(h, fm, sr);
        points.emplace(fm, pm);
        consider(s.f0, points[s.f0], fm, pm, s.depth - 1);
        consider(fm, pm, s.f1, points[s.f1], s.depth - 1);
    }
    for (const auto& [f, p] : points) {
        db->x.push_back(f);
        db->y.push_back(p.dB());
        deg->x.push_back(f);
        deg->y.push_back(p.degrees());
    }
}

// The frequencies for the legend, "413, 2408": three significant digits at
// least, more decimals until neighbours read differently.
std::string hertzList(const std::vector<double>& hz) {
    int decimals = 0;
    for (double f : hz) decimals = std::max(decimals, 2 - static_cast<int>(std::floor(std::log10(f))));
    std::vector<std::string> texts;
    for (;; ++decimals) {
        texts.clear();
        char text[48];
        for (double f : hz) {
            std::snprintf(text, sizeof text, "%.*f", decimals, f);
            texts.push_back(text);
        }
        bool distinct = true;
        for (size_t i = 1; i < texts.size(); ++i) distinct = distinct && texts[i] != texts[i - 1];
        if (distinct || decimals >= 6) break;
    }
    std::string list;
    for (const std::string& t : texts) list += (list.empty() ? "" : ", ") + t;
    return list;
}

int parse(const std::vector<std::string>& args, std::vector<Job>* jobs, bool* sum, float* sr,
          std::string* output) {
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        const bool hasValue = k + 1 < args.size();
        if (a == "-o" || a == "--at" || a == "--sr" || a == "--path") {
            if (!hasValue) return usageError("response", a + " needs a value");
            const std::string& v = args[++k];
            if (a == "-o") {
                *output = v;
            } else if (a == "--path") {
                kv::Host::get().addSearchPath(v);
            } else if (a == "--at") {
                if (jobs->empty()) return usageError("response", "--at '" + v + "' comes before any box text");
                if (auto m = kv::parseMessage(v); !m)
                    return usageError("response", "bad message '" + v + "': " + m.error);
                jobs->back().messages.push_back(v);
            } else {
                char* end = nullptr;
                const long hz = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0' || hz < 40 || hz > 1000000)
                    return usageError("response", "--sr takes a whole number of Hz from 40 to 1000000");
                *sr = static_cast<float>(hz);
            }
        } else if (a == "--sum") {
            *sum = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("response", "unknown option '" + a + "'");
        } else if (double v = 0; !jobs->empty() && readNumber(a.substr(0, a.find(' ')), &v)) {
            // the box's arguments, unquoted: kvhost response kv.flatlow~ 1000 -o ...
            return usageError("response", "'" + a + "' is no box text; a box text is one quoted argument: "
                                                    "kvhost response '" +
                                              jobs->back().text + " " + a + "' -o FILE.svg");
        } else {
            jobs->push_back({a, {}});
        }
    }
    if (jobs->empty()) return usageError("response", "needs a box text");
    if (output->empty()) return usageError("response", "needs -o FILE.svg or -o FILE.csv");
    if (*sum && jobs->size() < 2) return usageError("response", "--sum needs two boxes or more");
    return kOk;
}

}  // namespace

int runResponse(const std::vector<std::string>& args) {
    std::vector<Job> jobs;
    bool sum = false;
    float sr = 44100.0f;
    std::string output;
    if (int status = parse(args, &jobs, &sum, &sr, &output)) return status;
    Format format;
    if (!formatOf(output, &format)) return usageError("response", "-o takes a .svg or a .csv file");

    std::vector<Measured> curves(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k)
        if (int status = measure(jobs[k], sr, &curves[k])) return status;
    if (sum) {
        Measured total{"sum", {}};
        for (const Measured& m : curves) {
            if (total.h.size() < m.h.size()) total.h.resize(m.h.size(), 0.0);
            for (size_t n = 0; n < m.h.size(); ++n) total.h[n] += m.h[n];
        }
        curves.push_back(std::move(total));
    }

    const double nyquist = sr / 2.0;
    std::vector<double> hz(kPoints);
    for (int i = 0; i < kPoints; ++i)
        hz[static_cast<size_t>(i)] = kLowestHz * std::pow(nyquist / kLowestHz, i / double(kPoints - 1));
    hz.back() = nyquist;

    Picture picture;
    picture.title = "frequency response at " + number(sr) + " Hz";
    picture.xLabel = "frequency (Hz)";
    picture.logX = true;
    picture.xMin = kLowestHz;
    picture.xMax = nyquist;
    Panel magnitude, phase;
    magnitude.yLabel = "magnitude (dB)";
    phase.yLabel = "phase (degrees)";
    phase.yMin = -180;
    phase.yMax = 180;
    phase.yTick = 90;
    std::vector<std::string> header{"hz"};
    std::vector<std::vector<std::string>> rows(hz.size());
    for (size_t i = 0; i < hz.size(); ++i) rows[i].push_back(number(hz[i]));

    double highest = -INFINITY, lowest = INFINITY;
    bool anyMarker[2] = {false, false};
    for (size_t c = 0; c < curves.size(); ++c) {
        std::vector<Point> grid;
        double top = -INFINITY;
        for (size_t i = 0; i < hz.size(); ++i) {
            grid.push_back(transfer(curves[c].h, hz[i], sr));
            rows[i].push_back(number(grid.back().dB()));
            rows[i].push_back(number(grid.back().degrees()));
            top = std::fmax(top, grid.back().dB());
        }
        Curve db{curves[c].name, {}, {}}, deg{"", {}, {}};
        deg.breakJumps = true;
        refined(curves[c].h, sr, top - kRefineRange, hz, grid, &db, &deg);
        for (double v : db.y)
            if (std::isfinite(v)) {
                highest = std::fmax(highest, v);
                lowest = std::fmin(lowest, v);
            }
        const std::string suffix = c == 0 ? "" : "_" + std::to_string(c + 1);
        header.push_back("db" + suffix);
        header.push_back("deg" + suffix);

        std::string points;
        for (int l = 0; l < 2; ++l) {
            std::vector<double> at = crossings(curves[c].h, db, kLevels[l], sr);
            if (at.empty()) continue;
            anyMarker[l] = true;
            for (double f : at) {
                magnitude.markers.push_back({f, kLevels[l], c, l});
                std::printf("%s: %s dB at %.1f Hz\n", curves[c].name.c_str(), kLevelNames[l], f);
            }
            points += std::string(l == 0 ? "   −3 dB: " : "   −6 dB: ") + hertzList(at) + " Hz";
        }
        db.name += points;
        magnitude.curves.push_back(std::move(db));
        phase.curves.push_back(std::move(deg));
    }
    if (anyMarker[0] || anyMarker[1])
        magnitude.markerNames = {anyMarker[0] ? "−3 dB points" : "", anyMarker[1] ? "−6 dB points" : ""};

    if (format == Format::Csv) return writeCsv(header, rows, output);

    if (!std::isfinite(highest)) highest = lowest = 0.0;
    magnitude.yMax = std::fmax(10.0, 10.0 * std::ceil((highest + 1.0) / 10.0));
    magnitude.yMin = std::fmax(10.0 * std::floor(lowest / 10.0), magnitude.yMax - 120.0);
    if (magnitude.yMin > magnitude.yMax - 20.0) magnitude.yMin = magnitude.yMax - 20.0;
    magnitude.yTick = magnitude.yMax - magnitude.yMin > 60 ? 20 : 10;
    // Below the magnitude panel the phase is that of rounding noise: not drawn.
    for (size_t c = 0; c < curves.size(); ++c)
        for (size_t i = 0; i < phase.curves[c].y.size(); ++i)
            if (!(magnitude.curves[c].y[i] >= magnitude.yMin)) phase.curves[c].y[i] = NAN;
    picture.panels = {std::move(magnitude), std::move(phase)};
    return writeSvg(picture, output);
}

}  // namespace kvhost
