/* kv.risefall -- an attack/decay envelope kept ready for line~.
 *
 * 64 (target value, ramp time) pairs:
 *   pair 0        A                  in the attack time
 *   pair p, 1..62 A·exp(-k·p)        in decay time / 63 each
 *   pair 63       0                  in decay time / 63
 * with k = ln(10)·(-T)/1240 for a threshold of T dB (T < 0). Since
 * 1240 = 20·62, pair 62 lies exactly T dB below the peak A.
 *
 * inlet 0   "list A attack decay" (sets and sends), "set A attack decay"
 *           (sets only), bang (sends), "threshold T", "steal 0|1"
 * outlet 0  with note stealing on, the float 0 before every envelope; then
 *           the envelope as one list of 128 floats
 *
 * Creation arguments: threshold in dB (default -90), note stealing
 * (0 or absent: on; anything else: off).
 *
 * The list is computed when a parameter changes; a bang does no arithmetic.
 * Peak, attack and decay take any finite value, negative and zero included;
 * non-finite ones are refused like non-numbers, so no list value is ever
 * infinite or NaN.
 */
#include <float.h>
#include <math.h>
#include <string.h>

#include "ext.h"

enum {
    RISEFALL_PAIRS = 64,
    RISEFALL_ATOMS = 2 * RISEFALL_PAIRS
};

typedef struct risefall {
    t_object ob;                     /* the host's object header */
    t_atom env_list[RISEFALL_ATOMS]; /* atom 2p: value of pair p, atom 2p+1: its ramp time */
    float peak;                      /* A, the value of pair 0 */
    float attack_time;               /* ramp time of pair 0 */
    float decay_time;                /* shared equally by pairs 1 to 63 */
    float decay_rate;                /* k, exponent step per decay pair; 0 .. FLT_MAX */
    char steal_flag;                 /* 1: send 0 before every envelope */
    void *env_outlet;                /* the only outlet */
} t_risefall;

static t_class *this_class;

/* Times: pair 0 the attack, pairs 1..63 a 63rd of the decay each. */
static void risefall_t(t_risefall *x)
{
    float d = x->decay_time / 63.0f;
    int p;

    x->env_list[1].a_w.w_float = x->attack_time;
    for (p = 1; p < RISEFALL_PAIRS; p++)
        x->env_list[2 * p + 1].a_w.w_float = d;
}

/* Values: A·exp(-k·p) for p = 0..62 in double, stored as floats; pair 63
 * ends at 0. k is finite and A finite, so every value is finite and at
 * most |A|. */
static void risefall_y(t_risefall *x)
{
    double a = x->peak, k = x->decay_rate;
    int p;

    for (p = 0; p < RISEFALL_PAIRS - 1; p++)
        x->env_list[2 * p].a_w.w_float = (float)(a * exp(-k * (double)p));
    x->env_list[2 * (RISEFALL_PAIRS - 1)].a_w.w_float = 0.0f;
}

static void risefall_bang(t_risefall *x)
{
    if (x->steal_flag)
        outlet_float(x->env_outlet, 0.0);
    outlet_list(x->env_outlet, 0, RISEFALL_ATOMS, x->env_list);
}

/* Peak, attack and decay, in that order. At the first element that is no
 * finite number the rest is refused; the elements before it stay stored
 * and the list is not recomputed. */
static void risefall_set(t_risefall *x, t_symbol *s, short argc, t_atom *argv)
{
    float *dest[3] = {&x->peak, &x->attack_time, &x->decay_time};
    int i;

    (void)s;
    if (argc != 3) {
        error("kv.risefall: Invalid arguments for message");
        return;
    }
    for (i = 0; i < 3; i++) {
        if (argv[i].a_type == A_LONG) {
            *dest[i] = (float)argv[i].a_w.w_long;
        } else if (argv[i].a_type == A_FLOAT && isfinite(argv[i].a_w.w_float)) {
            *dest[i] = argv[i].a_w.w_float;
        } else {
            error("kv.risefall: Invalid arguments for message");
            return;
        }
    }
    risefall_t(x);
    risefall_y(x);
}

/* The bang follows even when the arguments were refused: the stored
 * envelope goes out again. */
