/* z_dsp.h -- what a signal plug-in sees of the host's signal library
 * (MaxAudio): the signal-object header, signal records and the chain.
 *
 * A perform routine gets the address of its argument block: w[0] is the
 * host's word, w[1] .. w[n] the arguments given to dsp_add, each one word.
 * It returns w + n + 1, the position just past its block.
 */
#ifndef KV_HOST_Z_DSP_H
#define KV_HOST_Z_DSP_H

#include "ext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Begins a signal class's record in place of t_object. */
typedef struct pxobject {
    t_object z_ob;
    t_int32 z_in;  /* inlet of the message being handled, 0 otherwise */
    t_int32 z_nin; /* signal inlets, set by z_dsp_setup */
} t_pxobject;

typedef struct signal {
    t_int32 s_n;  /* samples in the vector */
    float *s_vec; /* the samples */
    float s_sr;   /* sample rate in Hz */
} t_signal;

typedef t_int *(*t_perfroutine)(t_int *w);

KV_HOST_API void z_dsp_setup(t_pxobject *x, long nsignals);
KV_HOST_API void z_add_signalmethod(void);
KV_HOST_API void z_dsp_free(t_pxobject *x);
/* Enters f in the chain with argc words taken from argv. */
KV_HOST_API void dsp_addv(t_perfroutine f, long argc, t_int *argv);

#ifdef __cplusplus
}

/* dsp_add(f, n, args...): every argument becomes one word, so pointers and
 * integers alike cross intact on a 64-bit platform. */
template <class T>
inline t_int kv_dsp_word(T *p) { return reinterpret_cast<t_int>(p); }
template <class T>
inline t_int kv_dsp_word(T v) { return static_cast<t_int>(v); }

template <class... Args>
inline void dsp_add(t_perfroutine f, long n, Args... args) {
    t_int words[] = {kv_dsp_word(args)...};
    dsp_addv(f, n == static_cast<long>(sizeof...(Args)) ? n : -1, words);
}
#endif

#endif
