// kvhost response and plot, end to end: the numbers they write against the
// filters' closed-form designs and the curves' own formulas, the SVG read
// by a real XML parser, and the errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

constexpr double kPi = 3.141592653589793;
// The 32-bit coefficients and recurrence move the response against the
// double design: at most 2.2e-3 dB and 0.035 degrees over the band for the
// cases below (kv.flatband~ 440 100, where the 32-bit centre term d shifts
// the centre by a few mHz on a phase slope of 26 degrees per Hz).
constexpr double kDbTolerance = 0.01;
constexpr double kDegTolerance = 0.05;
constexpr double kBand = 40.0;  // compared where the design is within 40 dB of its peak

using Cplx = std::complex<double>;

// A scratch folder for the output files, removed afterwards.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/kv-pictures-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A CSV file as its header line and rows of numbers.
struct Table {
    std::string header;
    std::vector<std::vector<double>> rows;
};

Table readCsv(const std::string& path) {
    Table t;
    std::vector<std::string> lines = kvtest::splitLines(slurp(path));
    if (lines.empty()) return t;
    t.header = lines[0];
    for (size_t k = 1; k < lines.size(); ++k) {
        std::vector<double> row;
        std::stringstream cells(lines[k]);
        std::string cell;
        while (std::getline(cells, cell, ',')) row.push_back(std::strtod(cell.c_str(), nullptr));
        t.rows.push_back(row);
    }
    return t;
}

// Runs kvhost with "-o FILE.csv" added and reads the table back (empty
// when the run failed).
Table runCsv(std::vector<std::string> args) {
    Scratch scratch;
    const std::string csv = scratch.file("t.csv");
    args.insert(args.end(), {"-o", csv});
    const int status = kvtest::kvhost(args, nullptr);
    EXPECT_EQ(status, 0) << args[1];
    return status == 0 ? readCsv(csv) : Table{};
}

// ---------------------------------------------------------------- designs, in double

// Second-order lowpass, bilinear and prewarped: c = 1/tan(π·fc/sr).
Cplx lowpass(double fc, double sr, double hz) {
    const double c = 1.0 / std::tan(kPi * fc / sr), s2 = std::sqrt(2.0);
    const double a0 = 1.0 / (1.0 + s2 * c + c * c), b1 = 2.0 * a0 * (1.0 - c * c), b2 = a0 * (1.0 - s2 * c + c * c);
    const Cplx z1 = std::polar(1.0, -2.0 * kPi * hz / sr);
    return a0 * (1.0 + 2.0 * z1 + z1 * z1) / (1.0 + b1 * z1 + b2 * z1 * z1);
}

// Bandpass: c = 1/tan(π·(f/Q)/sr), d = 2cos(2πf/sr), H = a0(1 − z⁻²)/(1 + b1 z⁻¹ + b2 z⁻²).
Cplx bandpass(double f, double q, double sr, double hz) {
    const double c = 1.0 / std::tan(kPi * (f / q) / sr), d = 2.0 * std::cos(2.0 * kPi * f / sr);
    const double a0 = 1.0 / (1.0 + c), b1 = -a0 * c * d, b2 = a0 * (c - 1.0);
    const Cplx z1 = std::polar(1.0, -2.0 * kPi * hz / sr);
    return a0 * (1.0 - z1 * z1) / (1.0 + b1 * z1 + b2 * z1 * z1);
}

struct DesignCase {
    std::string box;
    double sr;
    std::function<Cplx(double hz)> design;
};

void PrintTo(const DesignCase& c, std::ostream* os) { *os << c.box << " at " << c.sr << " Hz"; }

class ResponseDesign : public testing::TestWithParam<DesignCase> {};

