/*
 * Drives the display cycle. A TimerThread at lowest priority emits timeout once per period, and a
 * blocking queued connection runs qx5_Shell::draw_new_scene in the GUI thread, so the timer thread
 * waits for each cycle to end. A cycle latches the inputs, draws the screens and frees that
 * cycle's strings and images. The shell only records mouse events for the next cycle, and
 * KeyFilter maps key events to the physical-key table or the typed-text input. The destructor
 * stops the timer before running one last cycle with no screen.
 */
#include "qx5_display_shell.h"

#include <stdio.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <chrono>

#include "qx5_display.h"
#include "qx5_iec_strings.h"
#include "qx5_isobus.h"
#include "qx5_outputs.h"
#include "qx5_typed_text.h"
#include "qx5_watchdog.h"

// Atomic so that other threads can read the cycle figures while the GUI thread writes them.
std::atomic<uint32_t> qx5_display_cycle_us{0};
std::atomic<uint32_t> qx5_display_cycles{0};

// ---- timer thread ----------------------------------------------------------------------------

TimerThread::TimerThread(unsigned period_ms, QObject *parent) : QThread(parent), period_ms_(period_ms) {}

void TimerThread::request_stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
}

void TimerThread::run()
{
    QThread::currentThread()->setPriority(QThread::LowestPriority);
    std::unique_lock<std::mutex> lock(mutex_);
    // The lock is released around the emission, which blocks until the cycle ends; request_stop,
    // called from the GUI thread, could not take the mutex otherwise.
    while (!stop_) {
        lock.unlock();
        QElapsedTimer stopwatch;
        stopwatch.start();
        emit timeout();
        const qint64 elapsed = stopwatch.elapsed();
        lock.lock();
        // Example: a 30 ms cycle is followed by a 70 ms wait, while a 150 ms one is followed at
        // once by the next. The predicate ends the wait early on a stop request and ignores
        // spurious wakeups.
        if (elapsed < (qint64)period_ms_)
            wake_.wait_for(lock, std::chrono::milliseconds(period_ms_ - elapsed), [this] { return stop_; });
    }
}

// ---- main window -----------------------------------------------------------------------------

static void print_with_time(const char *format)
{
    // format must hold exactly one %s, which takes the current date and time.
    printf(format, QDateTime::currentDateTime().toString().toLocal8Bit().constData());
    fflush(stdout);
}

qx5_Shell::qx5_Shell(QWidget *parent, bool start_timer) : QWidget(parent), timer_(new TimerThread(QX5_DISPLAY_PERIOD_MS, this))
{
    print_with_time("\nqx5 application starting: %s\n");
    setStyleSheet("background: black");
    qx5_disp_set_main_window(this);
    drawn_language_ = qx5_language;
    // The timer waits for each cycle, so cycles never pile up behind a slow one.
    connect(timer_, &TimerThread::timeout, this, &qx5_Shell::draw_new_scene, Qt::BlockingQueuedConnection);
    if (start_timer) timer_->start(QThread::InheritPriority);
}

qx5_Shell::~qx5_Shell()
{
    // The timer is stopped first so that no timed cycle runs alongside the final one;
    // QX5_NO_SCREEN then makes that cycle leave the shown screen and enter none.
    stop_timer();
    print_with_time("qx5 application ending: %s\n\n");
    qx5_screen = QX5_NO_SCREEN;
    draw_new_scene();
    // Cleared only if no other shell has replaced this one as the main window.
    if (qx5_disp_main_window() == this) qx5_disp_set_main_window(nullptr);
}

void qx5_Shell::stop_timer()
{
    timer_->request_stop();
    // An emission already posted waits for this thread; dropping it releases the timer thread.
    while (!timer_->wait(20)) QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

void qx5_Shell::draw_new_scene()
{
    QElapsedTimer run_time;
    run_time.start();
    ISOBUSVT_cycle();
    // Inputs are latched before qx5_disp_draw so the screens see this cycle's touch, buzzer and
    // knob state. Strings and images are freed only after the draw that used them.
    qx5_latch_touch();
    if (fd_gpio >= 0) SetBuzzer();
    qx5_knob_evaluate();
    qx5_disp_draw();
    qx5_free_temporary_strings();
    qx5_image_cache_release_unused();
    ++qx5_gui_watchdog;
    qx5_display_cycle_us = (uint32_t)(run_time.nsecsElapsed() / 1000);
    ++qx5_display_cycles;
    // A language change repaints every child widget once, in the cycle that sees the change; the
    // repaint is not counted in the cycle's run time.
    if (qx5_language != drawn_language_) {
        drawn_language_ = qx5_language;
        for (QWidget *child : findChildren<QWidget *>()) qx5_request_repaint(child);
    }
}

void qx5_Shell::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint p = event->position().toPoint();
        qx5_record_mouse_press(p.x(), p.y());
    }
}

void qx5_Shell::mouseMoveEvent(QMouseEvent *event)
{
    // Moves carry no button of their own, so the held buttons decide whether a drag is recorded.
    if (event->buttons() & Qt::LeftButton) {
        const QPoint p = event->position().toPoint();
        qx5_record_mouse_move(p.x(), p.y());
    }
}

void qx5_Shell::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) qx5_record_mouse_release();
}

// ---- physical keys ---------------------------------------------------------------------------

int qx5_vela_key_index(int key_code)
{
    // A key's position in the string is its index in qx5_vela_keys; the extra byte holds the
    // terminator. Qt's codes for letters and digits equal their uppercase ASCII values.
    static const char keys[QX5_NUM_VELA_KEYS + 1] = "AHOV3BIPW4CJQX5";
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i)
        if (key_code == keys[i]) return i;
    return -1;
}

bool KeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return QObject::eventFilter(watched, event);
    const QKeyEvent *key = static_cast<const QKeyEvent *>(event);
    // A screen that takes typed text gets every press (a scanner's line): no physical key acts. A
    // release still lets go of a key pressed before (the key that opened the screen), which would
    // otherwise stay held and never be pressed again.
    if (qx5_typed_text_taking() && event->type() == QEvent::KeyPress) {
        qx5_typed_text_key(key->key(), key->text().toStdString());
        return true;
    }
    const int index = qx5_vela_key_index(key->key());
    // Auto-repeat is ignored, so a held key stays 1. During a power failure neither presses nor
    // releases change the table.
    if (index >= 0 && !power_fail && !key->isAutoRepeat())
        qx5_vela_keys[index] = event->type() == QEvent::KeyPress ? 1 : 0;
    return true;
}
