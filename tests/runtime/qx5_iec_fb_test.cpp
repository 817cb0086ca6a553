/*
 * Checks the standard function blocks: the values set by init, the EN/ENO gate, the bistables,
 * edge detection, counters of each count type and the timers. Each block is a struct of inputs,
 * outputs and state that its __call function evaluates. The tests set the inputs, call once per
 * step and compare the outputs with tables. The timers read a replaceable millisecond clock, which
 * the IecTimers fixture points at g_now so every step sets the time exactly.
 */
#include "qx5_iec_fb.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx5_iec_datetime.h"

namespace {

template <class FB>
void CheckInit(const char *name, void (*init)(FB *))
{
    FB fb;
    // Filling every byte with 0xA5 makes any byte the init leaves untouched show up as nonzero.
    memset(&fb, 0xA5, sizeof fb);
    init(&fb);
    EXPECT_EQ(fb.EN, 1) << name;
    EXPECT_EQ(fb.ENO, 1) << name;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&fb);
    // Starts at byte 2, which assumes EN and ENO are the first two bytes of each block, one byte
    // each.
    for (size_t i = 2; i < sizeof fb; ++i) EXPECT_EQ(bytes[i], 0) << name << " byte " << i;
}

// Expanded by QX5_IEC_FUNCTION_BLOCKS once per block, pairing the block's name with its __init
// function.
#define QX5_IEC_TEST_INIT(FB) CheckInit<FB>(#FB, FB##__init);

TEST(IecFunctionBlocks, InitSetsEnableAndClearsTheRest)
{
    QX5_IEC_FUNCTION_BLOCKS(QX5_IEC_TEST_INIT)
}

TEST(IecFunctionBlocks, DisabledBlockIsNotEvaluated)
{
    SR sr;
    SR__init(&sr);
    sr.EN = 0;
    sr.S1 = 1;
    // With EN 0 the block is not evaluated: ENO drops to 0, and Q1 keeps its value even though S1
    // is set.
    SR__call(&sr);
    EXPECT_EQ(sr.ENO, 0);
    EXPECT_EQ(sr.Q1, 0);
    sr.EN = 1;
    // S1 is still set, so the first enabled call sets Q1.
    SR__call(&sr);
    EXPECT_EQ(sr.ENO, 1);
    EXPECT_EQ(sr.Q1, 1);
}

// A sequence of inputs and the output after each evaluation.
struct Step {
    BOOL a, b;
    BOOL q;
};

TEST(IecFunctionBlocks, Bistables)
{
    // S1/S, R/R1 -> Q1. SR lets the set win, RS the reset.
    const Step sr_steps[] = {{0, 0, 0}, {1, 0, 1}, {0, 0, 1}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}};
    // In step 3 both inputs are set: SR keeps Q1 at 1 while RS clears it. The later steps check
    // that each block then follows its one active input.
    const Step rs_steps[] = {{0, 0, 0}, {1, 0, 1}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 0}};
    SR sr;
    SR__init(&sr);
    RS rs;
    RS__init(&rs);
    for (size_t i = 0; i < 6; ++i) {
        sr.S1 = sr_steps[i].a;
        sr.R = sr_steps[i].b;
        SR__call(&sr);
        EXPECT_EQ(sr.Q1, sr_steps[i].q) << "SR step " << i;
        rs.S = rs_steps[i].a;
        rs.R1 = rs_steps[i].b;
        RS__call(&rs);
        EXPECT_EQ(rs.Q1, rs_steps[i].q) << "RS step " << i;
    }
}

TEST(IecFunctionBlocks, EdgeDetection)
{
    const BOOL clk[] = {0, 1, 1, 0, 0, 1, 0};
    const BOOL rising[] = {0, 1, 0, 0, 0, 1, 0};
    const BOOL falling[] = {0, 0, 0, 1, 0, 0, 1};
    R_TRIG r;
    R_TRIG__init(&r);
    F_TRIG f;
    F_TRIG__init(&f);
    // M holds the previous CLK, so Q is 1 only on the call where CLK differs from M in the
    // direction that block watches.
    for (size_t i = 0; i < sizeof clk; ++i) {
        r.CLK = f.CLK = clk[i];
        R_TRIG__call(&r);
        F_TRIG__call(&f);
        EXPECT_EQ(r.Q, rising[i]) << "R_TRIG step " << i;
        EXPECT_EQ(f.Q, falling[i]) << "F_TRIG step " << i;
        EXPECT_EQ(r.M, clk[i]) << "R_TRIG step " << i;
    }
}

