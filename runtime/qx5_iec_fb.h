// IEC standard function blocks: bistables, edge detection, counters and timers.
// Every instance starts with EN and ENO, then the standard's inputs, outputs and internal state.
// <FB>__init sets EN and ENO and clears the rest; <FB>__call copies EN to ENO and evaluates the
// block only when EN is TRUE.
#ifndef QX5_IEC_FB_H
#define QX5_IEC_FB_H

#include "qx5_iec_types.h"

typedef struct SR {
    BOOL EN, ENO;
    BOOL S1, R;
    BOOL Q1;
} SR;

typedef struct RS {
    BOOL EN, ENO;
    BOOL S, R1;
    BOOL Q1;
} RS;

typedef struct R_TRIG {
    BOOL EN, ENO;
    BOOL CLK;
    BOOL Q;
    BOOL M;
} R_TRIG;

typedef struct F_TRIG {
    BOOL EN, ENO;
    BOOL CLK;
    BOOL Q;
    BOOL M;
} F_TRIG;

// Counters never pass PV upwards or 0 downwards; they count on every evaluation with their
// count input TRUE.
template <class T>
struct qx5_iec_ctu_t {
    BOOL EN, ENO;
    BOOL CU, R;
    T PV;
    BOOL Q;
    T CV;
};

template <class T>
struct qx5_iec_ctd_t {
    BOOL EN, ENO;
    BOOL CD, LD;
    T PV;
    BOOL Q;
    T CV;
};

template <class T>
struct qx5_iec_ctud_t {
    BOOL EN, ENO;
    BOOL CU, CD, R, LD;
    T PV;
    BOOL QU, QD;
    T CV;
};

// Timers read GetTimerMS; a start time of 0 means not started. A PT of 0 or below counts as 0.
typedef struct qx5_iec_timer_t {
    BOOL EN, ENO;
    BOOL IN;
    TIME PT;
    BOOL Q;
    TIME ET;
    UDINT start_time;
} qx5_iec_timer_t;
typedef qx5_iec_timer_t TON;
typedef qx5_iec_timer_t TOF;
typedef qx5_iec_timer_t TP;

// The counters: the plain name counts in INT, the suffixed names in their type.
#define QX5_IEC_COUNTER_TYPES(X) X(, INT) X(_DINT, DINT) X(_UDINT, UDINT) X(_LINT, LINT) X(_ULINT, ULINT)
#define QX5_IEC_COUNTER_TYPEDEFS(SUFFIX, T)       \
    typedef qx5_iec_ctu_t<T> CTU##SUFFIX;         \
    typedef qx5_iec_ctd_t<T> CTD##SUFFIX;         \
    typedef qx5_iec_ctud_t<T> CTUD##SUFFIX;
QX5_IEC_COUNTER_TYPES(QX5_IEC_COUNTER_TYPEDEFS)
#undef QX5_IEC_COUNTER_TYPEDEFS

#define QX5_IEC_FUNCTION_BLOCKS(X)                                                       \
    X(SR) X(RS) X(R_TRIG) X(F_TRIG) X(TON) X(TOF) X(TP)                                  \
    X(CTU) X(CTD) X(CTUD) X(CTU_DINT) X(CTD_DINT) X(CTUD_DINT) X(CTU_UDINT) X(CTD_UDINT) \
    X(CTUD_UDINT) X(CTU_LINT) X(CTD_LINT) X(CTUD_LINT) X(CTU_ULINT) X(CTD_ULINT) X(CTUD_ULINT)
#define QX5_IEC_DECLARE_FB(FB) \
    void FB##__init(FB *fb);   \
    void FB##__call(FB *fb);
QX5_IEC_FUNCTION_BLOCKS(QX5_IEC_DECLARE_FB)
#undef QX5_IEC_DECLARE_FB

#endif
