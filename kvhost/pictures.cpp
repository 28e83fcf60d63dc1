// What "response" and "plot" share: boxes of the right kind, console
// lines, output files, and the drawing through PLplot's SVG device.
#include "pictures.hpp"

#include <plplot/plstream.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "kvhost.hpp"

namespace kvhost::pictures {

// Turns a caller's text and numbers into a live box or a finished output file. A box passes
// through parsing, class lookup, loading and a check of its kind before it is created, with the
// host's event sink switched on the way. Both writers fill the temporary file of a PendingFile and
// end in commitDrawn, which gives it the target name. Failures are printed where they arise and
// come back as exit statuses, so callers just pass them on. PLplot's exit handler finds the file
// being drawn through two file-wide pointers, so one picture is drawn at a time.
int usageError(const std::string& command, const std::string& text) {
    return report(fail(kUsage, command + ": " + text + " (kvhost --help shows the usage)"));
}

namespace {

// Console lines to stderr as they happen; outlet messages kept in the log.
void consoleToStderr() {
    kv::Host& host = kv::Host::get();
    host.setKeepEvents(true);
    host.setEventSink([](const kv::Event& e) {
        if (e.kind == kv::Event::Outlet) return;
        std::fprintf(stderr, "%s\n", kv::formatEvent(e).c_str());
    });
}

}  // namespace

std::unique_ptr<kv::Box> makeBox(const std::string& command, const std::string& text, bool wantSignal,
                                 int* status) {
    kv::Host& host = kv::Host::get();
    kv::Atoms words = kv::parseAtoms(text);
    // The empty test must come first, since words[0] does not exist for an empty text. A text that
    // starts with a number, such as "440 x", is refused here too.
    if (words.empty() || words[0].a_type != A_SYM) {
        *status = usageError(command, "the box text '" + text + "' does not begin with a class name");
        return nullptr;
    }
    const std::string name = words[0].a_w.w_sym->s_name;
    host.setEventSink(nullptr);                     // the load banner stays in the log, unprinted
    if (Outcome found = findClass(name); !found) {  // names the folders and the nearest classes
        *status = report(found);
        return nullptr;
    }
    auto loaded = host.loadClass(name);
    if (!loaded) {
        *status = report(fail(kRefused, loaded.error));
        return nullptr;
    }
    // The kind is known only after loading, and it is checked before newBox so that a box of the
    // wrong kind is never created.
    if (loaded.value->isSignal != wantSignal) {
        *status = report(fail(kUsage, wantSignal ? command + " draws signal classes; " + name +
                                                       " is a control class (kvhost plot draws it)"
                                                 : command + " draws control classes; " + name +
                                                       " is a signal class (kvhost response draws it)"));
        return nullptr;
    }
    // From here on the box's console lines go to stderr.
    host.clearEvents();
    // Set before newBox, so that lines posted while the box is being created are printed too.
    consoleToStderr();
    auto made = host.newBox(text);
    if (!made) {
        *status = report(fail(kRefused, made.error));
        return nullptr;
    }
    *status = kOk;
    return std::move(made.value);
}

// The comparison is strict, so a bare ".svg" (4 > 4 is false) names no format. *out is left
// untouched when the result is false.
bool formatOf(const std::string& path, Format* out) {
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return path.size() > n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
    };
    if (endsWith(".svg")) *out = Format::Svg;
    else if (endsWith(".csv")) *out = Format::Csv;
    else return false;
    return true;
}

