/* kv.shapetable -- waveshaping transfer functions from harmonic amplitudes.
 *
 * A list of amplitudes a(0), a(1), ... weights the Chebyshev polynomials
 *   p(0) = 1, p(1) = x, p(n+1) = 2x·p(n) - p(n-1),   p(n)(cos t) = cos(n·t),
 * in the table of N entries
 *   table[j] = sum over k of s(k)·a(k)·p(k+1)(x),   x = j/h - 1, h = (N - 1)/2,
 * so x runs from -1 (j = 0) to +1 (j = N - 1). The signs
 * s(k) = +1, +1, -1, -1, +1, +1, ... make a full-scale sine sin t come out
 * of the table as a·sin(n·t) for odd partials n and -a·cos(n·t) for even
 * ones. The table is divided by its peak magnitude P and sent from the
 * centre outward, each mirror pair upper entry first; beside each entry
 * goes the normalisation function: the largest magnitude of the normalised
 * table over the entries sent so far, which rises to 1.
 *
 * inlet 0   a list of amplitudes (computes and sends), bang (sends again),
 *           "size N" (1 .. 32768), "offset B"
 * outlet 0  transfer function: (index, value) pairs
 * outlet 1  normalisation function: (index, value) pairs
 *
 * Every pair is a two-atom list, an integer index and a float value; the
 * index is the entry number plus B·N, in 32-bit two's-complement
 * arithmetic. In every step the right outlet's pairs go before the left's.
 *
 * Creation arguments: size (0 or absent: 512) and offset (absent: 0).
 * At most 64 amplitudes are held; non-finite ones are refused.
 */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "ext.h"
#include "records.h"

enum {
    SHAPETABLE_MAX_SIZE = 32768, /* entries in the table block */
    SHAPETABLE_MAX_AMPS = 64,    /* amplitudes held */
    SHAPETABLE_DEFAULT_SIZE = 512
};

typedef struct shapetable {
    /* clang-format off */
    t_object ob;                         /* the host's object header */
    void *transfer_outlet;               /* outlet 0: transfer-function pairs */
    void *norm_outlet;                   /* outlet 1: normalisation-function pairs */
    t_int32 amp_count;                   /* K, amplitudes of the last list, 0 .. 64 */
    t_int32 table_size;                  /* N, 1 .. 32768 */
    t_int32 table_offset;                /* block number B: indices are entry + B·N */
    float amps[SHAPETABLE_MAX_AMPS];     /* amplitude k weights p(k+1), its sign s(k) applied */
    float *table;                        /* block of 32768 floats; null if allocation failed */
    /* clang-format on */
} t_shapetable;

KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, transfer_outlet);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, norm_outlet);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, amp_count);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, table_size);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, table_offset);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, amps);
KV_RECORD_MEMBER(t_shapetable, kv_shapetable_record, table);

static t_class *shapetable_class;

/* s(i): +1 when floor(i/2) is even, -1 when odd */
static float shapetable_sign(long i)
{
    return (i / 2) % 2 == 0 ? 1.0f : -1.0f;
}

/* One (index, value) pair on an outlet. */
static void shapetable_send(void *outlet, t_int32 index, float value)
{
    t_atom pair[2];

    pair[0].a_type = A_LONG;
    pair[0].a_w.w_long = index;
    pair[1].a_type = A_FLOAT;
    pair[1].a_w.w_float = value;
    outlet_list(outlet, 0, 2, pair);
}

/* Computes, normalises and sends the table.
 *
 * |p(n)(x)| <= 1 on [-1, 1], so |table[j]| <= sum |amps|. When that bound
 * could pass FLT_MAX, every amplitude is scaled by 2^-8 first: exact, so
 * the normalised table is what unbounded range would give, and no entry
 * becomes infinite. An all-zero table (P = 0) is sent as zeros with a
 * normalisation of 0. */