static void risefall_list(t_risefall *x, t_symbol *s, short argc, t_atom *argv)
{
    risefall_set(x, s, argc, argv);
    risefall_bang(x);
}

/* "steal 0" turns note stealing on, any other number off. */
static void risefall_steal(t_risefall *x, t_int32 n)
{
    x->steal_flag = n == 0 ? 1 : 0;
}

/* k = ln(10)·(-T)/1240 for T < 0 dB; 0 and above, and NaN, are refused.
 * A threshold so deep that k passes FLT_MAX (-inf, or below about
 * -1.8e41 dB) holds k at FLT_MAX: the list is then the peak followed by
 * zeros, as for every threshold below about -1.1e5 dB. */
static void risefall_threshold(t_risefall *x, double t)
{
    double k;

    post("threshold=%f", t);
    if (!(t < 0.0)) {
        error("kv.risefall: Invalid threshold value");
        return;
    }
    k = log(10.0) * -t / 1240.0;
    x->decay_rate = k > FLT_MAX ? FLT_MAX : (float)k;
    risefall_y(x);
}

static void risefall_assist(t_risefall *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    if (kind == 1 && index == 0)
        strcpy(text, "(List) Max. ampl, attack time, decay time");
    else if (kind == 2)
        strcpy(text, "Envelope data in line~ format");
}

static void *risefall_new(t_symbol *s, short argc, t_atom *argv)
{
    t_risefall *x = (t_risefall *)newobject(this_class);
    t_atom init[3];
    int i;

    (void)s;
    if (!x)
        return 0;
    x->env_outlet = outlet_new(x, 0);
    /* defined values for the threshold step's value column; the full set
     * at the end rewrites the whole list */
    x->peak = 1.0f;
    x->attack_time = 10.0f;
    x->decay_time = 1000.0f;

    if (argc < 1) {
        risefall_threshold(x, -90.0);
    } else if (argv[0].a_type == A_LONG || argv[0].a_type == A_FLOAT) {
        double t = argv[0].a_type == A_LONG ? (double)argv[0].a_w.w_long
                                            : (double)argv[0].a_w.w_float;
        if (t < 0.0) {
            risefall_threshold(x, t);
        } else {
            /* 0 and above, and NaN */
            error("kv.risefall: Invalid threshold value. Set to -90 dB.");
            risefall_threshold(x, -90.0);
        }
    } else {
        error("kv.risefall: Wrong argument type. Threshold set to -90 dB.");
        risefall_threshold(x, -90.0);
    }

    if (argc < 2) {
        x->steal_flag = 1;
    } else if (argv[1].a_type == A_FLOAT) {
        x->steal_flag = argv[1].a_w.w_float == 0.0f ? 1 : 0;
    } else if (argv[1].a_type == A_LONG) {
        x->steal_flag = argv[1].a_w.w_long == 0 ? 1 : 0;
    } else {
        error("kv.risefall: Wrong argument type. Note stealing is enabled.");
        x->steal_flag = 1;
    }

    for (i = 0; i < RISEFALL_ATOMS; i++)
        x->env_list[i].a_type = A_FLOAT;

    for (i = 0; i < 3; i++)
        init[i].a_type = A_FLOAT;
    init[0].a_w.w_float = 1.0f;
    init[1].a_w.w_float = 10.0f;
    init[2].a_w.w_float = 1000.0f;
    risefall_set(x, 0, 3, init);
    return x;
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&this_class, (method)risefall_new, (method)0, (long)sizeof(t_risefall), (method)0,
          A_GIMME, 0);
    addbang((method)risefall_bang);
    addmess((method)risefall_list, "list", A_GIMME, 0);
    addmess((method)risefall_set, "set", A_GIMME, 0);
    addmess((method)risefall_steal, "steal", A_LONG, 0);
    addmess((method)risefall_threshold, "threshold", A_FLOAT, 0);
    addmess((method)risefall_assist, "assist", A_CANT, 0);
    post("kv.risefall: attack/decay envelopes for line~, part of the kv collection");
    finder_addclass("MSP", "kv.risefall");
    finder_addclass("All Objects", "kv.risefall");
    return 0;
}
