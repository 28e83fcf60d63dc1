/* kv: the kv plug-ins as a Pd library. At setup it loads libkvpd (the bridge
 * to our runtime) from lib/ beside this file, into a link-map namespace of
 * its own, and registers every class the bridge loaded from lib/kv/ under
 * its own name: [kv.flatlow~ 1000] is our plug-in, unchanged.
 *
 * This file knows Pd and nothing of ours but bridge.h: it links no library
 * of the runtime, and the bridge never calls Pd but through the callbacks
 * below.
 *
 * Signal classes: inlet 0 is the main signal inlet, the other signal inlets
 * are Pd signal inlets. At "dsp" the connections in the patch say which
 * inlets have a signal, and the plug-in's own perform routines, made over
 * Pd's vectors, go into Pd's chain. A number sent to an extra signal inlet
 * (which Pd keeps as that inlet's constant) goes to the plug-in through that
 * inlet number before the next vector. A number at inlet 0 is Pd's constant
 * signal there and goes to the plug-in too. Control inlets past the signal
 * ones take any message.
 *
 * Channels: on a Pd with multichannel signals (0.54 on, found when the
 * library loads) an N-channel signal at inlet 0 gives N channels out, each
 * through a box of its own (the bridge makes them as they are needed). An
 * extra signal inlet takes one channel, shared by all, or N, one each.
 *
 * Denormals: Pd's main sets flush-to-zero and denormals-are-zero, and every
 * thread Pd starts inherits them, so the plug-ins run in the mode kvhost
 * gives them at no cost. A chain built where the mode is missing wraps each
 * box's routines in routines that set it and put Pd's back.
 *
 * [kv] posts "kv: N boxes, M blocks" for a bang or "status": the plug-in
 * instances alive and the memory blocks they hold, both 0 once every patch
 * with kv objects is closed. The library binds no receive name. */

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "m_pd.h"
#include "m_imp.h"
#include "g_canvas.h"

#include "bridge.h"

#define KV_STACK_ATOMS 64 /* messages longer than this take their atoms from the heap */

/* Pd 0.54's class flags and signal record, for a library built against an
 * older m_pd.h: only used when the Pd it runs in has them. */
#define KV_CLASS_MULTICHANNEL 0x10
#define KV_CLASS_NOPROMOTESIG 0x20
typedef struct kv_signal54 {
    int s_length;    /* samples per channel */
    t_sample *s_vec; /* s_nchans vectors of s_length */
    t_float s_sr;
    int s_nchans;
    int s_overlap;
    int s_refcount;
    int s_isborrowed;
    int s_isscalar; /* an inlet without a signal: s_vec is its constant */
} kv_signal54;

typedef char kv_words_match[sizeof(t_int) == sizeof(kvb_word) ? 1 : -1];

static const kvb_api *api;
static t_class *proxy_class;
/* Pd's signal_setmultiout when it has multichannel signals, else null. */
static void (*set_multiout)(t_signal **sig, int nchans);

typedef struct _kv t_kv;

typedef struct _kvproxy {
    t_pd pd;
    t_kv *owner;
    int inlet;
} t_kvproxy;

struct _kv {
    t_object obj;
    t_float main_scalar; /* Pd's constant for inlet 0 while nothing drives it */
    kvb_box *box;
    t_glist *canvas; /* where the connections to this box are */
    kvb_ports ports;
    t_kvproxy *proxies; /* control inlets after the signal inlets, then in the same block: */
    t_outlet **outlets; /* from the left */
    t_float **scalars;  /* Pd's constant of each signal inlet; [0] unused */
    t_sample *copies;   /* shared inlets copied out of the outlets' way, rare */
    int ncopies;        /* samples there */
};

/* ------------------------------------------------------- atoms */

/* Room for n atoms of size bytes each: the stack buffer when it is big
 * enough, else the heap (free_atoms gives it back). */
static void *atoms_for(void *stack, int n, size_t size) {
    return n <= KV_STACK_ATOMS ? stack : getbytes(n * size);
}

static void free_atoms(void *atoms, void *stack, int n, size_t size) {
    if (atoms != stack)
        freebytes(atoms, n * size);
}