static void DoTheDo(t_shapetable *x)
{
    t_int32 n = x->table_size;
    t_int32 count = x->amp_count;
    float *table = x->table;
    float a[SHAPETABLE_MAX_AMPS];
    float peak = 0.0f;  /* P */
    float level = 0.0f; /* L */
    float h = (float)(n - 1) / 2.0f;
    double bound = 0.0;
    float scale = 1.0f;
    uint32_t base;
    t_int32 i, j, k, m, q;

    for (k = 0; k < count; k++)
        bound += fabs((double)x->amps[k]);
    if (bound > FLT_MAX / 4.0)
        scale = 0x1p-8f;
    for (k = 0; k < count; k++)
        a[k] = x->amps[k] * scale;

    for (j = 0; j < n; j++) {
        /* a one-entry table is computed at the centre, x = 0 */
        double xv = n > 1 ? (double)j / (double)h - 1.0 : 0.0;
        double prev = 1.0, cur = xv;

        table[j] = 0.0f;
        for (k = 0; k < count; k++) {
            double next;

            table[j] = (float)((double)table[j] + (double)a[k] * cur);
            next = 2.0 * xv * cur - prev;
            prev = cur;
            cur = next;
        }
        if (fabsf(table[j]) > peak)
            peak = fabsf(table[j]);
    }

    /* indices wrap modulo 2^32: offset·N + entry in unsigned arithmetic */
    base = (uint32_t)x->table_offset * (uint32_t)n;
    m = n / 2;
    q = n - m - 1;
    if (q == m) {
        /* odd N: the centre entry, x = 0, alone */
        if (peak > 0.0f)
            table[m] = table[m] / peak;
        if (fabsf(table[m]) > level)
            level = fabsf(table[m]);
        shapetable_send(x->norm_outlet, (t_int32)(base + (uint32_t)m), level);
        shapetable_send(x->transfer_outlet, (t_int32)(base + (uint32_t)m), table[m]);
    } else {
        /* even N: the two entries either side of x = 0 */
        if (peak > 0.0f) {
            table[m] = table[m] / peak;
            table[q] = table[q] / peak;
        }
        if (fabsf(table[m]) > level)
            level = fabsf(table[m]);
        if (fabsf(table[q]) > level)
            level = fabsf(table[q]);
        shapetable_send(x->norm_outlet, (t_int32)(base + (uint32_t)m), level);
        shapetable_send(x->norm_outlet, (t_int32)(base + (uint32_t)q), level);
        shapetable_send(x->transfer_outlet, (t_int32)(base + (uint32_t)m), table[m]);
        shapetable_send(x->transfer_outlet, (t_int32)(base + (uint32_t)q), table[q]);
    }
    for (i = m + 1; i < n; i++) {
        q--;
        if (peak > 0.0f) {
            table[i] = table[i] / peak;
            table[q] = table[q] / peak;
        }
        if (fabsf(table[i]) > level)
            level = fabsf(table[i]);
        if (fabsf(table[q]) > level)
            level = fabsf(table[q]);
        shapetable_send(x->norm_outlet, (t_int32)(base + (uint32_t)i), level);
        shapetable_send(x->norm_outlet, (t_int32)(base + (uint32_t)q), level);
        shapetable_send(x->transfer_outlet, (t_int32)(base + (uint32_t)i), table[i]);
        shapetable_send(x->transfer_outlet, (t_int32)(base + (uint32_t)q), table[q]);
    }
}

static void shapetable_bang(t_shapetable *x)
{
    if (!x->table)
        return;
    DoTheDo(x);
}

/* N = n, at most 32768; below 1 refused, the size stays. */
static void shapetable_size(t_shapetable *x, t_int32 n)
{
    if (n < 1) {
        error("kv.shapetable: table size %ld is below 1, size stays %ld", (long)n,
              (long)x->table_size);
        return;
    }
    x->table_size = n > SHAPETABLE_MAX_SIZE ? SHAPETABLE_MAX_SIZE : n;
}

