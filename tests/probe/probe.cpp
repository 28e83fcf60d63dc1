/* kv.probe -- a test class that reports on the console every call the host
 * makes into it, so the dispatch rules can be checked one by one.
 *
 * inlets 0 .. 2 (two proxies), outlets 0 and 1; int handler only.
 */
#include "ext.h"

typedef struct _probe {
    t_object ob;
    t_int32 inlet_number; /* written by the proxies */
    void *left;           /* outlet 0 */
    void *right;          /* outlet 1 */
} t_probe;

static t_class *probe_class;

static void probe_int(t_probe *x, t_int32 n) { post("int %ld at %ld", (long)n, (long)x->inlet_number); }
static void probe_bang(t_probe *x) { post("bang at %ld", (long)x->inlet_number); }
/* clang-format off */
static void probe_one(t_probe *x, t_int32 n) { (void)x; post("one %ld", (long)n); }
static void probe_flt(t_probe *x, double v) { (void)x; post("flt %g", v); }
static void probe_opt(t_probe *x, t_int32 n) { (void)x; post("opt %ld", (long)n); }
static void probe_two(t_probe *x, t_int32 n, double v) { (void)x; post("two %ld %g", (long)n, v); }
static void probe_sym(t_probe *x, t_symbol *s) { (void)x; post("sym %s", s->s_name); }
/* clang-format on */

static void probe_any(t_probe *x, t_symbol *s, short argc, t_atom *argv) {
    (void)x;
    (void)argv;
    post("any %s %ld", s->s_name, (long)argc);
}

/* "out": a float on the right outlet, then a list of the arguments on the left */
static void probe_out(t_probe *x, t_symbol *s, short argc, t_atom *argv) {
    (void)s;
    outlet_float(x->right, 1.5);
    outlet_list(x->left, 0, argc, argv);
}

static void probe_assist(t_probe *x, void *box, long kind, long index, char *text) {
    (void)x;
    (void)box;
    if (kind == 1 && index == 0) text[0] = 'L', text[1] = 0;
}

static void *probe_new(t_symbol *s, short argc, t_atom *argv) {
    (void)s;
    if (argc > 0 && argv[0].a_type == A_SYM) {
        error("kv.probe: refused");
        return 0;
    }
    t_probe *x = (t_probe *)newobject(probe_class);
    proxy_new(x, 2, &x->inlet_number);
    proxy_new(x, 1, &x->inlet_number);
    x->right = outlet_new(x, 0);
    x->left = outlet_new(x, 0);
    post("new %ld", (long)argc);
    return x;
}

static void probe_free(t_probe *x) {
    (void)x;
    post("free");
}

__attribute__((visibility("default"))) int main(void) {
    setup(&probe_class, (method)probe_new, (method)probe_free, sizeof(t_probe), 0, A_GIMME, 0);
    addint((method)probe_int);
    addbang((method)probe_bang);
    addmess((method)probe_one, "one", A_LONG, 0);
    addmess((method)probe_flt, "flt", A_FLOAT, 0);
    addmess((method)probe_opt, "opt", A_DEFLONG, 0);
    addmess((method)probe_two, "two", A_LONG, A_FLOAT, 0);
    addmess((method)probe_sym, "sym", A_SYM, 0);
    addmess((method)probe_any, "any", A_GIMME, 0);
    addmess((method)probe_out, "out", A_GIMME, 0);
    addmess((method)probe_assist, "assist", A_CANT, 0);
    post("kv.probe loaded");
    return 0;
}