/* Pd atoms as the bridge takes them; symbol texts stay Pd's. */
static void to_bridge(int argc, const t_atom *argv, kvb_atom *out) {
    int i;
    char buf[MAXPDSTRING];
    for (i = 0; i < argc; i++) {
        memset(&out[i], 0, sizeof(out[i]));
        if (argv[i].a_type == A_FLOAT) {
            out[i].type = KVB_FLOAT;
            out[i].f = argv[i].a_w.w_float;
        } else {
            out[i].type = KVB_SYMBOL;
            if (argv[i].a_type == A_SYMBOL)
                out[i].s = argv[i].a_w.w_symbol->s_name;
            else {
                atom_string(&argv[i], buf, sizeof(buf));
                out[i].s = gensym(buf)->s_name;
            }
        }
    }
}

/* Pd keeps a number sent to an extra signal inlet as that inlet's constant
 * and tells nobody. Each constant the plug-in has had is overwritten with
 * this NaN, which no arithmetic makes, so any number Pd stores there after
 * it, the same value too, shows as new. (An inlet without a signal gives the
 * plug-in zeros, so nothing reads the constant as a signal.) */
static const union {
    uint32_t bits;
    t_float f;
} taken = {0x7fa5a5a5u};

static void send_number(t_kv *x, int inlet, t_float f) {
    kvb_atom a;
    memset(&a, 0, sizeof(a));
    a.type = KVB_FLOAT;
    a.f = f;
    api->box_send(x->box, inlet, "float", 1, &a);
}

/* Hands the plug-in the numbers its extra signal inlets got since it last
 * looked, before the next vector and before any other message, so that they
 * keep their order. Two numbers at one such inlet with neither in between
 * reach it as the last one alone. */
static void deliver_scalars(t_kv *x) {
    int k;
    for (k = 1; k < x->ports.signal_inlets; k++) {
        t_float v = *x->scalars[k];
        if (memcmp(&v, &taken.f, sizeof(v)) != 0) {
            *x->scalars[k] = taken.f;
            send_number(x, k, v);
        }
    }
}

static void send_to_box(t_kv *x, int inlet, t_symbol *s, int argc, t_atom *argv) {
    kvb_atom stack[KV_STACK_ATOMS];
    kvb_atom *atoms = atoms_for(stack, argc, sizeof(*atoms));
    to_bridge(argc, argv, atoms);
    deliver_scalars(x);
    api->box_send(x->box, inlet, s->s_name, argc, atoms);
    free_atoms(atoms, stack, argc, sizeof(*atoms));
}

/* ------------------------------------------------------- bridge callbacks */

static void on_console(void *owner, int is_error, const char *text) {
    if (is_error)
        pd_error(owner, "%s", text);
    else
        post("%s", text);
}

static void on_outlet(void *owner, int n, const char *selector, int argc, const kvb_atom *argv) {
    t_kv *x = (t_kv *)owner;
    t_atom stack[KV_STACK_ATOMS], *atoms;
    t_outlet *out;
    int i;
    if (n < 0 || n >= x->ports.outlets || !(out = x->outlets[n]) || argc < 0)
        return;
    atoms = atoms_for(stack, argc, sizeof(*atoms));
    for (i = 0; i < argc; i++) {
        if (argv[i].type == KVB_INT)
            SETFLOAT(&atoms[i], (t_float)argv[i].i);
        else if (argv[i].type == KVB_FLOAT)
            SETFLOAT(&atoms[i], argv[i].f);
        else
            SETSYMBOL(&atoms[i], gensym(argv[i].s));
    }
    if (!strcmp(selector, "list"))
        outlet_list(out, &s_list, argc, atoms);
    else if ((!strcmp(selector, "float") || !strcmp(selector, "int")) && argc == 1 &&
             atoms[0].a_type == A_FLOAT)
        outlet_float(out, atoms[0].a_w.w_float);
    else if (!strcmp(selector, "bang") && argc == 0)
        outlet_bang(out);
    else
        outlet_anything(out, gensym(selector), argc, atoms);
    free_atoms(atoms, stack, argc, sizeof(*atoms));
}

