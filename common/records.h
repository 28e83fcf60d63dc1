/* records.h -- the leading members of the instance records that tests and
 * tools read, in their order: one home for each layout. Each plug-in checks
 * its own record against its layout when it is compiled (KV_RECORD_MEMBER),
 * so that a reader of these structs reads the members the plug-in writes.
 * The members a plug-in keeps after these (its caches, the safety
 * measures' state) are its own. */
#ifndef KV_COMMON_RECORDS_H
#define KV_COMMON_RECORDS_H

#include <stddef.h>

#include "ext.h"
#include "z_dsp.h"

/* kv.flatlow~, kv.flathigh~ */
struct kv_cutoff_record {
    t_pxobject header;
    float cutoff, sr, x1, x2, y1, y2;
    short quality;
};

/* kv.flatband~, kv.flatnotch~ */
struct kv_band_record {
    t_pxobject header;
    float center, sr, q, x1, x2, y1, y2;
    short quality;
};

/* kv.bandsplit~ */
struct kv_bandsplit_record {
    t_pxobject header;
    short band;
    float cutoff, sr;
    double b1, b2, b3, b4, a0, a1, a2, a3, a4;
    double x1, x2, x3, x4, y1, y2, y3, y4;
    double tangent;
};

/* kv.shapetable */
struct kv_shapetable_record {
    t_object header;
    void *transfer_outlet;
    void *norm_outlet;
    t_int32 amp_count, table_size, table_offset;
    float amps[64];
    float *table;
};

/* The member of the plug-in's record R stands where the layout L has it. */
#define KV_RECORD_MEMBER(R, L, member)                                                                                \
    static_assert(offsetof(R, member) == offsetof(L, member) && sizeof(((R *)0)->member) == sizeof(((L *)0)->member), \
                  #R "." #member " is not where " #L " has it")

/* The checks of a cutoff filter's and a band filter's record. */
#define KV_CUTOFF_RECORD(R)                        \
    KV_RECORD_MEMBER(R, kv_cutoff_record, cutoff); \
    KV_RECORD_MEMBER(R, kv_cutoff_record, sr);     \
    KV_RECORD_MEMBER(R, kv_cutoff_record, x1);     \
    KV_RECORD_MEMBER(R, kv_cutoff_record, x2);     \
    KV_RECORD_MEMBER(R, kv_cutoff_record, y1);     \
    KV_RECORD_MEMBER(R, kv_cutoff_record, y2);     \
    KV_RECORD_MEMBER(R, kv_cutoff_record, quality)

#define KV_BAND_RECORD(R)                        \
    KV_RECORD_MEMBER(R, kv_band_record, center); \
    KV_RECORD_MEMBER(R, kv_band_record, sr);     \
    KV_RECORD_MEMBER(R, kv_band_record, q);      \
    KV_RECORD_MEMBER(R, kv_band_record, x1);     \
    KV_RECORD_MEMBER(R, kv_band_record, x2);     \
    KV_RECORD_MEMBER(R, kv_band_record, y1);     \
    KV_RECORD_MEMBER(R, kv_band_record, y2);     \
    KV_RECORD_MEMBER(R, kv_band_record, quality)

#endif