static void shapetable_offset(t_shapetable *x, t_int32 n)
{
    x->table_offset = n;
}

/* Element i sets amps[i] = s(i)·value. Symbols, and infinite or NaN
 * floats, leave amps[i] as it was; elements past the 64th are dropped. */
static void shapetable_list(t_shapetable *x, t_symbol *s, short argc, t_atom *argv)
{
    long i, n = argc;

    (void)s;
    if (!x->table)
        return;
    if (n > SHAPETABLE_MAX_AMPS) {
        error("kv.shapetable: %ld amplitudes, only the first %ld are used", n,
              (long)SHAPETABLE_MAX_AMPS);
        n = SHAPETABLE_MAX_AMPS;
    }
    for (i = 0; i < n; i++) {
        if (argv[i].a_type == A_LONG) {
            x->amps[i] = shapetable_sign(i) * (float)argv[i].a_w.w_long;
        } else if (argv[i].a_type == A_FLOAT) {
            float v = argv[i].a_w.w_float;

            if (isfinite(v))
                x->amps[i] = shapetable_sign(i) * v;
            else
                error("kv.shapetable: amplitude %ld is not a finite number, it keeps its previous value",
                      i + 1);
        }
    }
    x->amp_count = (t_int32)(n < 0 ? 0 : n);
    DoTheDo(x);
}

static void shapetable_assist(t_shapetable *x, void *box, long kind, long index, char *text)
{
    (void)x;
    (void)box;
    if (kind == 1 && index == 0)
        strcpy(text, "Harmonic Partial Amplitudes (list)");
    else if (kind == 2 && index == 0)
        strcpy(text, "Transfer function (Index/Ampl. Pairs)");
    else if (kind == 2 && index == 1)
        strcpy(text, "Normalisation function (Index/Ampl. Pairs");
}

static void *shapetable_new(t_int32 size, t_int32 offset)
{
    t_shapetable *x = (t_shapetable *)newobject(shapetable_class);
    t_int32 j;

    if (!x)
        return 0;
    x->table_offset = offset;
    for (j = 0; j < SHAPETABLE_MAX_AMPS; j++)
        x->amps[j] = 0.0f;
    x->amp_count = 0;
    x->table_size = SHAPETABLE_DEFAULT_SIZE;
    if (size < 0)
        error("kv.shapetable: table size %ld is below 1, set to %ld", (long)size,
              (long)SHAPETABLE_DEFAULT_SIZE);
    else if (size != 0)
        x->table_size = size > SHAPETABLE_MAX_SIZE ? SHAPETABLE_MAX_SIZE : size;

    x->table = (float *)sysmem_newptr((long)(SHAPETABLE_MAX_SIZE * sizeof(float)));
    if (!x->table) {
        error("kv.shapetable: memory allocation error");
        x->transfer_outlet = 0;
        x->norm_outlet = 0;
        return x;
    }
    for (j = 0; j < x->table_size; j++)
        x->table[j] = 0.0f;

    x->norm_outlet = listout(x);
    x->transfer_outlet = listout(x);
    return x;
}

static void shapetable_free(t_shapetable *x)
{
    if (x->table)
        sysmem_freeptr(x->table);
    x->table = 0;
}

__attribute__((visibility("default"))) int main(void)
{
    setup(&shapetable_class, (method)shapetable_new, (method)shapetable_free,
          (long)sizeof(t_shapetable), (method)0, A_DEFLONG, A_DEFLONG, 0);
    addbang((method)shapetable_bang);
    addmess((method)shapetable_size, "size", A_DEFLONG, 0);
    addmess((method)shapetable_offset, "offset", A_DEFLONG, 0);
    addmess((method)shapetable_list, "list", A_GIMME, 0);
    addmess((method)shapetable_assist, "assist", A_CANT, 0);
    post("kv.shapetable: Chebyshev waveshaping tables, part of the kv collection");
    return 0;
}