/* ------------------------------------------------------- signals */

/* kv_poll (below) when a constant moved: out of the way of the loop that
 * finds none. */
static __attribute__((noinline)) t_int *kv_poll_moved(t_int *w) {
    t_int *p = w + 2;
    deliver_scalars((t_kv *)w[1]);
    while (*p)
        p++;
    return (*(t_perfroutine)p[1])(p + 1);
}

/* [kv_poll, x, scalar, ..., 0, routine, arguments...]: looks at the
 * constants of x's extra signal inlets that have no signal (any number Pd
 * stored there shows as a value other than `taken`), hands the numbers to
 * the plug-in when one moved, then runs the plug-in's routine, whose block
 * follows. */
static t_int *kv_poll(t_int *w) {
    t_int *p;
    uint32_t bits;
    for (p = w + 2; *p; p++) {
        memcpy(&bits, (const t_float *)*p, sizeof(bits));
        if (bits != taken.bits)
            return kv_poll_moved(w);
    }
    return (*(t_perfroutine)p[1])(p + 1);
}

/* [kv_deliver, x]: the same for a box that added no routine. */
static t_int *kv_deliver(t_int *w) {
    deliver_scalars((t_kv *)w[1]);
    return w + 2;
}

#if defined(__SSE__)
#define KV_FLUSH_BITS 0x8040u /* MXCSR flush-to-zero | denormals-are-zero */
static unsigned pd_mode;      /* Pd's control register while a kv box runs */

static t_int *kv_flush_on(t_int *w) {
    pd_mode = _mm_getcsr();
    _mm_setcsr(pd_mode | KV_FLUSH_BITS);
    return w + 1;
}

static t_int *kv_flush_off(t_int *w) {
    _mm_setcsr(pd_mode);
    return w + 1;
}

static int flush_missing(void) {
    return (_mm_getcsr() & KV_FLUSH_BITS) != KV_FLUSH_BITS;
}
#else
static t_int *kv_flush_on(t_int *w) { return w + 1; }
static t_int *kv_flush_off(t_int *w) { return w + 1; }
static int flush_missing(void) { return 0; }
#endif

/* n zero samples for an inlet without a signal, as kvhost gives. They stay
 * put for the life of Pd: routines already in the chain being built hold the
 * ones handed out before (a larger [block~] makes new ones, at most twice
 * the largest in all). */
static t_sample *zeros_for(int n) {
    static t_sample *zeros;
    static int nzeros;
    if (n > nzeros) {
        nzeros = n > 2 * nzeros ? n : 2 * nzeros;
        zeros = (t_sample *)getbytes(nzeros * sizeof(*zeros));
    }
    return zeros;
}

/* Pd 0.53 has no call for it: a signal drives inlet n when a signal outlet
 * is connected to it. */
static int inlet_has_signal(t_kv *x, int n) {
    t_linetraverser t;
    t_outconnect *oc;
    int found = 0;
    if (!x->canvas)
        return 0;
    linetraverser_start(&t, x->canvas);
    while ((oc = linetraverser_next(&t)))
        if (t.tr_ob2 == &x->obj && t.tr_inno == n && obj_issignaloutlet(t.tr_ob, t.tr_outno))
            found = 1;
    return found;
}

static int channels_of(t_signal *s) {
    return set_multiout ? ((kv_signal54 *)s)->s_nchans : 1;
}

static int has_signal(t_kv *x, t_signal **sp, int k) {
    if (k == 0)
        return 1;
    return set_multiout ? !((kv_signal54 *)sp[k])->s_isscalar : inlet_has_signal(x, k);
}

static const char *class_of(t_kv *x) {
    return class_getname(pd_class(&x->obj.ob_pd));
}

/* One of the plug-in's routines into Pd's chain; the first one also polls
 * the constants of the extra signal inlets without a signal. */