// The init and call functions of the up, down and up-down counters for one count type T.
template <class T>
struct CounterOps {
    const char *name;
    void (*ctu_init)(qx5_iec_ctu_t<T> *);
    void (*ctu_call)(qx5_iec_ctu_t<T> *);
    void (*ctd_init)(qx5_iec_ctd_t<T> *);
    void (*ctd_call)(qx5_iec_ctd_t<T> *);
    void (*ctud_init)(qx5_iec_ctud_t<T> *);
    void (*ctud_call)(qx5_iec_ctud_t<T> *);
};

template <class T>
void CheckCounters(const CounterOps<T> &o)
{
    qx5_iec_ctu_t<T> up;
    o.ctu_init(&up);
    up.PV = 3;
    up.CU = 1;
    // CU stays at 1, and CV rises on every evaluation, not only on a rising edge, stopping at PV =
    // 3. Q is 1 from the third evaluation on.
    for (int i = 1; i <= 10; ++i) {
        o.ctu_call(&up);
        EXPECT_EQ(up.CV, (T)(i < 3 ? i : 3)) << o.name << " CTU evaluation " << i;
        EXPECT_EQ(up.Q, i >= 3 ? 1 : 0) << o.name << " CTU evaluation " << i;
    }
    up.R = 1;
    o.ctu_call(&up);
    EXPECT_EQ(up.CV, (T)0) << o.name << " CTU reset";
    EXPECT_EQ(up.Q, 0) << o.name << " CTU reset";

    qx5_iec_ctd_t<T> down;
    o.ctd_init(&down);
    // A fresh CTD has CV 0 and Q 1, since Q is set whenever CV is at or below 0.
    o.ctd_call(&down);
    EXPECT_EQ(down.Q, 1) << o.name << " CTD starts at 0";
    down.PV = 2;
    down.LD = 1;
    // LD copies PV into CV and clears Q.
    o.ctd_call(&down);
    EXPECT_EQ(down.CV, (T)2) << o.name << " CTD load";
    EXPECT_EQ(down.Q, 0) << o.name << " CTD load";
    down.LD = 0;
    down.CD = 1;
    const T expected_down[] = {1, 0, 0, 0};
    // With CD held at 1, the counter goes from 2 down to 0 and no further.
    for (int i = 0; i < 4; ++i) {
        o.ctd_call(&down);
        EXPECT_EQ(down.CV, expected_down[i]) << o.name << " CTD evaluation " << i;
    }
    EXPECT_EQ(down.Q, 1) << o.name << " CTD at 0";

    qx5_iec_ctud_t<T> both;
    o.ctud_init(&both);
    both.PV = 2;
    struct UdStep {
        BOOL cu, cd, r, ld;
        T cv;
        BOOL qu, qd;
    } steps[] = {
        {0, 0, 0, 0, 0, 0, 1},  // idle at 0
        {1, 0, 0, 0, 1, 0, 0},  // up
        {1, 0, 0, 0, 2, 1, 0},  // up to PV
        {1, 0, 0, 0, 2, 1, 0},  // never past PV
        {1, 1, 0, 0, 2, 1, 0},  // both: no change
        {0, 1, 0, 0, 1, 0, 0},  // down
        {0, 1, 0, 0, 0, 0, 1},  // down to 0
        {0, 1, 0, 0, 0, 0, 1},  // never below 0
        {0, 0, 0, 1, 2, 1, 0},  // load
        {1, 1, 1, 1, 0, 0, 1},  // reset wins over load
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        both.CU = steps[i].cu;
        both.CD = steps[i].cd;
        both.R = steps[i].r;
        both.LD = steps[i].ld;
        o.ctud_call(&both);
        EXPECT_EQ(both.CV, steps[i].cv) << o.name << " CTUD step " << i;
        EXPECT_EQ(both.QU, steps[i].qu) << o.name << " CTUD step " << i;
        EXPECT_EQ(both.QD, steps[i].qd) << o.name << " CTUD step " << i;
    }
}

