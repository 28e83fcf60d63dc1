// The five filters as the soak run and the reliability tests drive them:
// their box texts, inlets and update routes. The designs themselves are
// kvref/design.hpp.
#pragma once

#include "kvref/design.hpp"
#include <string>
#include <vector>

namespace kvref {

struct Filter {
    const char* label;  // how reports name it
    const char* box;    // box text before the parameter arguments
    Design design;
    int inlets;  // signal inlets: 2, or 3 with Q
    bool modes;  // "quality" chooses how parameter signals are followed
};

inline const Filter kFilters[] = {
    {"kv.flatlow~", "kv.flatlow~", Design::Lowpass, 2, true},
    {"kv.flathigh~", "kv.flathigh~", Design::Highpass, 2, true},
    {"kv.flatband~", "kv.flatband~", Design::Bandpass, 3, true},
    {"kv.flatnotch~", "kv.flatnotch~", Design::Bandreject, 3, true},
    {"kv.bandsplit~ low", "kv.bandsplit~ low", Design::CrossLow, 2, false},
    {"kv.bandsplit~ high", "kv.bandsplit~ high", Design::CrossHigh, 2, false},
};

// How a filter's parameters arrive: as numbers (the number-driven perform
// routine) or as signals at the centre/cutoff and Q inlets, followed in
// the update mode that "quality" selects (-1: the class has no modes).
struct Route {
    std::string name;
    bool centre, q;  // a signal connected to inlet 1, to inlet 2
    int quality;
};

inline std::vector<Route> routes(const Filter& f) {
    std::vector<Route> r{{"numbers", false, false, -1}};
    if (!f.modes) {
        r.push_back({"signal", true, false, -1});
        return r;
    }
    const char* modes[] = {"per vector", "interpolated", "per sample"};
    for (int k = 0; k < 3; ++k) {
        if (f.inlets == 2) {
            r.push_back({std::string("signal, ") + modes[k], true, false, k});
        } else {
            r.push_back({std::string("centre signal, ") + modes[k], true, false, k});
            r.push_back({std::string("Q signal, ") + modes[k], false, true, k});
            r.push_back({std::string("both signals, ") + modes[k], true, true, k});
        }
    }
    return r;
}

// The class name: the first word of the box text.
inline std::string className(const Filter& f) {
    std::string box = f.box;
    return box.substr(0, box.find(' '));
}

}  // namespace kvref
