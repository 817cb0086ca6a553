// The terminal's main window and its display cycle, and the filter of the physical keys.
//
// Start-up creates the Qt application, loads the fonts (qx5_fonts.h), hands the project's
// screens to the runtime (qx5_disp_set_project), runs qx5_disp_init, creates a qx5_Shell,
// installs a KeyFilter on it and shows it full screen. From then on the shell's timer thread
// triggers one draw_new_scene() every 100 ms in the GUI thread. Destroying the shell leaves the
// shown screen (its widgets are destroyed) in one last cycle.
#ifndef QX5_DISPLAY_SHELL_H
#define QX5_DISPLAY_SHELL_H

#include <stdint.h>

#include <QObject>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <mutex>

#define QX5_DISPLAY_PERIOD_MS 100

// Emits timeout() once a period at Qt's lowest priority; the emission waits for the display
// cycle it triggers, and a cycle longer than the period is followed at once by the next one.
class TimerThread : public QThread {
    Q_OBJECT
public:
    explicit TimerThread(unsigned period_ms, QObject *parent = nullptr);
    // Ends the loop; the caller waits for the thread.
    void request_stop();

signals:
    void timeout();

protected:
    void run() override;

private:
    const unsigned period_ms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

class qx5_Shell : public QWidget {
    Q_OBJECT
public:
    // Without the timer (tests, benchmarks) cycles run only when draw_new_scene() is called.
    explicit qx5_Shell(QWidget *parent = nullptr, bool start_timer = true);
    ~qx5_Shell() override;

public slots:
    // One display cycle: ISOBUS hook, touch latch, buzzer and knob, the screens, the cycle's
    // temporary strings and unused images freed, the GUI watchdog counted, the run time stored.
    void draw_new_scene();

protected:
    // Only the left button counts; the events are only recorded for the next cycle.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void stop_timer();
    TimerThread *timer_;
    uint16_t drawn_language_ = 0;
};

// Run time of the last display cycle (microseconds) and the number of cycles run.
extern std::atomic<uint32_t> qx5_display_cycle_us;
extern std::atomic<uint32_t> qx5_display_cycles;

// The physical keys: Qt key codes A H O V 3 B I P W 4 C J Q X 5 set and clear the entries 0 to
// 14 of qx5_vela_keys on press and release (not during a power failure, and not for the
// auto-repeat of a held key). While a screen takes typed text (qx5_typed_text.h) every press goes
// there instead (releases still let go of the keys). Every key press and release is consumed.
class KeyFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override;
};
// The table index of a Qt key code, -1 for other keys.
int qx5_vela_key_index(int key_code);

#endif
