/* The plain C face between kv.pd_linux (a Pd external, which knows Pd) and
 * libkvpd (the bridge, which knows our runtime). Neither side names a symbol
 * of the other: kv.pd_linux loads libkvpd into a link-map namespace of its
 * own and calls it only through the table kvb_get_api returns; libkvpd
 * reaches Pd only through the callbacks handed to init. So Pd's post,
 * gensym, outlet_new ... never meet our runtime's functions of those names. */
#ifndef KV_PD_BRIDGE_H
#define KV_PD_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KVB_API_VERSION 1

enum { KVB_INT, KVB_FLOAT, KVB_SYMBOL };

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
    int inlets, outlets;             /* all of them */
    int signal_inlets, signal_outlets; /* the leftmost ones */
} kvb_ports;

typedef struct kvb_api {
    int version; /* KVB_API_VERSION */
    /* Loads every "<class>.so" in plugin_dir; returns how many loaded. */
    int (*init)(const char *plugin_dir, const kvb_callbacks *callbacks);
    int (*class_count)(void);
    const char *(*class_name)(int index);
    int (*class_is_signal)(int index);
    /* Makes a box from the class name and its arguments; null when the
     * constructor refused (its console lines have gone out). */
    kvb_box *(*box_new)(void *owner, const char *cls, int argc, const kvb_atom *argv);
    void (*box_free)(kvb_box *box);
    kvb_ports (*box_ports)(const kvb_box *box);
    /* A message to inlet n, dispatched by the runtime ("int", "float",
     * "list", "bang", or the class's own selectors). */
    void (*box_send)(kvb_box *box, int inlet, const char *selector, int argc, const kvb_atom *argv);
    /* (Re)joins the box to a signal chain of its own: connected[k] says
     * whether a signal drives signal inlet k. Returns 0 on failure (its
     * console line has gone out). */
    int (*box_dsp)(kvb_box *box, float sr, int vs, const int *connected);
    /* vs samples of signal inlet k / outlet k; null without a chain. */
    float *(*box_in)(kvb_box *box, int k);
    const float *(*box_out)(const kvb_box *box, int k);
    void (*box_tick)(kvb_box *box);
    /* Boxes alive and memory blocks the plug-ins hold, for leak checks. */
    void (*status)(long *boxes, long *blocks);
} kvb_api;

/* The only symbol libkvpd exports. */
const kvb_api *kvb_get_api(void);

#ifdef __cplusplus
}
#endif

#endif
