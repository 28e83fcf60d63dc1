// "kvhost plot": what control boxes send after the given messages (a bang
// when none is given), drawn from the outlet messages the real plug-in
// sends. The answer to the last message that got one is drawn:
// - kv.shapetable: its (index, value) pairs, the transfer function from
//   outlet 0 and the normalisation function from outlet 1, over the index;
// - kv.risefall: the float and the list of (target, ramp time) pairs as
//   line~ plays them from 0: a jump for a float or a ramp time of 0 or
//   less, a straight segment otherwise; value over time;
// - any other class: the last list each outlet sent, value over index.
#include <algorithm>
#include <cmath>

#include "pictures.hpp"

namespace kvhost {

namespace {

using namespace pictures;

enum class Kind { Lists,
                  Pairs,
                  Envelope };

Kind kindOf(const std::string& className) {
    if (className == "kv.shapetable") return Kind::Pairs;
    if (className == "kv.risefall") return Kind::Envelope;
    return Kind::Lists;
}

struct Job {
    std::string text;
    std::vector<std::string> messages;
};

// One curve: x as a number, y as sent (for the table) and as a number.
struct Series {
    std::string name;
    std::vector<double> x, y;
    std::vector<std::string> xText, yText;
    void add(double xv, const std::string& xs, const t_atom& value) {
        x.push_back(xv);
        xText.push_back(xs);
        y.push_back(value.a_type == A_LONG ? value.a_w.w_long : value.a_type == A_FLOAT ? value.a_w.w_float
                                                                                        : NAN);
        yText.push_back(kv::formatAtom(value));
    }
};

bool isNumber(const t_atom& a) { return a.a_type == A_LONG || a.a_type == A_FLOAT; }
double numberOf(const t_atom& a) { return a.a_type == A_LONG ? a.a_w.w_long : a.a_w.w_float; }

std::vector<Series> lists(const std::string& name, const std::vector<kv::Event>& sent, int outlets) {
    std::vector<Series> out;
    for (int k = 0; k < outlets; ++k) {
        const kv::Event* last = nullptr;
        for (const kv::Event& e : sent)
            if (e.outlet == k && e.selector == gensym("list")) last = &e;
        if (!last) continue;
        Series s;
        s.name = outlets > 1 ? name + " (outlet " + std::to_string(k) + ")" : name;
        for (size_t i = 0; i < last->atoms.size(); ++i)
            s.add(static_cast<double>(i), std::to_string(i), last->atoms[i]);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Series> pairs(const std::string& name, const std::vector<kv::Event>& sent) {
    static const char* const kNames[] = {"transfer function", "normalisation function"};
    std::vector<Series> out;
    for (int k = 0; k < 2; ++k) {
        std::vector<const kv::Event*> got;
        for (const kv::Event& e : sent)
            if (e.outlet == k && e.atoms.size() == 2 && isNumber(e.atoms[0])) got.push_back(&e);
        if (got.empty()) continue;
        std::stable_sort(got.begin(), got.end(), [](const kv::Event* a, const kv::Event* b) {
            return numberOf(a->atoms[0]) < numberOf(b->atoms[0]);
        });
        Series s;
        s.name = name + ": " + kNames[k] + " (outlet " + std::to_string(k) + ")";
        for (const kv::Event* e : got) s.add(numberOf(e->atoms[0]), kv::formatAtom(e->atoms[0]), e->atoms[1]);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Series> envelope(const std::string& name, const std::vector<kv::Event>& sent) {
    Series s;
    s.name = name;
    double t = 0.0;
    s.add(t, "0", kv::floatAtom(0.0f));  // a new line~ stands at 0
    for (const kv::Event& e : sent) {
        if (e.outlet != 0) continue;
        for (size_t i = 0; i < e.atoms.size(); i += 2) {
            if (!isNumber(e.atoms[i])) break;
            const bool ramp = i + 1 < e.atoms.size() && isNumber(e.atoms[i + 1]) && numberOf(e.atoms[i + 1]) > 0;
            if (ramp) t += numberOf(e.atoms[i + 1]);
            if (t == s.x.back() && numberOf(e.atoms[i]) == s.y.back()) continue;  // no move
            s.add(t, number(t), e.atoms[i]);
        }
    }
    if (s.x.size() < 2) return {};
    return {s};
}

// Sends the messages (a bang when there are none) and keeps the outlet
// messages of the last one that got an answer.
int answer(const Job& job, Kind* kind, std::vector<Series>* out) {
    int status = kOk;
    std::unique_ptr<kv::Box> box = makeBox("plot", job.text, false, &status);
    if (!box) return status;
    kv::Host& host = kv::Host::get();
    host.clearEvents();
    std::vector<kv::Event> sent;
    const std::vector<std::string> messages = job.messages.empty() ? std::vector<std::string>{"bang"} : job.messages;
    for (const std::string& m : messages) {
        box->send(m);
        std::vector<kv::Event> got;
        for (kv::Event& e : host.takeEvents())
            if (e.kind == kv::Event::Outlet) got.push_back(std::move(e));
        if (!got.empty()) sent = std::move(got);
    }
    std::string name = job.text;
    if (!job.messages.empty()) {
        name += ", after";
        for (const std::string& m : job.messages) name += " '" + m + "'";
    }
    *kind = kindOf(box->classInfo().name);
    switch (*kind) {
        case Kind::Lists: *out = lists(name, sent, box->outlets()); break;
        case Kind::Pairs: *out = pairs(name, sent); break;
        case Kind::Envelope: *out = envelope(name, sent); break;
    }
    if (out->empty()) return report(fail(kUsage, "plot: " + job.text + " sent nothing to draw after the messages"));
    return kOk;
}

int parse(const std::vector<std::string>& args, std::vector<Job>* jobs, std::string* output) {
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "-o" || a == "--box" || a == "--path") {
            if (k + 1 >= args.size()) return usageError("plot", a + " needs a value");
            const std::string& v = args[++k];
            if (a == "-o") *output = v;
            else if (a == "--path") kv::Host::get().addSearchPath(v);
            else jobs->push_back({v, {}});
        } else if (a.rfind("--", 0) == 0) {
            return usageError("plot", "unknown option '" + a + "'");
        } else if (jobs->empty()) {
            jobs->push_back({a, {}});
        } else if (auto m = kv::parseMessage(a); !m) {
            return usageError("plot", "bad message '" + a + "': " + m.error);
        } else {
            jobs->back().messages.push_back(a);
        }
    }
    if (jobs->empty()) return usageError("plot", "needs a box text");
    if (output->empty()) return usageError("plot", "needs -o FILE.svg or -o FILE.csv");
    return kOk;
}

// x,y rows; more curves add y_2, y_3 .. columns when they share the x
// values, else x_2,y_2 .. column pairs, shorter ones padded with empty cells.
int table(const std::vector<Series>& all, const std::string& path) {
    bool shared = true;
    for (const Series& s : all) shared = shared && s.xText == all[0].xText;
    std::vector<std::string> header;
    size_t length = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        const std::string suffix = k == 0 ? "" : "_" + std::to_string(k + 1);
        if (k == 0 || !shared) header.push_back("x" + suffix);
        header.push_back("y" + suffix);
        length = std::max(length, all[k].x.size());
    }
    std::vector<std::vector<std::string>> rows(length);
    for (size_t i = 0; i < length; ++i)
        for (size_t k = 0; k < all.size(); ++k) {
            const bool has = i < all[k].x.size();
            if (k == 0 || !shared) rows[i].push_back(has ? all[k].xText[i] : "");
            rows[i].push_back(has ? all[k].yText[i] : "");
        }
    return writeCsv(header, rows, path);
}

// A range that shows every finite value with a margin.
void span(const std::vector<Series>& all, bool x, double* lo, double* hi) {
    *lo = INFINITY;
    *hi = -INFINITY;
    for (const Series& s : all)
        for (double v : x ? s.x : s.y)
            if (std::isfinite(v)) {
                *lo = std::fmin(*lo, v);
                *hi = std::fmax(*hi, v);
            }
    if (!std::isfinite(*lo)) *lo = *hi = 0.0;
    const double margin = *hi > *lo ? 0.04 * (*hi - *lo) : 1.0;
    *lo -= margin;
    *hi += margin;
}

}  // namespace

int runPlot(const std::vector<std::string>& args) {
    std::vector<Job> jobs;
    std::string output;
    if (int status = parse(args, &jobs, &output)) return status;
    Format format;
    if (!formatOf(output, &format)) return usageError("plot", "-o takes a .svg or a .csv file");

    std::vector<Series> all;
    Kind kind = Kind::Lists;
    for (size_t k = 0; k < jobs.size(); ++k) {
        Kind mine = Kind::Lists;
        std::vector<Series> got;
        if (int status = answer(jobs[k], &mine, &got)) return status;
        if (k > 0 && mine != kind)
            return usageError("plot", jobs[k].text + " sends another kind of data than " + jobs[0].text);
        kind = mine;
        for (Series& s : got) all.push_back(std::move(s));
    }
    if (format == Format::Csv) return table(all, output);

    Picture picture;
    Panel panel;
    switch (kind) {
        case Kind::Lists:
            picture.title = "list sent, value over position";
            picture.xLabel = "position in the list (index from 0)";
            panel.yLabel = "value";
            break;
        case Kind::Pairs:
            picture.title = "table sent as (index, value) pairs";
            picture.xLabel = "table index";
            panel.yLabel = "value";
            break;
        case Kind::Envelope:
            picture.title = "envelope as line~ plays it";
            picture.xLabel = "time (ms)";
            panel.yLabel = "amplitude";
            break;
    }
    span(all, true, &picture.xMin, &picture.xMax);
    span(all, false, &panel.yMin, &panel.yMax);
    for (Series& s : all) {
        Curve c{s.name, std::move(s.x), std::move(s.y)};
        c.dots = kind == Kind::Lists;
        panel.curves.push_back(std::move(c));
    }
    picture.panels.push_back(std::move(panel));
    return writeSvg(picture, output);
}

}  // namespace kvhost