// Tries 6 to 17 significant digits and stops at the first text that strtod reads back exactly; 17
// are enough for every finite double. %g drops trailing zeros, so 0.5 stays "0.5", while 1/3 needs
// 16 digits. NaN never equals itself, so it runs through all the rounds and still ends as a NaN
// text.
std::string number(double v) {
    char text[40];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

namespace {

// Colours of the curves, in order (the legend repeats them past the end).
constexpr int kCurveColours[][3] = {
    {31, 119, 180}, {214, 39, 40}, {44, 160, 44}, {148, 103, 189}, {255, 127, 14}, {23, 190, 207}};
constexpr int kColourCount = sizeof kCurveColours / sizeof kCurveColours[0];
// Slots in PLplot's colour map 0. The curve colours come last, so adding one to the table above
// only lengthens the map.
constexpr int kBackground = 0, kInk = 1, kGrid = 2, kFirstCurve = 3;
// Marker glyphs, by Marker::symbol.
constexpr const char* kMarkerSymbols[] = {"○", "△", "●"};

// PLplot reads '#' as its escape character; "##" is a plain '#'.
std::string plain(const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '#' ? std::string("##") : std::string(1, ch);
    return out;
}

// With six colours, curve 6 gets slot 3 + 6 % 6 = 3, the same as curve 0.
int curveColour(size_t k) { return kFirstCurve + static_cast<int>(k % kColourCount); }

// Decade labels on a logarithmic axis: 10, 100, 1k, 10k.
void decadeLabel(PLINT, PLFLT value, char* label, PLINT length, PLPointer) {
    // PLplot passes the axis position, which is the exponent: 2 gives "100", 4 gives "10k".
    const double v = std::pow(10.0, value);
    if (v >= 1000.0) std::snprintf(label, static_cast<size_t>(length), "%gk", v / 1000.0);
    else std::snprintf(label, static_cast<size_t>(length), "%g", v);
}

double toAxis(const Picture& p, double x) { return p.logX ? std::log10(x) : x; }

// Collects points into unbroken runs and draws each run as one line. A NaN or, with breakJumps, a
// large step ends the run.
void drawCurve(plstream& pls, const Picture& picture, const Panel& panel, const Curve& c, int colour) {
    // Values past the panel (±inf included) are drawn just past its edge and clipped there.
    const double span = panel.yMax - panel.yMin;
    // One panel height of room on each side keeps the coordinates finite: a panel from -60 to 20
    // clamps to -140 and 100.
    const double low = panel.yMin - span, high = panel.yMax + span;
    std::vector<PLFLT> xs, ys;
    auto flush = [&] {
        // A run of one point has no line to draw; it shows only if the curve has dots.
        if (xs.size() > 1) pls.line(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        xs.clear();
        ys.clear();
    };
    pls.col0(colour);
    pls.width(c.dots ? 1.0 : 2.0);
    for (size_t i = 0; i < c.x.size(); ++i) {
        // Must come before the clamp: fmax and fmin ignore a NaN operand, so the gap would become
        // a point at the lower limit.
        if (std::isnan(c.y[i])) {
            flush();
            continue;
        }
        const double y = std::fmin(std::fmax(c.y[i], low), high);
        // On a phase panel from -180 to 180, a step from 179 to -179 is 358, more than 180, so a
        // new run starts instead of a vertical stroke.
        if (c.breakJumps && !ys.empty() && std::fabs(y - ys.back()) > span / 2) flush();
        xs.push_back(toAxis(picture, c.x[i]));
        ys.push_back(y);
    }
    flush();
    if (c.dots)
        for (size_t i = 0; i < c.x.size(); ++i) {
            PLFLT x = toAxis(picture, c.x[i]), y = c.y[i];
            // Tests the unclamped value, so points outside the panel get no dot; NaN fails both
            // comparisons.
            if (y >= panel.yMin && y <= panel.yMax) pls.string(1, &x, &y, kMarkerSymbols[2]);
        }
}

// Rows the legend needs: the first panel's curves, then the marker kinds.
size_t legendRows(const Picture& picture) {
    // Must count the same rows as drawLegend adds, because writeSvg reserves the legend's height
    // from this number. At least one panel is required.
    size_t rows = picture.panels.front().curves.size();
    for (const std::string& name : picture.panels.front().markerNames) rows += name.empty() ? 0 : 1;
    return rows;
}

// The legend, in the current viewport's upper left corner.
void drawLegend(plstream& pls, const Picture& picture) {
    const Panel& top = picture.panels.front();
    std::vector<std::string> texts;
    std::vector<PLINT> opts, colours;
    std::vector<PLFLT> widths;
    std::vector<const char*> symbols;
    for (size_t k = 0; k < top.curves.size(); ++k) {
        const Curve& c = top.curves[k];
        texts.push_back(plain(c.name));
        opts.push_back(c.dots ? PL_LEGEND_LINE | PL_LEGEND_SYMBOL : PL_LEGEND_LINE);
        colours.push_back(curveColour(k));
        widths.push_back(c.dots ? 1.0 : 2.0);
        // Filled for plain lines as well, to keep the arrays the same length; without
        // PL_LEGEND_SYMBOL the entry is not drawn.
        symbols.push_back(kMarkerSymbols[2]);
    }
    for (size_t s = 0; s < top.markerNames.size(); ++s) {
        // An empty name skips the row but keeps the index, so the second name still gets the
        // second glyph.
        if (top.markerNames[s].empty()) continue;
        texts.push_back(plain(top.markerNames[s]));
        opts.push_back(PL_LEGEND_SYMBOL);
        colours.push_back(kInk);
        widths.push_back(1.0);
        symbols.push_back(kMarkerSymbols[s]);
    }
    const size_t n = texts.size();
    if (n == 0) return;
    std::vector<const char*> textPtrs;
    // Taken only once texts is complete: growing the vector could move the strings and leave these
    // pointers dangling.
    for (const std::string& t : texts) textPtrs.push_back(t.c_str());
    std::vector<PLINT> styles(n, 1), symbolNumbers(n, 1), textColours(n, kInk);
    std::vector<PLFLT> symbolScales(n, 1.0);
    PLFLT width = 0, height = 0;
    pls.legend(&width, &height, 0, PL_POSITION_TOP | PL_POSITION_LEFT | PL_POSITION_INSIDE, 0.0, 0.0, 0.06,
               kBackground, kInk, 1, 0, 0, static_cast<PLINT>(n), opts.data(), 0.8, 0.85, 2.2, 0.0,
               textColours.data(), textPtrs.data(), nullptr, nullptr, nullptr, nullptr, colours.data(),
               styles.data(), widths.data(), colours.data(), symbolScales.data(), symbolNumbers.data(),
               symbols.data());
}

// PLplot ends the process on an error of its own (plexit); the handler
// names the file, removes the unfinished one and gives the exit status.
const PendingFile* drawing = nullptr;
const std::string* drawingTarget = nullptr;

int plplotFailed(const char* message) {
    // plexit ends the process through exit, which does not destroy writeSvg's local PendingFile,
    // so the temporary file is removed by hand.
    if (drawing) std::remove(drawing->temp().c_str());
    std::fprintf(stderr, "kvhost: cannot write %s: PLplot: %s\n", drawingTarget ? drawingTarget->c_str() : "the picture",
                 message ? message : "error");
    return kFile;
}

// Whether PLplot can write SVG; without the device it would ask on stdin.
bool hasSvgDevice() {
    constexpr int kMost = 64;
    const char* menus[kMost];
    const char* names[kMost];
    const char** menuList = menus;
    const char** nameList = names;
    // Goes in as the capacity of the arrays and comes back as the number of devices listed.
    int count = kMost;
    plgDevs(&menuList, &nameList, &count);
    for (int k = 0; k < count; ++k)
        if (std::strcmp(names[k], "svg") == 0) return true;
    return false;
}

}  // namespace

// Gives the drawn file its name: 0, or the printed error's status.
int commitDrawn(PendingFile& file) {
    struct stat st {};
    // A missing or empty temporary file counts as a failure, and commit is not reached.
    if (stat(file.temp().c_str(), &st) != 0 || st.st_size == 0)
        return report(fileError("write", file.target(), "nothing was written"));
    return report(file.commit());
}

int writeSvg(const Picture& picture, const std::string& path) {
    std::unique_ptr<PendingFile> pending;
    if (Outcome o = PendingFile::open(path, &pending); !o) return report(o);
    PendingFile& file = *pending;
    close(file.releaseFd());  // PLplot opens the file by its name
    // The layout in SVG units: title, panels with their tick labels, the x
    // label, then the legend, one row per entry.
    const size_t panels = picture.panels.size();
    const double topPx = 45, panelPx = 230, gapPx = 45, xLabelPx = 60, rowPx = 32, bottomPx = 12;
    const double legendPx = rowPx * static_cast<double>(legendRows(picture));
    // Two panels and three legend rows give 45 + 460 + 45 + 60 + 96 + 12 = 718. With no panels,
    // panels - 1 would wrap around, so there must be at least one.
    const double pagePx = topPx + panelPx * static_cast<double>(panels) + gapPx * static_cast<double>(panels - 1) +
                          xLabelPx + legendPx + bottomPx;
    const double left = 0.1, right = 0.97;
    drawing = &file;
    drawingTarget = &path;
    {
        plstream pls;
        // Installed before the device is set up, so that errors during setup reach the handler as
        // well.
        pls.sexit(plplotFailed);
        if (!hasSvgDevice())
            return report(fileError("write", path, "PLplot has no svg device here (Debian: libplplot17)"));
        pls.sdev("svg");
        pls.sfnam(file.temp().c_str());
        pls.spage(0, 0, 800, static_cast<PLINT>(pagePx), 0, 0);
        pls.scolbg(255, 255, 255);
        // The map is sized before its slots are set: 3 + 6 = 9 entries, indices 0 to 8.
        pls.scmap0n(kFirstCurve + kColourCount);
        pls.scol0(kInk, 0, 0, 0);
        pls.scol0(kGrid, 210, 210, 210);
        for (int k = 0; k < kColourCount; ++k)
            pls.scol0(kFirstCurve + k, kCurveColours[k][0], kCurveColours[k][1], kCurveColours[k][2]);
        // Device, file name and page size take effect here, so they have to be set earlier.
        pls.init();
        pls.adv(0);
        pls.schr(0, 1.0);
        if (picture.logX) pls.slabelfunc(decadeLabel, nullptr);

        // On a logarithmic axis xMin must be above 0, or the window's edge is not finite.
        const double x0 = toAxis(picture, picture.xMin), x1 = toAxis(picture, picture.xMax);
        // "l" makes the ticks logarithmic and "o" sends the labels through decadeLabel; the two
        // belong together.
        const std::string xopt = picture.logX ? "bcnostl" : "bcnst";
        const std::string gridopt = picture.logX ? "ghl" : "g";
        for (size_t k = 0; k < panels; ++k) {
            const Panel& panel = picture.panels[k];
            // Viewports are fractions of the page measured from the bottom. On a page of 718, the
            // second panel's top is 1 - 320/718, about 0.554, and its bottom about 0.234.
            const double yTop = 1.0 - (topPx + static_cast<double>(k) * (panelPx + gapPx)) / pagePx;
            pls.vpor(left, right, yTop - panelPx / pagePx, yTop);
            pls.wind(x0, x1, panel.yMin, panel.yMax);
            pls.col0(kGrid);
            pls.width(0.5);
            // The grid goes down first so that frame and curves lie over it, with the frame's own
            // tick spacing so that the lines meet the labels.
            pls.box(gridopt.c_str(), 0, 0, "g", panel.yTick, 0);
            pls.col0(kInk);
            pls.width(1.0);
            pls.box(xopt.c_str(), 0, 0, "bcnstv", panel.yTick, 0);
            pls.mtex("l", 4.5, 0.5, 0.5, plain(panel.yLabel).c_str());
            if (k + 1 == panels) pls.mtex("b", 3.0, 0.5, 0.5, plain(picture.xLabel).c_str());
            if (k == 0) pls.mtex("t", 1.5, 0.5, 0.5, plain(picture.title).c_str());
            for (size_t c = 0; c < panel.curves.size(); ++c)
                drawCurve(pls, picture, panel, panel.curves[c], curveColour(c));
            for (const Marker& m : panel.markers) {
                PLFLT x = toAxis(picture, m.x), y = m.y;
                pls.col0(curveColour(m.curve));
                // The symbol is used unchecked as an index, so it must be 0 to 2.
                pls.string(1, &x, &y, kMarkerSymbols[m.symbol]);
            }
        }
        // The strip reserved at the foot of the page, above the bottom margin.
        pls.vpor(0.02, right, bottomPx / pagePx, (bottomPx + legendPx) / pagePx);
        pls.wind(0, 1, 0, 1);
        drawLegend(pls, picture);
    }  // the stream ends here and closes the file
    drawing = nullptr;
    drawingTarget = nullptr;
    // Has to follow the stream's end: until the file is closed, its text may still be buffered and
    // the size test would misjudge it.
    return commitDrawn(file);
}

int writeCsv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
             const std::string& path) {
    std::unique_ptr<PendingFile> pending;
    if (Outcome o = PendingFile::open(path, &pending); !o) return report(o);
    PendingFile& file = *pending;
    std::FILE* f = fdopen(file.releaseFd(), "w");
    if (!f) return report(fileError("write", path, std::strerror(errno)));
    auto line = [f](const std::vector<std::string>& cells) {
        // Cells are written as they are, without quoting, so they must not contain commas or line
        // breaks.
        for (size_t k = 0; k < cells.size(); ++k) std::fprintf(f, k ? ",%s" : "%s", cells[k].c_str());
        std::fputc('\n', f);
    };
    line(header);
    for (const auto& row : rows) line(row);
    // Read before fclose, after which f is no longer valid. fclose can fail too, when the last
    // buffered text does not fit on the disk, so both results count.
    const bool written = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !written) return report(fileError("write", path, std::strerror(errno)));
    return commitDrawn(file);
}

}  // namespace kvhost::pictures