static void add_routine(t_kv *x, const kvb_entry *e, int poll, const int *connected) {
    t_int stack[32], *words;
    int n = e->argc + 3, k, at = 1;
    if (!poll) {
        dsp_addv((t_perfroutine)e->routine, e->argc, (t_int *)e->argv);
        return;
    }
    for (k = 1; k < x->ports.signal_inlets; k++)
        n += !connected[k];
    words = n <= 32 ? stack : (t_int *)getbytes(n * sizeof(*words));
    words[0] = (t_int)x;
    for (k = 1; k < x->ports.signal_inlets; k++)
        if (!connected[k])
            words[at++] = (t_int)x->scalars[k];
    words[at++] = 0;
    words[at++] = (t_int)e->routine;
    memcpy(words + at, e->argv, e->argc * sizeof(*words));
    dsp_addv(kv_poll, n, words);
    if (words != stack)
        freebytes(words, n * sizeof(*words));
}

/* Zeros from channel `from` on, where no plug-in writes. */
static void zero_outlets(t_kv *x, t_signal **sp, int from, int nchans) {
    int j, nin = x->ports.signal_inlets;
    for (j = 0; j < x->ports.signal_outlets; j++)
        dsp_add_zero(sp[nin + j]->s_vec + from * sp[nin + j]->s_n, (nchans - from) * sp[nin + j]->s_n);
}

/* Whether Pd gave one of the outlets memory that overlaps v[0 .. n). */
static int under_outlets(t_kv *x, t_signal **sp, const t_sample *v, int n, int nchans) {
    int j, nin = x->ports.signal_inlets;
    for (j = 0; j < x->ports.signal_outlets; j++) {
        uintptr_t o = (uintptr_t)sp[nin + j]->s_vec, a = (uintptr_t)v;
        if (a < o + nchans * n * sizeof(*v) && o < a + n * sizeof(*v))
            return 1;
    }
    return 0;
}

static void kv_dsp(t_kv *x, t_signal **sp) {
    enum { MAXPORTS = 64 };
    int nin = x->ports.signal_inlets, nout = x->ports.signal_outlets;
    int n = sp[0]->s_n, nchans = channels_of(sp[0]), flush = flush_missing();
    int connected[MAXPORTS], channels[MAXPORTS], poll = 0, bad = 0, copies = 0, c, j, k;
    t_sample *vec[MAXPORTS], *shared[MAXPORTS], *in[MAXPORTS], *out[MAXPORTS];
    deliver_scalars(x);
    if (nin > MAXPORTS || nout > MAXPORTS) {
        pd_error(x, "%s: too many signal inlets or outlets", class_of(x));
        nin = 0;
        bad = 1;
    }
    /* The inlets first: Pd may hand an inlet's record on to an outlet when
     * the outlet's channels are set. */
    for (k = 0; k < nin; k++) {
        vec[k] = sp[k]->s_vec;
        channels[k] = channels_of(sp[k]);
        connected[k] = has_signal(x, sp, k);
        poll |= !connected[k];
        if (connected[k] && channels[k] != 1 && channels[k] != nchans) {
            pd_error(x, "%s: inlet %d has %d channels; it takes 1 or %d, as inlet 0 has", class_of(x), k,
                     channels[k], nchans);
            bad = 1;
        }
    }
    if (set_multiout)
        for (j = 0; j < x->ports.signal_outlets; j++)
            set_multiout(&sp[x->ports.signal_inlets + j], nchans);
    if (bad) {
        zero_outlets(x, sp, 0, nchans);
        return;
    }
    /* One channel for all, in memory Pd let an outlet reuse: channel 0's
     * output would overwrite it before the other channels read it. */
    for (k = 0; k < nin; k++) {
        shared[k] = 0;
        if (connected[k] && channels[k] == 1 && nchans > 1 && under_outlets(x, sp, vec[k], n, nchans))
            shared[k] = vec[k], copies++;
    }
    if (x->ncopies != copies * n) {
        freebytes(x->copies, x->ncopies * sizeof(*x->copies));
        x->ncopies = copies * n;
        x->copies = x->ncopies ? (t_sample *)getbytes(x->ncopies * sizeof(*x->copies)) : 0;
    }
    if (flush)
        dsp_add(kv_flush_on, 0);
    for (k = 0, copies = 0; k < nin; k++)
        if (shared[k]) {
            dsp_add_copy(shared[k], x->copies + copies * n, n);
            vec[k] = x->copies + copies++ * n;
        }
    for (c = 0; c < nchans; c++) {
        const kvb_entry *entries;
        kvb_vectors v;
        int count, i;
        for (k = 0; k < nin; k++)
            in[k] = !connected[k] ? zeros_for(n) : channels[k] == 1 ? vec[k]
                                                                    : vec[k] + c * n;
        for (j = 0; j < nout; j++)
            out[j] = sp[nin + j]->s_vec + c * n;
        v.sr = sp[0]->s_sr;
        v.vs = n;
        v.in = in;
        v.connected = connected;
        v.out = out;
        count = api->box_dsp(x->box, c, &v, &entries);
        if (count < 0) {
            zero_outlets(x, sp, c, nchans);
            break;
        }
        for (i = 0; i < count; i++)
            add_routine(x, &entries[i], poll && c == 0 && i == 0, connected);
        if (poll && c == 0 && count == 0)
            dsp_add(kv_deliver, 1, x);
    }
    if (flush)
        dsp_add(kv_flush_off, 0);
    api->box_channels(x->box, nchans);
}