TEST_P(ResponseDesign, CsvMatchesTheClosedForm) {
    const DesignCase& c = GetParam();
    const Table t = runCsv({"response", c.box, "--sr", std::to_string(int(c.sr))});
    EXPECT_EQ(t.header, "hz,db,deg");
    ASSERT_GE(t.rows.size(), 200u);
    EXPECT_DOUBLE_EQ(t.rows.front()[0], 10.0);
    EXPECT_DOUBLE_EQ(t.rows.back()[0], c.sr / 2);

    double peak = -INFINITY;
    for (const auto& row : t.rows) peak = std::fmax(peak, 20 * std::log10(std::abs(c.design(row[0]))));
    const double step = std::log(t.rows[1][0] / t.rows[0][0]);
    size_t compared = 0;
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const auto& row = t.rows[i];
        ASSERT_EQ(row.size(), 3u);
        if (i > 0) {
            EXPECT_NEAR(std::log(row[0] / t.rows[i - 1][0]), step, 1e-9) << "not log-spaced at " << row[0];
        }
        const Cplx h = c.design(row[0]);
        const double db = 20 * std::log10(std::abs(h));
        if (db < peak - kBand) continue;
        ++compared;
        EXPECT_NEAR(row[1], db, kDbTolerance) << row[0] << " Hz";
        const double deg = std::arg(h) * 180 / kPi;
        EXPECT_NEAR(std::remainder(row[2] - deg, 360.0), 0.0, kDegTolerance) << row[0] << " Hz";
    }
    EXPECT_GE(compared, 40u) << "too few frequencies in the band";
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ResponseDesign,
    testing::Values(DesignCase{"kv.flatlow~ 1000", 44100, [](double hz) { return lowpass(1000, 44100, hz); }},
                    DesignCase{"kv.flatlow~ 5000", 48000, [](double hz) { return lowpass(5000, 48000, hz); }},
                    DesignCase{"kv.flatband~ 1000 2", 44100, [](double hz) { return bandpass(1000, 2, 44100, hz); }},
                    DesignCase{"kv.flatband~ 440 10", 44100, [](double hz) { return bandpass(440, 10, 44100, hz); }},
                    DesignCase{"kv.flatband~ 440 100", 44100, [](double hz) { return bandpass(440, 100, 44100, hz); }},
                    DesignCase{"kv.flatband~ 8000 0.5", 96000,
                               [](double hz) { return bandpass(8000, 0.5, 96000, hz); }}));

// The -3 dB point (half power) of a lowpass whose cutoff came as a
// message: where (tan(πf/sr)/tan(πfc/sr))⁴ = 1, the cutoff.
TEST(Response, MarksTheCrossingOfAMessageSetCutoff) {
    Scratch scratch;
    std::string out;
    ASSERT_EQ(kvtest::kvhost({"response", "kv.flatlow~ 1000", "--at", "1: 2000", "-o", scratch.file("r.csv")}, &out),
              0);
    const double expected = 2000;
    const std::string prefix = "kv.flatlow~ 1000, then 1: 2000: -3 dB at ";
    const size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(std::strtod(out.c_str() + at + prefix.size(), nullptr), expected, 0.05);
}

// The two bands of the crossover add up to an allpass: the sum's magnitude
// is flat, each band is 6.02 dB down at the crossover frequency.
TEST(Response, CrossoverBandsSumFlat) {
    const Table t = runCsv({"response", "kv.bandsplit~ low 2000", "kv.bandsplit~ 2000", "--sum"});
    EXPECT_EQ(t.header, "hz,db,deg,db_2,deg_2,db_3,deg_3");
    ASSERT_GE(t.rows.size(), 200u);
    for (const auto& row : t.rows) {
        ASSERT_EQ(row.size(), 7u);
        EXPECT_NEAR(row[5], 0.0, 0.001) << row[0] << " Hz";
        // Linkwitz-Riley: |L| = 1/(1 + r⁴), |H| = r⁴/(1 + r⁴), r = tan(πf/sr)/tan(π·2000/sr).
        const double r4 = std::pow(std::tan(kPi * row[0] / 44100) / std::tan(kPi * 2000 / 44100), 4);
        const double low = -20 * std::log10(1 + r4), high = 20 * std::log10(r4 / (1 + r4));
        if (low > -kBand) {
            EXPECT_NEAR(row[1], low, kDbTolerance) << row[0] << " Hz";
        }
        if (high > -kBand) {
            EXPECT_NEAR(row[3], high, kDbTolerance) << row[0] << " Hz";
        }
    }
}

