#include "qx5_iec_fb.h"

#include <string.h>

#include "qx5_iec_datetime.h"

namespace {

BOOL B(bool v)
{
    return v ? QX5_IEC_TRUE : QX5_IEC_FALSE;
}

void Evaluate(SR *fb)
{
    fb->Q1 = B(fb->S1 || (!fb->R && fb->Q1));
}

void Evaluate(RS *fb)
{
    fb->Q1 = B(!fb->R1 && (fb->S || fb->Q1));
}

void Evaluate(R_TRIG *fb)
{
    fb->Q = B(fb->CLK && !fb->M);
    fb->M = fb->CLK;
}

void Evaluate(F_TRIG *fb)
{
    fb->Q = B(!fb->CLK && fb->M);
    fb->M = fb->CLK;
}

template <class T>
void Evaluate(qx5_iec_ctu_t<T> *fb)
{
    if (fb->R) {
        fb->CV = 0;
    } else if (fb->CU && fb->CV < fb->PV) {
        ++fb->CV;
    }
    fb->Q = B(fb->CV >= fb->PV);
}

template <class T>
void Evaluate(qx5_iec_ctd_t<T> *fb)
{
    if (fb->LD) {
        fb->CV = fb->PV;
    } else if (fb->CD && fb->CV > 0) {
        --fb->CV;
    }
    fb->Q = B(fb->CV <= 0);
}

template <class T>
void Evaluate(qx5_iec_ctud_t<T> *fb)
{
    if (fb->R) {
        fb->CV = 0;
    } else if (fb->LD) {
        fb->CV = fb->PV;
    } else if (fb->CU && !fb->CD) {
        if (fb->CV < fb->PV) ++fb->CV;
    } else if (fb->CD && !fb->CU) {
        if (fb->CV > 0) --fb->CV;
    }
    fb->QU = B(fb->CV >= fb->PV);
    fb->QD = B(fb->CV <= 0);
}

// The start of a timing: 0 is reserved for "not started", so a clock reading of 0 is recorded
// one millisecond early rather than lost.
UDINT StartNow(void)
{
    UDINT now = GetTimerMS();
    return now != 0 ? now : (UDINT)0xFFFFFFFFu;
}

// Runs ET from the recorded start; TRUE once PT has elapsed (ET then stays at PT).
bool Elapse(qx5_iec_timer_t *fb)
{
    uint32_t elapsed = GetTimerMS() - fb->start_time;  // wraps with the clock
    if (elapsed >= (uint32_t)fb->PT) {
        fb->ET = fb->PT;
        return true;
    }
    fb->ET = (TIME)elapsed;
    return false;
}

void Stop(qx5_iec_timer_t *fb)
{
    fb->ET = 0;
    fb->start_time = 0;
}

void EvaluateTon(qx5_iec_timer_t *fb)
{
    if (fb->PT <= 0 || !fb->IN) {
        fb->Q = QX5_IEC_FALSE;
        Stop(fb);
    } else if (fb->start_time == 0) {
        fb->start_time = StartNow();
        fb->ET = 0;
    } else if (!fb->Q && Elapse(fb)) {
        // Done: ET stays at PT from here on, however long IN stays TRUE (the clock wraps).
        fb->Q = QX5_IEC_TRUE;
    }
}

void EvaluateTof(qx5_iec_timer_t *fb)
{
    if (fb->PT <= 0 || !fb->Q) {
        fb->Q = B(fb->IN);
        fb->start_time = 0;
        if (fb->IN) fb->ET = 0;
    } else if (fb->IN) {
        Stop(fb);
    } else if (fb->start_time == 0) {
        fb->start_time = StartNow();
        fb->ET = 0;
    } else if (Elapse(fb)) {
        fb->Q = QX5_IEC_FALSE;
    }
}

void EvaluateTp(qx5_iec_timer_t *fb)
{
    if (fb->IN && fb->ET == 0 && fb->start_time == 0 && fb->PT > 0) {
        fb->Q = QX5_IEC_TRUE;
        fb->start_time = StartNow();
    }
    if (fb->PT > 0 && (fb->IN || fb->Q)) {
        // Once the pulse has ended, ET stays at PT while IN is held (the clock wraps).
        if (fb->Q && fb->start_time != 0 && Elapse(fb)) fb->Q = QX5_IEC_FALSE;
    } else {
        // A pulse of no length never shows: Q must not stay TRUE when PT is 0.
        fb->Q = QX5_IEC_FALSE;
        Stop(fb);
    }
}

template <class FB>
void Init(FB *fb)
{
    memset(fb, 0, sizeof *fb);  // padding too, so that instances compare and dump cleanly
    fb->EN = QX5_IEC_TRUE;
    fb->ENO = QX5_IEC_TRUE;
}

template <class FB, class Eval>
void Call(FB *fb, Eval evaluate)
{
    fb->ENO = fb->EN;
    if (fb->EN) evaluate(fb);
}

}  // namespace

#define QX5_IEC_DEFINE_FB(FB, EVALUATE)         \
    void FB##__init(FB *fb) { Init(fb); }       \
    void FB##__call(FB *fb) { Call(fb, EVALUATE); }
QX5_IEC_DEFINE_FB(SR, [](SR *b) { Evaluate(b); })
QX5_IEC_DEFINE_FB(RS, [](RS *b) { Evaluate(b); })
QX5_IEC_DEFINE_FB(R_TRIG, [](R_TRIG *b) { Evaluate(b); })
QX5_IEC_DEFINE_FB(F_TRIG, [](F_TRIG *b) { Evaluate(b); })
QX5_IEC_DEFINE_FB(TON, EvaluateTon)
QX5_IEC_DEFINE_FB(TOF, EvaluateTof)
QX5_IEC_DEFINE_FB(TP, EvaluateTp)
#define QX5_IEC_DEFINE_COUNTERS(SUFFIX, T)                                     \
    QX5_IEC_DEFINE_FB(CTU##SUFFIX, [](CTU##SUFFIX *b) { Evaluate(b); })        \
    QX5_IEC_DEFINE_FB(CTD##SUFFIX, [](CTD##SUFFIX *b) { Evaluate(b); })        \
    QX5_IEC_DEFINE_FB(CTUD##SUFFIX, [](CTUD##SUFFIX *b) { Evaluate(b); })
QX5_IEC_COUNTER_TYPES(QX5_IEC_DEFINE_COUNTERS)
#undef QX5_IEC_DEFINE_COUNTERS
#undef QX5_IEC_DEFINE_FB
