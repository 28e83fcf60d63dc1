/* The plain C face between kv.pd_linux (a Pd external, which knows Pd) and
 * libkvpd (the bridge, which knows our runtime). Neither side names a symbol
 * of the other: kv.pd_linux loads libkvpd into a link-map namespace of its
 * own and calls it only through the table kvb_get_api returns; libkvpd
 * reaches Pd only through the callbacks handed to init. So Pd's post,
 * gensym, outlet_new ... never meet our runtime's functions of those names.
 *
 * Signals never pass through the bridge: at "dsp" it hands back the
 * plug-in's perform routines with their argument blocks, made over Pd's own
 * vectors, and kv.pd_linux puts them into Pd's chain. */
#ifndef KV_PD_BRIDGE_H
#define KV_PD_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVB_API_VERSION 2

enum { KVB_INT,
       KVB_FLOAT,
       KVB_SYMBOL };

typedef struct kvb_atom {
    int type;      /* KVB_INT, KVB_FLOAT or KVB_SYMBOL */
    int i;         /* KVB_INT */
    float f;       /* KVB_FLOAT */
    const char *s; /* KVB_SYMBOL: valid for the duration of the call */
} kvb_atom;

typedef struct kvb_box kvb_box;

typedef struct kvb_callbacks {
    /* A console line; owner is the Pd object it belongs to, or null. */
    void (*console)(void *owner, int is_error, const char *text);
    /* A message from outlet n (counted from the left) of owner's box. */
    void (*outlet)(void *owner, int n, const char *selector, int argc, const kvb_atom *argv);
} kvb_callbacks;

typedef struct kvb_ports {
    int inlets, outlets;               /* all of them */
    int signal_inlets, signal_outlets; /* the leftmost ones */
} kvb_ports;

/* One word of a perform routine's argument block (Pd's t_int), and the
 * routine: w[0] is the routine itself, w[1 .. argc] its arguments; it
 * returns w + argc + 1. */
typedef intptr_t kvb_word;
typedef kvb_word *(*kvb_perform)(kvb_word *w);

typedef struct kvb_entry {
    kvb_perform routine;
    int argc;
    const kvb_word *argv;
} kvb_entry;

/* One channel's signal vectors of vs samples at sr Hz. */
typedef struct kvb_vectors {
    float sr;
    int vs;
    float *const *in;     /* one per signal inlet */
    const int *connected; /* one per signal inlet: a signal drives it */
    float *const *out;    /* one per signal outlet */
} kvb_vectors;

typedef struct kvb_api {
    int version; /* KVB_API_VERSION */
    /* Loads every "<class>.so" in plugin_dir; returns how many loaded.
     * channels: signal boxes may run on several channels, so each box
     * keeps what a channel made later needs. */
    int (*init)(const char *plugin_dir, const kvb_callbacks *callbacks, int channels);
    int (*class_count)(void);
    const char *(*class_name)(int index);
    int (*class_is_signal)(int index);
    /* Makes a box from the class name and its arguments; null when the
     * constructor refused (its console lines have gone out). */
    kvb_box *(*box_new)(void *owner, const char *cls, int argc, const kvb_atom *argv);
    void (*box_free)(kvb_box *box);
    kvb_ports (*box_ports)(const kvb_box *box);
    /* A message to inlet n of every channel, dispatched by the runtime
     * ("int", "float", "list", "bang", or the class's own selectors). */
    void (*box_send)(kvb_box *box, int inlet, const char *selector, int argc, const kvb_atom *argv);
    /* Sends "dsp" to one channel of the box with these vectors and sets
     * *entries to the perform routines it added, in order (valid until the
     * next call); returns how many, or -1 when it failed (its console line
     * has gone out). Channel 0 is the box made by box_new; a channel past
     * the last is made on first use, from the same text, and given the
     * last message of each kind (inlet, selector, argument count) the box
     * has had, in their order. */
    int (*box_dsp)(kvb_box *box, int channel, const kvb_vectors *vectors, const kvb_entry **entries);
    /* Keeps channels 0 .. n - 1 (at least channel 0) and frees the rest. */
    void (*box_channels)(kvb_box *box, int n);
    /* Boxes alive and memory blocks the plug-ins hold, for leak checks. */
    void (*status)(long *boxes, long *blocks);
} kvb_api;

/* The only symbol libkvpd exports. */
const kvb_api *kvb_get_api(void);

#ifdef __cplusplus
}
#endif

#endif
