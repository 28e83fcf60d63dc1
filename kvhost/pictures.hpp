// kvhost's picture commands: "response" draws a signal class's frequency
// response, "plot" what a control class sends. Both run the real plug-in
// through the runtime and write an SVG (drawn by PLplot) or a CSV table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kv/runtime.hpp"
#include "kvhost.hpp"

namespace kvhost {

// args: what follows the command word. Exit status 0 done, 1 unknown class
// or refused box, 2 usage error or the wrong kind of class, 3 file error;
// errors are printed as one "kvhost: ..." line on stderr.
int runResponse(const std::vector<std::string>& args);
int runPlot(const std::vector<std::string>& args);

namespace pictures {

// A usage error, with a pointer to the command's usage.
int usageError(const std::string& command, const std::string& text);

// The box for `text`, or a printed error and its status in *status: 1 for
// a missing class or a refused box, 2 when the class is not of the kind
// the command draws (signal for "response", control for "plot"). From the
// box's creation on, console lines go to stderr as "kvhost msg" prints
// them; outlet messages stay in the host's log for the caller.
std::unique_ptr<kv::Box> makeBox(const std::string& command, const std::string& text, bool wantSignal,
                                 int* status);

enum class Format { Svg,
                    Csv };
// The format named by the file's extension (.svg or .csv, any case).
bool formatOf(const std::string& path, Format* out);

// ---------------------------------------------------------------- drawing

struct Curve {
    std::string name;          // legend text (first panel only)
    std::vector<double> x, y;  // y: ±inf is drawn off the panel's edge, NaN leaves a gap
    bool dots = false;         // a marker at each point (and a thin line between)
    bool breakJumps = false;   // no line across a step of more than half the y range (wrapped phase)
};

// A symbol at (x, y) in the colour of curve `curve`.
struct Marker {
    double x, y;
    size_t curve;
    int symbol;  // index into kMarkerSymbols
};

struct Panel {
    std::string yLabel;
    double yMin = 0, yMax = 1;  // the range shown
    double yTick = 0;           // major tick spacing; 0: PLplot chooses
    std::vector<Curve> curves;
    std::vector<Marker> markers;
    std::vector<std::string> markerNames;  // legend text per marker symbol used
};

struct Picture {
    std::string title;
    std::string xLabel;
    bool logX = false;  // x values are plain numbers; the axis is drawn in decades
    double xMin = 0, xMax = 1;
    // Top to bottom, sharing the x axis. Curve k of every panel has colour k;
    // the legend, in the first panel, names that panel's curves.
    std::vector<Panel> panels;
};

// Draws the picture into an SVG file through PLplot. Returns 0, or prints
// the error and returns 3.
int writeSvg(const Picture& picture, const std::string& path);

// Writes the header line and the rows, comma-separated. Returns 0, or
// prints the error and returns 3.
int writeCsv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
             const std::string& path);

// Shortest text that reads back to the same double.
std::string number(double v);

}  // namespace pictures
}  // namespace kvhost
