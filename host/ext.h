/* ext.h -- what a plug-in sees of the host's object and message library
 * (MaxAPI): atoms, symbols, class registration, outlets, proxy inlets,
 * the console and memory blocks.
 *
 * Plain C types, 64-bit clean: an atom's value and a dsp argument word are
 * pointer-sized; integers that travel in messages are 32 bits.
 *
 * Handler signatures by argument-type code, as the host calls them
 * (the instance always comes first):
 *   bang                      void f(x)
 *   int / code 1 / code 5     void f(x, t_int32 n)          (5: 0 when left out)
 *   float / code 2            void f(x, double v)
 *   code 8                    void f(x, t_symbol *s, short argc, t_atom *argv)
 *   "assist" (code 9)         void f(x, void *box, long kind, long index, char *text)
 *   "dsp" (code 9)            void f(x, t_signal **sp, short *count)
 *   constructor, code 8       void *f(t_symbol *s, short argc, t_atom *argv)
 *   constructor, codes 5, 5   void *f(t_int32 a, t_int32 b)
 *   destructor                void f(x)
 */
#ifndef KV_HOST_EXT_H
#define KV_HOST_EXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KV_BUILDING_HOST)
#define KV_HOST_API __attribute__((visibility("default")))
#else
#define KV_HOST_API
#endif

/* clang-format off */
typedef int32_t t_int32;   /* an integer as messages carry it */
typedef intptr_t t_int;    /* one word of a dsp argument block */
/* clang-format on */

/* argument-type codes; a list of them ends with A_NOTHING */
enum {
    A_NOTHING = 0,
    A_LONG = 1,    /* a 32-bit integer */
    A_FLOAT = 2,   /* a float, handed to the method as a double */
    A_SYM = 3,     /* atom type only */
    A_DEFLONG = 5, /* an integer that may be left out, then 0 */
    A_GIMME = 8,   /* any arguments: symbol, 16-bit count, atoms */
    A_CANT = 9     /* sent by the host only ("dsp", "assist") */
};

typedef struct symbol {
    const char *s_name; /* the text; equal texts give one symbol */
} t_symbol;

typedef union word {
    t_int32 w_long;
    float w_float;
    t_symbol *w_sym;
    void *w_ptr; /* makes the value pointer-sized */
} t_word;

typedef struct atom {
    short a_type; /* A_LONG, A_FLOAT or A_SYM */
    t_word a_w;
} t_atom;

/* clang-format off */
typedef struct kv_class t_class;     /* opaque: the host's class record */
typedef struct kv_outlet t_outlet;   /* opaque: the host's outlet */
/* clang-format on */

/* Every instance record begins with this header. */
typedef struct object {
    t_class *o_class; /* the class that made the record */
    void *o_box;      /* the host's box for this instance */
} t_object;

/* A generic method address; the host calls it through the signature that
 * its registered type codes imply. */
typedef void (*method)(void);

KV_HOST_API void setup(t_class **ident, method makefun, method freefun, long size,
                       method menufun, int type, ...);
KV_HOST_API void addmess(method f, const char *name, int type, ...);
KV_HOST_API void addbang(method f);
KV_HOST_API void addint(method f);
KV_HOST_API void addfloat(method f);
KV_HOST_API void finder_addclass(const char *category, const char *classname);

KV_HOST_API void *newobject(t_class *c);
KV_HOST_API void *outlet_new(void *x, const char *type);
KV_HOST_API void *listout(void *x);
KV_HOST_API void *outlet_list(void *o, t_symbol *s, short argc, t_atom *argv);
KV_HOST_API void *outlet_anything(void *o, t_symbol *s, short argc, t_atom *argv);
KV_HOST_API void *outlet_float(void *o, double f);
KV_HOST_API void *proxy_new(void *x, long n, t_int32 *stuffloc);

KV_HOST_API t_symbol *gensym(const char *s);

/* printf-like; on this platform %ld takes a long */
KV_HOST_API void post(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KV_HOST_API void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

KV_HOST_API void *sysmem_newptr(long size);
KV_HOST_API void sysmem_freeptr(void *ptr);

KV_HOST_API void notify_free(void *x);

#ifdef __cplusplus
}
#endif

#endif