/* ------------------------------------------------------- messages */

static void kv_anything(t_kv *x, t_symbol *s, int argc, t_atom *argv) {
    send_to_box(x, 0, s, argc, argv);
}

static void kv_bang(t_kv *x) {
    send_to_box(x, 0, &s_bang, 0, 0);
}

/* A number at inlet 0 of a signal class is Pd's constant signal there while
 * nothing drives it, and goes to the plug-in too (kv.bandsplit~ takes its
 * frequency there; the filters ignore it). */
static void kv_signal_float(t_kv *x, t_float f) {
    x->main_scalar = f;
    deliver_scalars(x);
    send_number(x, 0, f);
}

static void kv_float(t_kv *x, t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    send_to_box(x, 0, &s_float, 1, &a);
}

static void kv_list(t_kv *x, t_symbol *s, int argc, t_atom *argv) {
    (void)s;
    send_to_box(x, 0, &s_list, argc, argv);
}

static void proxy_anything(t_kvproxy *p, t_symbol *s, int argc, t_atom *argv) {
    send_to_box(p->owner, p->inlet, s, argc, argv);
}

static void proxy_bang(t_kvproxy *p) {
    send_to_box(p->owner, p->inlet, &s_bang, 0, 0);
}

static void proxy_float(t_kvproxy *p, t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    send_to_box(p->owner, p->inlet, &s_float, 1, &a);
}

static void proxy_list(t_kvproxy *p, t_symbol *s, int argc, t_atom *argv) {
    (void)s;
    send_to_box(p->owner, p->inlet, &s_list, argc, argv);
}

/* ------------------------------------------------------- creation */

/* The proxies, outlets and constants of a box with these ports, in one
 * block. */
static size_t ports_bytes(const kvb_ports *p) {
    return (p->inlets - p->signal_inlets) * sizeof(t_kvproxy) + p->outlets * sizeof(t_outlet *) +
           p->signal_inlets * sizeof(t_float *);
}

static void kv_free(t_kv *x) {
    if (x->box)
        api->box_free(x->box);
    if (x->proxies)
        freebytes(x->proxies, ports_bytes(&x->ports));
    if (x->copies)
        freebytes(x->copies, x->ncopies * sizeof(*x->copies));
}

static t_class *class_named(t_symbol *s);