// Expanded by QX5_IEC_COUNTER_TYPES once per suffix and type, naming each set "CT" plus the
// suffix.
#define QX5_IEC_TEST_COUNTERS(SUFFIX, T)                                                             \
    CheckCounters<T>({"CT" #SUFFIX, CTU##SUFFIX##__init, CTU##SUFFIX##__call, CTD##SUFFIX##__init, \
                      CTD##SUFFIX##__call, CTUD##SUFFIX##__init, CTUD##SUFFIX##__call});

TEST(IecFunctionBlocks, CountersOfEveryType)
{
    QX5_IEC_COUNTER_TYPES(QX5_IEC_TEST_COUNTERS)
}

TEST(IecFunctionBlocks, CountersStopAtTheirTypeLimits)
{
    CTU_ULINT up;
    CTU_ULINT__init(&up);
    up.PV = UINT64_MAX;
    up.CV = UINT64_MAX - 1;
    up.CU = 1;
    // From UINT64_MAX - 1, the first call reaches the maximum and the second leaves it there
    // instead of wrapping to 0.
    CTU_ULINT__call(&up);
    CTU_ULINT__call(&up);
    EXPECT_EQ(up.CV, UINT64_MAX);
    EXPECT_EQ(up.Q, 1);
    CTD down;
    CTD__init(&down);
    down.CV = -5;  // below 0 already: stays
    down.CD = 1;
    CTD__call(&down);
    // CTD does not step down from a value at or below 0.
    EXPECT_EQ(down.CV, -5);
    EXPECT_EQ(down.Q, 1);
}

// The timers read a clock that the test sets.
UDINT g_now = 0;
// The clock the timers read during these tests; it returns whatever the current step stored in
// g_now.
UDINT TestClock(void)
{
    return g_now;
}

class IecTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous clock is put back in TearDown, so later tests see their usual clock.
        previous_ = qx5_iec_set_timer_clock(TestClock);
        g_now = 1000;
    }
    void TearDown() override { qx5_iec_set_timer_clock(previous_); }

    struct Tick {
        UDINT now;
        BOOL in;
        BOOL q;
        TIME et;
    };
    // For each tick, sets the clock and IN, evaluates the block once and checks Q and ET.
    void Run(const char *name, void (*call)(qx5_iec_timer_t *), qx5_iec_timer_t *fb, const std::vector<Tick> &ticks)
    {
        for (size_t i = 0; i < ticks.size(); ++i) {
            g_now = ticks[i].now;
            fb->IN = ticks[i].in;
            call(fb);
            EXPECT_EQ(fb->Q, ticks[i].q) << name << " tick " << i << " at " << ticks[i].now;
            EXPECT_EQ(fb->ET, ticks[i].et) << name << " tick " << i << " at " << ticks[i].now;
        }
    }
    qx5_timer_clock_t previous_ = nullptr;
};

TEST_F(IecTimers, OnDelay)
{
    TON t;
    TON__init(&t);
    t.PT = 100;
    // IN rises at 1010, so ET is now - 1010 until it reaches PT at 1110, when Q turns on; after
    // that ET holds at 100. IN falling clears Q and ET, and an IN pulse shorter than PT (1520 to
    // 1570) never turns Q on.
    Run("TON", TON__call, &t,
        {{1000, 0, 0, 0}, {1010, 1, 0, 0}, {1060, 1, 0, 50}, {1109, 1, 0, 99}, {1110, 1, 1, 100},
         {1500, 1, 1, 100}, {1510, 0, 0, 0}, {1520, 1, 0, 0}, {1570, 0, 0, 0}});
    // Once IN is low, the stored start time is back at 0.
    EXPECT_EQ(t.start_time, 0u);
    t.PT = 0;
    // With PT 0 the output stays off, even with IN held for a whole second.
    Run("TON PT 0", TON__call, &t, {{2000, 1, 0, 0}, {3000, 1, 0, 0}});
}

TEST_F(IecTimers, OffDelay)
{
    TOF t;
    TOF__init(&t);
    t.PT = 100;
    // Q follows a rising IN at once. ET times from each fall of IN and starts again from 0 if IN
    // rises (1080). Q drops when ET reaches PT at 1190, 100 ms after the last fall at 1090, and ET
    // then holds at 100 until IN rises again.
    Run("TOF", TOF__call, &t,
        {{1000, 0, 0, 0}, {1010, 1, 1, 0}, {1020, 0, 1, 0}, {1070, 0, 1, 50}, {1080, 1, 1, 0},
         {1090, 0, 1, 0}, {1189, 0, 1, 99}, {1190, 0, 0, 100}, {1300, 0, 0, 100}, {1310, 1, 1, 0}});
    t.PT = 0;
    // With PT 0, Q simply follows IN.
    Run("TOF PT 0", TOF__call, &t, {{2000, 0, 0, 0}, {2010, 1, 1, 0}, {2020, 0, 0, 0}});
}