// ---------------------------------------------------------------- plot

TEST(Plot, BellcurveListOverIndex) {
    Scratch scratch;
    const std::string csv = scratch.file("p.csv");
    ASSERT_EQ(kvtest::kvhost({"plot", "kv.bellcurve 0 100 2 1 5", "-o", csv}, nullptr), 0);
    EXPECT_EQ(slurp(csv), "x,y\n0,14\n1,61\n2,100\n3,61\n4,14\n");
    // The answer to the last message that got one is drawn.
    ASSERT_EQ(kvtest::kvhost({"plot", "kv.bellcurve 0 100 2 1 5", "bang", "3: set 0", "2: set 1", "bang", "-o", csv},
                             nullptr),
              0);
    EXPECT_EQ(slurp(csv), "x,y\n0,0\n1,100\n2,0\n3,0\n4,0\n");
}

// For the list 1 the table is T1(x) = x, and the normalisation function,
// filled from the centre outward, is |x|.
TEST(Plot, ShapetablePairsOverIndex) {
    const Table t = runCsv({"plot", "kv.shapetable 9", "list 1"});
    EXPECT_EQ(t.header, "x,y,y_2");
    ASSERT_EQ(t.rows.size(), 9u);
    for (size_t j = 0; j < 9; ++j) {
        const double x = j / 4.0 - 1.0;
        EXPECT_EQ(t.rows[j][0], double(j));
        EXPECT_NEAR(t.rows[j][1], x, 1e-6);
        EXPECT_NEAR(t.rows[j][2], std::fabs(x), 1e-6);
    }
}

// line~ starts at 0, ramps to the peak over the attack, then through 63
// equal steps of the decay time to 0.
TEST(Plot, RisefallAsLinePlaysIt) {
    const Table t = runCsv({"plot", "kv.risefall -60 1", "list 0.5 2 300"});
    EXPECT_EQ(t.header, "x,y");
    ASSERT_EQ(t.rows.size(), 65u);
    EXPECT_EQ(t.rows[0], (std::vector<double>{0, 0}));
    EXPECT_NEAR(t.rows[1][0], 2, 1e-6);
    EXPECT_NEAR(t.rows[1][1], 0.5, 1e-7);
    for (size_t p = 1; p <= 62; ++p) {
        EXPECT_NEAR(t.rows[p + 1][0], 2 + 300.0 * p / 63, 1e-4);
        EXPECT_NEAR(t.rows[p + 1][1], 0.5 * std::pow(10, -60.0 / 20 * p / 62), 1e-6);
    }
    EXPECT_NEAR(t.rows[64][0], 302, 1e-4);
    EXPECT_EQ(t.rows[64][1], 0.0);
}

// ---------------------------------------------------------------- SVG