static void *kv_new(t_symbol *s, int argc, t_atom *argv) {
    t_class *c = class_named(s);
    kvb_atom stack[KV_STACK_ATOMS], *atoms;
    t_kv *x;
    int k, nin, nsig;
    if (!c)
        return 0;
    x = (t_kv *)pd_new(c);
    x->canvas = canvas_getcurrent();
    atoms = atoms_for(stack, argc, sizeof(*atoms));
    to_bridge(argc, argv, atoms);
    x->box = api->box_new(x, s->s_name, argc, atoms);
    free_atoms(atoms, stack, argc, sizeof(*atoms));
    if (!x->box) {
        pd_free(&x->obj.ob_pd);
        return 0; /* Pd says "couldn't create" */
    }
    x->ports = api->box_ports(x->box);
    nin = x->ports.inlets;
    nsig = x->ports.signal_inlets;
    x->proxies = (t_kvproxy *)getbytes(ports_bytes(&x->ports));
    x->outlets = (t_outlet **)(x->proxies + (nin - nsig));
    x->scalars = (t_float **)(x->outlets + x->ports.outlets);
    for (k = 1; k < nsig; k++)
        inlet_new(&x->obj, &x->obj.ob_pd, &s_signal, &s_signal);
    for (k = 1; k < nsig; k++) {
        x->scalars[k] = obj_findsignalscalar(&x->obj, k);
        *x->scalars[k] = taken.f;
    }
    for (k = nsig > 0 ? nsig : 1; k < nin; k++) {
        t_kvproxy *p = &x->proxies[k - nsig];
        p->pd = proxy_class;
        p->owner = x;
        p->inlet = k;
        inlet_new(&x->obj, &p->pd, 0, 0);
    }
    for (k = 0; k < x->ports.outlets; k++)
        x->outlets[k] = outlet_new(&x->obj, k < x->ports.signal_outlets ? &s_signal : 0);
    return x;
}

/* The classes, by name, in the order the bridge loaded them. */
static t_class **classes;
static t_symbol **class_names;
static int class_total;

static t_class *class_named(t_symbol *s) {
    int i;
    for (i = 0; i < class_total; i++)
        if (class_names[i] == s)
            return classes[i];
    return 0;
}

/* ------------------------------------------------------- [kv] */

/* [kv]: a bang or "status" posts how many plug-in instances are alive and
 * how many memory blocks they hold: both 0 once every patch with kv objects
 * has closed. */
static t_class *status_class;

static void status_bang(t_object *x) {
    long boxes = 0, blocks = 0;
    (void)x;
    api->status(&boxes, &blocks);
    post("kv: %ld boxes, %ld blocks", boxes, blocks);
}

static void *status_new(void) {
    return pd_new(status_class);
}

/* ------------------------------------------------------- setup */

/* The folder this file is in. */
static void own_folder(char *dir, size_t size) {
    Dl_info info;
    char *slash;
    dir[0] = 0;
    if (!dladdr((void *)own_folder, &info) || !info.dli_fname)
        return;
    strncpy(dir, info.dli_fname, size - 1);
    dir[size - 1] = 0;
    if ((slash = strrchr(dir, '/')))
        *slash = 0;
    else
        strcpy(dir, ".");
}

typedef void *(*t_opener)(const char *path, int flags);

/* Under AddressSanitizer (Pd started with its runtime preloaded, for a
 * sanitizer build of the library) a second namespace would start a second
 * sanitizer runtime, which cannot work. There the bridge and every plug-in
 * are loaded with RTLD_DEEPBIND instead: each binds first to its own
 * libraries. The sanitizer's dlopen refuses that flag, so the C library's
 * own dlopen does it; 0 when it cannot be had. */
static t_opener deep_opener(void) {
    void *libc;
    if (!dlsym(RTLD_DEFAULT, "__asan_init"))
        return 0;
    libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? (t_opener)dlsym(libc, "dlopen") : 0;
}

/* Opens every plug-in with RTLD_DEEPBIND before the runtime asks for it,
 * so that the runtime's own dlopen finds each one bound already. The
 * handles stay open for the life of Pd. */
static void open_plugins_deep(t_opener open_deep, const char *dir) {
    DIR *d = opendir(dir);
    struct dirent *e;
    char path[MAXPDSTRING];
    if (!d)
        return;
    while ((e = readdir(d))) {
        size_t n = strlen(e->d_name);
        if (n > 3 && !strcmp(e->d_name + n - 3, ".so") && e->d_name[0] != '.' &&
            snprintf(path, sizeof(path), "%s/%s", dir, e->d_name) < (int)sizeof(path) &&
            !open_deep(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND))
            pd_error(0, "kv: cannot load %s: %s", path, dlerror());
    }
    closedir(d);
}