TEST_F(IecTimers, Pulse)
{
    TP t;
    TP__init(&t);
    t.PT = 100;
    // A rising IN starts a pulse of length PT that runs to its end whatever IN does. ET drops back
    // to 0 only on an evaluation that finds the pulse already over and IN low, as at 1210 and
    // 1410; at 1400 the pulse ends and ET still shows 100.
    Run("TP", TP__call, &t,
        {{1000, 0, 0, 0}, {1010, 1, 1, 0}, {1020, 0, 1, 10}, {1050, 1, 1, 40},  // no retrigger
         {1110, 1, 0, 100}, {1200, 1, 0, 100},                                   // held: no new pulse
         {1210, 0, 0, 0}, {1220, 1, 1, 0}, {1230, 0, 1, 10}, {1400, 0, 0, 100}, {1410, 0, 0, 0}});
    t.PT = 0;
    // With PT 0 no pulse appears.
    Run("TP PT 0", TP__call, &t, {{2000, 1, 0, 0}, {2010, 1, 0, 0}, {2020, 0, 0, 0}});
}

TEST_F(IecTimers, ClockReadingZeroAndWrapping)
{
    TON t;
    TON__init(&t);
    t.PT = 100;
    // Started when the clock reads 0: still counts as started.
    Run("TON from 0", TON__call, &t, {{0, 1, 0, 0}, {99, 1, 1, 100}});
    // Re-initialised so the wrap case starts from a stopped timer. From 0xFFFFFFF0 to 0x10 is 0x20
    // = 32 ms in 32-bit arithmetic, and to 0x60 is 112 ms, past PT, so Q turns on and ET shows
    // 100.
    TON__init(&t);
    t.PT = 100;
    // Across the 32-bit wrap of the clock.
    Run("TON across the wrap", TON__call, &t, {{0xFFFFFFF0u, 1, 0, 0}, {0x10u, 1, 0, 32}, {0x60u, 1, 1, 100}});
}

// Once done, a timer stops timing: held for longer than the clock takes to wrap (2^32 ms), it
// still shows ET = PT.
TEST_F(IecTimers, TimingStopsOnceDone)
{
    const struct {
        const char *name;
        void (*init)(qx5_iec_timer_t *);
        void (*call)(qx5_iec_timer_t *);
        std::vector<Tick> ticks;
    } timers[] = {
        {"TON", TON__init, TON__call,
         {{1000, 1, 0, 0}, {1100, 1, 1, 100}, {0x80000000u, 1, 1, 100}, {1050, 1, 1, 100},
          {1060, 0, 0, 0}, {1070, 1, 0, 0}, {1120, 1, 0, 50}}},
        {"TP", TP__init, TP__call,
         {{1000, 1, 1, 0}, {1100, 1, 0, 100}, {0x80000000u, 1, 0, 100}, {1050, 1, 0, 100},
          {1060, 0, 0, 0}, {1070, 1, 1, 0}, {1120, 1, 1, 50}}},
    };
    // Once done, the clock jumps to 0x80000000 and then back to before the start (1050), and ET
    // stays at 100 throughout. Only IN going low resets the block, ready for a new start at 1070.
    for (const auto &t : timers) {
        qx5_iec_timer_t fb;
        t.init(&fb);
        fb.PT = 100;
        Run(t.name, t.call, &fb, t.ticks);
    }
}

TEST_F(IecTimers, NegativePresetCountsAsZero)
{
    TON on;
    TON__init(&on);
    on.PT = -5;
    // PT -5 acts as 0: TON never turns on, and TP gives no pulse.
    Run("TON", TON__call, &on, {{1000, 1, 0, 0}, {9000, 1, 0, 0}});
    TP pulse;
    TP__init(&pulse);
    pulse.PT = -5;
    Run("TP", TP__call, &pulse, {{1000, 1, 0, 0}, {9000, 1, 0, 0}});
}

}  // namespace
