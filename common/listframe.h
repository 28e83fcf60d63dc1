/* listframe.h -- the frame shared by the list curve generators
 * (kv.bellcurve, kv.scurve, kv.rampcurve): creation arguments, number
 * dispatch by inlet, "set", "allbang", assist texts, integer rounding and
 * the output as a "list" message.
 *
 * A generator's record carries these members, under these names:
 *
 *   t_atom out_atoms[LISTFRAME_MAX];  the output list, atom i = element i
 *   t_int32 count;                    elements sent, 0 .. LISTFRAME_MAX
 *   short out_type;                   A_LONG or A_FLOAT, for every element
 *   short allbang;                    non-zero: numbers at inlets 1.. send too
 *   t_int32 inlet_number;             written by the proxy inlets
 *   void *outlet;                     the only outlet
 *
 * and one float parameter per inlet, which the generator's own parameter
 * routine finds by inlet number. Creation argument k (from 1) is the
 * parameter of inlet k - 1; the argument after the last parameter is the
 * count; later arguments are ignored.
 *
 * A generator computes each element from its formula, with its 32-bit rounding
 * points; only an element that comes out non-finite is computed again by
 * listframe_between, and every element is stored by listframe_store, so
 * that no list carries a non-finite value or one of the wrong sign.
 *
 * Each handler of a generator calls the routine of the same role here;
 * the number routines say whether the list is to be sent, and the
 * generator then sends it with its own bang handler.
 */
/* Written in the list plug-ins' C layout (bellcurve/.clang-format), which the
 * other headers here do not share, so clang-format leaves this file as it is. */
/* clang-format off */
#ifndef KV_LISTFRAME_H
#define KV_LISTFRAME_H

#include <float.h>
#include <math.h>
#include <string.h>

#include "ext.h"

enum {
    LISTFRAME_MAX = 256,   /* elements the output list holds at most */
    LISTFRAME_PARAMS = 4   /* float parameters (= inlets) at most */
};

/* What the frame needs to know of one generator class. */
template <class T>
struct listframe_class {
    const char *name;                 /* class name, first word of every console text */
    long nparams;                     /* float parameters = inlets, 1 .. LISTFRAME_PARAMS */
    long nscanned;                    /* leading creation arguments the type scan checks */
    float initial[LISTFRAME_PARAMS];  /* defaults by inlet, for missing or unusable arguments */
    float lowest[LISTFRAME_PARAMS];   /* creation and numbers raise a parameter to this; -INFINITY: none */
    t_int32 initial_count;            /* default count */
    const char *inlet_assist[LISTFRAME_PARAMS];
    const char *outlet_assist;
    float *(*param)(T *x, long n);    /* member of inlet n, 0 .. nparams - 1 */
};

/* v to the nearest integer, halves to the larger one: floor(v + 0.5).
 * Outside the 32-bit range the result is the nearest end of it, and NaN
 * gives 0, so that no conversion is ever out of range. */
static inline t_int32 listframe_round(double v)
{
    double r = floor(v + 0.5);

    if (r != r)
        return 0;
    if (r >= 2147483647.0)
        return 2147483647;
    if (r <= -2147483648.0)
        return (t_int32)(-2147483647 - 1);
    return (t_int32)r;
}

/* Writes element value v into an atom of the instance's output type.
 * A float is held to the float range (-FLT_MAX .. FLT_MAX), which changes
 * only a v whose 32-bit rounding would be infinite; a NaN, the element of a
 * NaN parameter, goes out as 0 in either type. */
static inline void listframe_store(t_atom *a, short out_type, double v)
{
    if (v != v)
        v = 0.0;
    if (out_type == A_FLOAT)
        a->a_w.w_float = (float)fmin(fmax(v, -(double)FLT_MAX), (double)FLT_MAX);
    else
        a->a_w.w_long = listframe_round(v);
}

/* The element a + u (b - a), 0 <= u <= 1 (u = 0 gives a, u = 1 gives b), in
 * double: the form a generator falls back on where its own arithmetic
 * overflows a float or meets an infinite end. An infinite end stands for a
 * value beyond every float, so wherever it has any weight the element is
 * infinite with its sign (both ends infinite: the sign of the heavier one,
 * 0 halfway), for listframe_store to hold to the output range. A NaN in
 * a, b or u gives NaN. */
static inline double listframe_between(double a, double b, double u)
{
    double pull;

    if (!(isinf(a) || isinf(b)) || a != a || b != b || u != u)
        return a + u * (b - a);
    pull = (isinf(a) ? (1.0 - u) * copysign(1.0, a) : 0.0) + (isinf(b) ? u * copysign(1.0, b) : 0.0);
    if (pull != 0.0)
        return copysign(INFINITY, pull);
    return (isinf(a) ? 0.0 : (1.0 - u) * a) + (isinf(b) ? 0.0 : u * b);
}

/* A count from a creation argument: an integer as it is, a float truncated
 * toward zero; above LISTFRAME_MAX it becomes LISTFRAME_MAX. Returns 0 for
 * a count below zero (or a NaN), which refuses the instance. */