/* The bridge goes into a namespace of its own (dlmopen): its runtime and
 * the plug-ins it loads then see only each other and their own libraries,
 * never Pd's executable, whose post, gensym, outlet_new ... have other
 * signatures. */
static const kvb_api *load_bridge(const char *dir, const char *plugins) {
    char path[MAXPDSTRING];
    void *handle;
    const kvb_api *(*get)(void);
    t_opener open_deep = deep_opener();
    if (snprintf(path, sizeof(path), "%s/lib/libkvpd.so", dir) >= (int)sizeof(path)) {
        pd_error(0, "kv: the folder %s has too long a name", dir);
        return 0;
    }
    if (open_deep)
        handle = open_deep(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    else
        handle = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        pd_error(0, "kv: cannot load %s: %s", path, dlerror());
        return 0;
    }
    get = (const kvb_api *(*)(void))dlsym(handle, "kvb_get_api");
    if (!get || !get() || get()->version != KVB_API_VERSION) {
        pd_error(0, "kv: %s is not the kv bridge of this version", path);
        return 0;
    }
    if (open_deep)
        open_plugins_deep(open_deep, plugins);
    return get();
}

__attribute__((visibility("default"))) void kv_setup(void) {
    char dir[MAXPDSTRING], plugins[MAXPDSTRING];
    kvb_callbacks callbacks = {on_console, on_outlet};
    int i, n, major = 0, minor = 0, bugfix = 0;
    if (api)
        return;
    own_folder(dir, sizeof(dir));
    if (snprintf(plugins, sizeof(plugins), "%s/lib/kv", dir) >= (int)sizeof(plugins)) {
        pd_error(0, "kv: the folder %s has too long a name", dir);
        return;
    }
    if (!(api = load_bridge(dir, plugins)))
        return;
    sys_getversion(&major, &minor, &bugfix);
    proxy_class = class_new(gensym("kv inlet"), 0, 0, sizeof(t_kvproxy), CLASS_PD, 0);
    class_addanything(proxy_class, proxy_anything);
    class_addbang(proxy_class, proxy_bang);
    class_addfloat(proxy_class, proxy_float);
    class_addlist(proxy_class, proxy_list);

    if (major > 0 || minor >= 54)
        set_multiout = (void (*)(t_signal **, int))dlsym(RTLD_DEFAULT, "signal_setmultiout");
    n = api->init(plugins, &callbacks, set_multiout != 0);
    classes = (t_class **)getbytes(n * sizeof(*classes));
    class_names = (t_symbol **)getbytes(n * sizeof(*class_names));
    for (i = 0; i < n; i++) {
        t_symbol *name = gensym(api->class_name(i));
        int flags = api->class_is_signal(i) && set_multiout ? KV_CLASS_MULTICHANNEL | KV_CLASS_NOPROMOTESIG : 0;
        t_class *c = class_new(name, (t_newmethod)(void (*)(void))kv_new, (t_method)kv_free, sizeof(t_kv),
                               CLASS_DEFAULT | flags, A_GIMME, 0);
        if (api->class_is_signal(i)) {
            CLASS_MAINSIGNALIN(c, t_kv, main_scalar);
            class_addmethod(c, (t_method)kv_dsp, gensym("dsp"), A_CANT, 0);
            class_addfloat(c, kv_signal_float); /* after CLASS_MAINSIGNALIN, which sets its own */
        } else {
            class_addfloat(c, kv_float);
        }
        class_addbang(c, kv_bang);
        class_addlist(c, kv_list);
        class_addanything(c, kv_anything);
        classes[i] = c;
        class_names[i] = name;
    }
    class_total = n;

    status_class = class_new(gensym("kv"), (t_newmethod)status_new, 0, sizeof(t_object), CLASS_DEFAULT, 0);
    class_addbang(status_class, status_bang);
    class_addmethod(status_class, (t_method)status_bang, gensym("status"), 0);
    post("kv: %d classes%s", n, set_multiout ? ", multichannel" : "");
}
