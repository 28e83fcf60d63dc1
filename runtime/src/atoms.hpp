// Symbols and atoms inside the library: the symbol table behind gensym and
// the number rules every part reads atoms by.
#pragma once

#include "kv/runtime.hpp"

namespace kv {

// The one symbol of the text (null reads as ""); symbols live as long as
// the process, since atoms anywhere may point at them.
t_symbol* intern(const char* text);

inline bool isNumber(const t_atom& a) { return a.a_type == A_LONG || a.a_type == A_FLOAT; }

inline double numberOf(const t_atom& a) {
    return a.a_type == A_LONG ? static_cast<double>(a.a_w.w_long) : static_cast<double>(a.a_w.w_float);
}

// An integer atom's value; a float's truncated toward zero, held to the
// 32-bit range, NaN giving 0.
t_int32 intOf(const t_atom& a);

}  // namespace kv