static inline int listframe_count(const t_atom *a, t_int32 *count)
{
    if (a->a_type == A_LONG) {
        *count = a->a_w.w_long;
    } else if (a->a_type == A_FLOAT) {
        double t = trunc((double)a->a_w.w_float);

        if (t != t || t < 0.0)
            return 0;
        *count = t > (double)LISTFRAME_MAX ? LISTFRAME_MAX : (t_int32)t;
    }
    if (*count > LISTFRAME_MAX)
        *count = LISTFRAME_MAX;
    return *count >= 0;
}

/* The constructor: type scan, parameters, count, inlets and outlet.
 * The arguments are checked before the record is made, so a refused box
 * leaves nothing behind. */
template <class T>
T *listframe_new(t_class *c, const listframe_class<T> *fc, short argc, const t_atom *argv)
{
    float values[LISTFRAME_PARAMS];
    t_int32 count = fc->initial_count;
    short out_type = A_LONG;
    long n = argc < 0 ? 0 : argc;
    long i;
    T *x;

    /* float output when one of the scanned arguments is a float; an
     * argument of another kind before the first float is refused */
    for (i = 0; i < n && i < fc->nscanned; i++) {
        if (argv[i].a_type == A_FLOAT) {
            out_type = A_FLOAT;
            break;
        }
        if (argv[i].a_type != A_LONG) {
            error("%s: Invalid argument(s)", fc->name);
            return 0;
        }
    }

    /* an unscanned argument that is not a number leaves the default */
    for (i = 0; i < fc->nparams; i++) {
        values[i] = fc->initial[i];
        if (i < n && argv[i].a_type == A_LONG)
            values[i] = (float)argv[i].a_w.w_long;
        else if (i < n && argv[i].a_type == A_FLOAT)
            values[i] = argv[i].a_w.w_float;
        if (values[i] < fc->lowest[i])
            values[i] = fc->lowest[i];
    }
    if (fc->nparams < n && !listframe_count(&argv[fc->nparams], &count)) {
        error("%s: Invalid argument(s)", fc->name);
        return 0;
    }

    x = (T *)newobject(c);
    if (!x)
        return 0;
    for (i = 0; i < LISTFRAME_MAX; i++) {
        x->out_atoms[i].a_type = out_type;
        x->out_atoms[i].a_w.w_ptr = 0;
    }
    for (i = 0; i < fc->nparams; i++)
        *fc->param(x, i) = values[i];
    x->count = count;
    x->out_type = out_type;
    x->allbang = 0;
    x->inlet_number = 0;
    for (i = fc->nparams - 1; i > 0; i--)
        proxy_new(x, i, &x->inlet_number);
    x->outlet = outlet_new(x, 0);
    return x;
}

/* An int: stored by inlet, the limit compared with the integer itself.
 * Returns non-zero when the list is to be sent. */
template <class T>
int listframe_int(T *x, const listframe_class<T> *fc, t_int32 v)
{
    long n = x->inlet_number;
    int send = 0;

    if (n >= 0 && n < fc->nparams) {
        float *p = fc->param(x, n);

        *p = (double)v < (double)fc->lowest[n] ? fc->lowest[n] : (float)v;
        send = n == 0 || x->allbang;
    }
    x->inlet_number = 0;
    return send;
}

/* A float: stored by inlet as a 32-bit float, the limit compared with the
 * stored value. A NaN is stored as it comes (no limit is below it).
 * Returns non-zero when the list is to be sent. */
template <class T>
int listframe_float(T *x, const listframe_class<T> *fc, double v)
{
    long n = x->inlet_number;
    int send = 0;

    if (n >= 0 && n < fc->nparams) {
        float *p = fc->param(x, n);

        *p = (float)v;
        if (*p < fc->lowest[n])
            *p = fc->lowest[n];
        send = n == 0 || x->allbang;
    }
    x->inlet_number = 0;
    return send;
}

/* "set": the first atom, a number, stored by inlet without limit; nothing
 * is sent. The inlet number goes back to 0 on the refused path too, since
 * the leftmost inlet does not rewrite it in every host. */
template <class T>
void listframe_set(T *x, const listframe_class<T> *fc, short argc, const t_atom *argv)
{
    long n = x->inlet_number;

    if (argc < 1 || (argv[0].a_type != A_LONG && argv[0].a_type != A_FLOAT)) {
        error("%s: Wrong argument for set message", fc->name);
    } else if (n >= 0 && n < fc->nparams) {
        float *p = fc->param(x, n);

        *p = argv[0].a_type == A_LONG ? (float)argv[0].a_w.w_long : argv[0].a_w.w_float;
    }
    x->inlet_number = 0;
}

/* "allbang": the integer's low 16 bits, so 65536 turns it off. */
template <class T>
void listframe_allbang(T *x, t_int32 v)
{
    x->allbang = (short)(unsigned short)((unsigned)v & 0xffffu);
}

/* "assist": kind 1 the inlet text (unknown inlets leave the buffer as it
 * is), kind 2 the outlet text whatever the index. */
template <class T>
void listframe_assist(const listframe_class<T> *fc, long kind, long index, char *text)
{
    if (kind == 1 && index >= 0 && index < fc->nparams)
        strcpy(text, fc->inlet_assist[index]);
    else if (kind == 2)
        strcpy(text, fc->outlet_assist);
}

/* Sends the list: the first count atoms, as a "list" message. */
template <class T>
void listframe_send(T *x)
{
    outlet_anything(x->outlet, gensym("list"), (short)x->count, x->out_atoms);
}

#endif