TEST(Pictures, SvgIsWellFormedAndNamesEachBox) {
    ASSERT_EQ(std::system("command -v xmllint >/dev/null"), 0) << "xmllint is missing (scripts/setup.sh installs it)";
    Scratch scratch;
    struct {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        {{"response", "kv.bandsplit~ low 2000", "kv.bandsplit~ 2000", "--sum"},
         {"kv.bandsplit~ low 2000", "kv.bandsplit~ 2000", "sum", "frequency (Hz)", "magnitude (dB)"}},
        {{"plot", "kv.shapetable 64", "list 1 0.5 # 0.25"}, {"transfer function", "normalisation function", "list 1 0.5 # 0.25"}},
        {{"plot", "kv.risefall"}, {"kv.risefall", "time (ms)"}},
    };
    for (auto& c : cases) {
        const std::string svg = scratch.file("p.svg");
        c.args.insert(c.args.end(), {"-o", svg});
        ASSERT_EQ(kvtest::kvhost(c.args, nullptr), 0) << c.args[1];
        EXPECT_EQ(std::system(("xmllint --noout '" + svg + "'").c_str()), 0) << c.args[1];
        std::string text;
        std::FILE* p = popen(("xmllint --xpath '//*[local-name()=\"tspan\"]/text()' '" + svg + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
        for (const std::string& name : c.names) EXPECT_NE(text.find(name), std::string::npos) << name;
        std::remove(svg.c_str());
    }
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    std::vector<std::string> args;
    int status;
    std::string line;  // the one "kvhost: " line, or a part of it
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << "'" << a << "' ";
}

class PictureErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(PictureErrors, OneClearLineAndAStatus) {
    const ErrorCase& c = GetParam();
    Scratch scratch;
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a.rfind("OUT", 0) == 0) a = scratch.file(a.substr(3));
    std::string out;
    EXPECT_EQ(kvtest::kvhost(args, &out, true), c.status);
    std::vector<std::string> ours;
    for (const std::string& line : kvtest::splitLines(out))
        if (line.rfind("kvhost: ", 0) == 0) ours.push_back(line);
    ASSERT_EQ(ours.size(), 1u) << out;
    EXPECT_NE(ours[0].find(c.line), std::string::npos) << ours[0];
    for (const std::string& a : args)
        if (a.rfind(scratch.file(""), 0) == 0) {
            EXPECT_NE(access(a.c_str(), F_OK), 0) << a << " was written";
        }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PictureErrors,
    testing::Values(
        ErrorCase{{"response", "kv.nosuch~ 1", "-o", "OUTr.svg"}, 1, "kv.nosuch~"},
        ErrorCase{{"plot", "kv.nosuch", "-o", "OUTp.csv"}, 1, "kv.nosuch"},
        ErrorCase{{"response", "kv.flatlo~ 1000", "-o", "OUTr.svg"}, 1, "; nearest: kv.flatlow~"},
        ErrorCase{{"plot", "kv.risefal", "-o", "OUTp.svg"}, 1, "; nearest: kv.risefall"},
        ErrorCase{{"response", "kv.bellcurve", "-o", "OUTr.svg"}, 2, "kv.bellcurve is a control class"},
        ErrorCase{{"plot", "kv.flatlow~ 1000", "-o", "OUTp.svg"}, 2, "kv.flatlow~ is a signal class"},
        ErrorCase{{"plot", "kv.rampcurve 0 10 -1", "-o", "OUTp.svg"}, 1, "kv.rampcurve"},
        ErrorCase{{"response", "kv.flatlow~"}, 2, "-o"},
        ErrorCase{{"plot", "kv.bellcurve", "-o", "OUTp.png"}, 2, ".svg or a .csv"},
        ErrorCase{{"response", "kv.flatlow~", "--sr", "10", "-o", "OUTr.svg"}, 2, "--sr"},
        ErrorCase{{"response", "kv.flatlow~", "--sum", "-o", "OUTr.svg"}, 2, "--sum"},
        ErrorCase{{"plot", "kv.bellcurve", "3: set 1", "-o", "OUTp.svg"}, 2, "sent nothing"},
        ErrorCase{{"plot", "kv.bellcurve", "--sr", "48000", "-o", "OUTp.svg"}, 2, "--sr"},
        ErrorCase{{"plot", "kv.bellcurve", "-o", "OUTnone/p.svg"}, 3, "cannot write"},
        ErrorCase{{"response", "kv.flatlow~", "-o", "OUTnone/r.csv"}, 3, "cannot write"}));

}  // namespace
