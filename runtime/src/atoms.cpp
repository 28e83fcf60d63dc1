// Symbols and atoms: the symbol table, the number rules, and atoms and
// messages as text (the host's tokeniser and printer).
#include "atoms.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace kv {

// Each text maps to one record, so two symbols of equal text are the same pointer and selectors
// can be compared by address.
t_symbol* intern(const char* text) {
    struct Rec {
        std::string text;
        t_symbol sym;
    };
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<Rec>>;  // never freed
    std::string key = text ? text : "";
    auto it = table->find(key);
    if (it == table->end()) {
        auto rec = std::make_unique<Rec>();
        rec->text = key;
        // s_name points into the record's own string, and a short string keeps its characters
        // inside the object. The record must therefore stay at one address, which the unique_ptr
        // ensures when the table rehashes, and its text must not change.
        rec->sym.s_name = rec->text.c_str();
        it = table->emplace(key, std::move(rec)).first;
    }
    return &it->second->sym;
}

t_int32 intOf(const t_atom& a) {
    if (a.a_type == A_LONG) return a.a_w.w_long;
    double v = a.a_w.w_float;
    // NaN fails both range tests below and would reach the cast, which is undefined for it. The
    // range tests keep out-of-range values from the cast for the same reason.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<t_int32>(v);
}

t_atom intAtom(t_int32 v) {
    t_atom a{};
    a.a_type = A_LONG;
    a.a_w.w_long = v;
    return a;
}

t_atom floatAtom(float v) {
    t_atom a{};
    a.a_type = A_FLOAT;
    a.a_w.w_float = v;
    return a;
}

t_atom symAtom(const char* text) {
    t_atom a{};
    a.a_type = A_SYM;
    a.a_w.w_sym = intern(text);
    return a;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [sign] digits
bool readsAsInteger(const std::string& t) {
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A lone "-" or "+" has no digits and ends up a symbol.
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (!isDigit(t[i])) return false;
    return true;
}

// [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
bool readsAsDecimal(const std::string& t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    size_t intDigits = 0, fracDigits = 0;
    while (i < n && isDigit(t[i])) ++i, ++intDigits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && isDigit(t[i])) ++i, ++fracDigits;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." and "-." do not.
    if (intDigits + fracDigits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        size_t expDigits = 0;
        while (i < n && isDigit(t[i])) ++i, ++expDigits;
        // "1e" and "1e+" are refused here and become symbols.
        if (expDigits == 0) return false;
    }
    // The whole token must be used up. This grammar also keeps out words strtof would accept, such
    // as "inf", "nan" and "0x10", which stay symbols.
    return i == n;
}

t_atom tokenAtom(const std::string& t) {
    if (readsAsInteger(t)) {
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // make a good integer look out of range.
        errno = 0;
        long long v = std::strtoll(t.c_str(), nullptr, 10);
        // "2147483647" stays an integer; "2147483648" fits long long but not 32 bits and becomes a
        // float atom.
        if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) return intAtom(static_cast<t_int32>(v));
        return floatAtom(std::strtof(t.c_str(), nullptr));
    }
    if (readsAsDecimal(t)) return floatAtom(std::strtof(t.c_str(), nullptr));
    return symAtom(t.c_str());
}

}  // namespace

Atoms parseAtoms(std::string_view text) {
    Atoms out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing white space leaves start equal to i, so tokenAtom does not get an empty token.
        if (i > start) out.push_back(tokenAtom(std::string(text.substr(start, i - start))));
    }
    return out;
}

// The fewest significant digits that read back to the same float, in
// fixed notation for exponents -4 .. 15 and in exponent notation beyond.
std::string formatFloat(float v) {
    // NaN equals nothing, so the search below could not match it; NaN and the infinities have no
    // digits to count either.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    int prec = 1;
    // "%.*e" with prec - 1 decimals prints prec significant digits. Nine digits suffice for a
    // 32-bit float, so the loop tests 1 to 8 and falls through to 9 untested.
    for (; prec < 9; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*e", prec - 1, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    // When no shorter form matched, buf still holds the 8-digit text, so it is printed again with
    // the final precision.
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, static_cast<double>(v));
    // Taken from the printed text, so it includes any carry from rounding. 1234.5 prints as
    // "1.2345e+03" with prec 5, giving exponent 3 and 5 - 1 - 3 = 1 decimal: "1234.5".
    int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    if (exponent >= -4 && exponent < 16)
        std::snprintf(buf, sizeof buf, "%.*f", std::max(0, prec - 1 - exponent), static_cast<double>(v));
    else
        std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(v));
    std::string s = buf;
    // 1000 comes out as "1000" and gains a point, so parseAtoms reads "1000." back as a float atom
    // and not an integer.
    if (s.find_first_of(".e") == std::string::npos) s += '.';
    return s;
}

std::string formatAtom(const t_atom& a) {
    switch (a.a_type) {
    case A_LONG: return std::to_string(a.a_w.w_long);
    case A_FLOAT: return formatFloat(a.a_w.w_float);
    case A_SYM: return a.a_w.w_sym && a.a_w.w_sym->s_name ? a.a_w.w_sym->s_name : "";
    default: return "?";
    }
}

std::string formatAtoms(const Atoms& atoms) {
    std::string s;
    for (size_t i = 0; i < atoms.size(); ++i) {
        if (i) s += ' ';
        s += formatAtom(atoms[i]);
    }
    return s;
}

Result<Message> parseMessage(std::string_view text) {
    Result<Message> r;
    // an inlet prefix "N:" stands alone or before the selector ("1:500", "1: 500")
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t d = i;
    while (d < text.size() && isDigit(text[d])) ++d;
    if (d > i && d < text.size() && text[d] == ':') {
        std::string n(text.substr(i, d - i));
        // At most four digits, leading zeros included, which keeps atoi within int. Whether the
        // box has that inlet is checked later, in Box::send.
        if (n.size() > 4) {
            r.error = "inlet number too large: " + n;
            return r;
        }
        r.value.inlet = std::atoi(n.c_str());
        text.remove_prefix(d + 1);
    }
    Atoms atoms = parseAtoms(text);
    // Also reached by an inlet prefix with nothing after it, such as "1:".
    if (atoms.empty()) {
        r.error = "empty message";
        return r;
    }
    // Only the first atom decides. "500" is an int message, "1 2 a" a list, and the leading number
    // stays among the arguments.
    if (isNumber(atoms[0])) {
        if (atoms.size() == 1)
            r.value.selector = intern(atoms[0].a_type == A_LONG ? "int" : "float");
        else
            r.value.selector = intern("list");
        r.value.args = std::move(atoms);
    } else {
        // A leading symbol is the selector and leaves the arguments, so "list 1 2" and "1 2" give
        // the same message.
        r.value.selector = atoms[0].a_w.w_sym;
        r.value.args.assign(atoms.begin() + 1, atoms.end());
    }
    return r;
}

std::string formatEvent(const Event& e) {
    switch (e.kind) {
    case Event::Post: return "post: " + e.text;
    case Event::Error: return "error: " + e.text;
    case Event::Outlet: break;
    }
    std::string s = "out " + std::to_string(e.outlet) + ": ";
    // A null selector prints as "list"; with no atoms the line ends there, as in "out 0: list".
    s += e.selector ? e.selector->s_name : "list";
    if (!e.atoms.empty()) s += ' ' + formatAtoms(e.atoms);
    return s;
}

}  // namespace kv
