// The machine's serial number asked before a run, on the offscreen platform, pressed as an
// operator does: a barcode scanner's line typed into the window (the terminal takes the scanner as
// a keyboard), the on-screen keys for a short number, an empty or unusable number refused with its
// reason, Cancel (no run, said on the screen, and Back to the browser), the autorun that waits for
// the number; the run's record keeps it. The prompt is saved as PNGs in the build tree (screens/).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTest>
#include <map>
#include <string>

#include "R8K2_RECORD.h"
#include "qx5_loader_fixture.h"
#include "qx5_typed_text.h"

namespace {

using namespace loadertest;

std::map<std::string, std::string> AskingArchive(bool autorun)
{
    std::map<std::string, std::string> files = kArchive;
    files["station.txt"] = "; this line asks for the serial number\nserial=required\n";
    if (autorun) files["autorun.txt"] = "good.3lf\n";
    return files;
}

class SerialPrompt : public LoaderScreens {
protected:
    // The panel's keys: the digits in one row with Del after them, OK / Clear / Cancel below.
    void touch_digit(int digit) { touch_panel(11 + digit * 42 + 19, 120 + 33); }
    void touch_del() { touch_panel(11 + 10 * 42 + 19, 120 + 33); }
    void touch_ok() { touch_panel(10 + 70, 192 + 35); }
    void touch_clear() { touch_panel(170 + 70, 192 + 35); }
    void touch_cancel() { touch_panel(330 + 70, 192 + 35); }
    // A scanner: the characters of its line as key presses with their text, as a keyboard sends
    // them (Qt's key code of a character is its upper case), then Enter (enter false: the line only).
    void scan(const std::string &line, bool enter = true)
    {
        for (const QChar c : QString::fromUtf8(line.c_str())) {
            const int code = c.toUpper().unicode();
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(shell_, &press);
            QCoreApplication::sendEvent(shell_, &release);
        }
        if (enter) QTest::keyClick(shell_, Qt::Key_Return);
        // The cycle that takes the line, and the one that shows the screen it asked for.
        cycles(2);
    }
    std::string Runs()
    {
        return qx5test::RunCommand({"/usr/bin/env", "sqlite3", dir_.file("mnt/floppy/marlin_runs.db"),
                                    "SELECT entry, mode, coalesce(machine_serial, '-') FROM runs"})
            .output;
    }
    std::string shown_field() { return Text(*qx5_loader::storage.serial.field.text); }
    std::string shown_notice() { return Text(*qx5_loader::storage.serial.notice.text); }
};

// A scanned line runs the script with the machine in its record; the on-screen keys type a short
// number; the keys of the frame type into the field while it asks (a scanner's letters are the
// physical keys' codes too), so only the buttons and Enter act.
TEST_F(SerialPrompt, AScannedLineOrTheOnScreenKeysNameTheMachine)
{
    const auto files = AskingArchive(false);
    Start("video=mxcfb0:800x600M-16\n", &files);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x600);
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    EXPECT_EQ(prj::exeflag.load(), 0) << "no run before the number";
    EXPECT_TRUE(qx5_typed_text_taking());
    save("serial_prompt");

    scan("MX2000-", false);
    EXPECT_EQ(shown_field(), "MX2000-_");
    // F1's key code is a letter: typed, not Up.
    key(QX5_PRJ_KEY_F1);
    EXPECT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    EXPECT_EQ(qx5_loader::serial_typed().size(), 8u) << qx5_loader::serial_typed();
    touch_del();
    touch_digit(4);
    touch_digit(7);
    touch_digit(1);
    touch_digit(1);
    EXPECT_EQ(shown_field(), "MX2000-4711_");
    QTest::keyClick(shell_, Qt::Key_Backspace);
    cycle();
    touch_digit(2);
    EXPECT_EQ(shown_field(), "MX2000-4712_");
    save("serial_typed");
    touch_ok();
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    EXPECT_FALSE(qx5_typed_text_taking());
    run_task();
    EXPECT_EQ(prj::eol_returnvalue.load(), 0);
    EXPECT_EQ(Runs(), "good.3lf|operator|MX2000-4712\n");
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600) << "back to the browser the run came from";

    // The next run asks again: a scanner's whole line with its Enter runs it.
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    EXPECT_EQ(shown_field(), "_") << "nothing kept from the last machine";
    scan("SN 0042/B");
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(Runs(), "good.3lf|operator|MX2000-4712\ngood.3lf|operator|SN 0042/B\n");
}

// An empty number, one too long and one with a character a serial number does not hold are
// refused with their reason and no run; Clear empties the field; the dialog's Exe asks too.
TEST_F(SerialPrompt, AnUnusableNumberIsRefusedWithItsReason)
{
    const auto files = AskingArchive(false);
    Start("video=mxcfb0:800x600M-16\n", &files);
    select("devices");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_DIALOG);
    touch_panel(10 + 70, 192 + 35);  // Exe
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    const struct {
        std::string typed;
        const char *reason;
    } cases[] = {
        {"", "the serial number is empty"},
        {std::string(65, '9'), "the serial number has 65 characters, at most 64 are kept"},
        {" SN1", "the serial number begins or ends with a blank"},
        {"SN\xc3\xa9", "the serial number holds a character that is not printable ASCII (byte 195 at 3)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        touch_clear();
        scan(c.typed);
        EXPECT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
        EXPECT_EQ(shown_notice(), c.reason);
        EXPECT_EQ(prj::exeflag.load(), 0);
        if (c.typed.empty()) save("serial_refused_empty");
    }
    touch_clear();
    EXPECT_EQ(shown_field(), "_");
    touch_digit(7);
    touch_ok();
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(Runs(), "devices|operator|7\n");
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600) << "the dialog's browser";
}

// Cancel (the button, or Escape from a keyboard) means no run: the prompt says so, the keys act
// again, and Back (the button or F3) returns to the browser; no run is asked for or recorded.
TEST_F(SerialPrompt, CancelMeansNoRun)
{
    const auto files = AskingArchive(false);
    Start("video=mxcfb0:800x600M-16\n", &files);
    for (bool by_escape : {false, true}) {
        SCOPED_TRACE(by_escape ? "Escape" : "Cancel");
        select("good.3lf");
        key(QX5_PRJ_KEY_F4);
        ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
        scan("SN-1", false);
        if (by_escape) {
            QTest::keyClick(shell_, Qt::Key_Escape);
            cycles(2);
        } else {
            touch_cancel();
        }
        EXPECT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
        EXPECT_EQ(shown_notice(), "No run: the machine's serial number was not given");
        EXPECT_FALSE(qx5_typed_text_taking());
        if (!by_escape) save("serial_cancelled");
        touch_digit(5);  // inactive now
        touch_ok();
        EXPECT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
        EXPECT_EQ(prj::exeflag.load(), 0);
        if (by_escape) key(QX5_PRJ_KEY_F3);
        else touch_cancel();  // Back
        EXPECT_EQ(qx5_current_screen, QX5_SCR_800x600);
    }
    EXPECT_EQ(prj::exeflag.load(), 0);
    EXPECT_EQ(Runs(), "");
    EXPECT_NE(qx5test::ReadFile(dir_.file("mnt/floppy/marlin.log"))
                  .find("no run: the operator cancelled the machine's serial number"),
              std::string::npos);
}

// The autorun of an archive that asks waits for the number at start-up, and is recorded as the
// autorun with it.
TEST_F(SerialPrompt, TheAutorunWaitsForTheNumber)
{
    const auto files = AskingArchive(true);
    Start("video=mxcfb0:480x272M-16\n", &files);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    EXPECT_EQ(prj::exeflag.load(), 0);
    save("serial_prompt_480x272");
    scan("4711");
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(Runs(), "good.3lf|autorun|4711\n");
    touch_back();
    EXPECT_EQ(qx5_current_screen, QX5_SCR_480x272);
}

// An autorun cancelled at its prompt does not run; the operator's run of the same entry afterwards
// is recorded as the operator's.
TEST_F(SerialPrompt, ACancelledAutorunLeavesTheNextRunToTheOperator)
{
    const auto files = AskingArchive(true);
    Start("video=mxcfb0:800x600M-16\n", &files);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    touch_cancel();
    touch_cancel();  // Back
    ASSERT_EQ(qx5_current_screen, QX5_SCR_800x600);
    EXPECT_EQ(prj::exeflag.load(), 0);
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_SERIAL);
    scan("SN-9");
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(Runs(), "good.3lf|operator|SN-9\n");
}

// An archive that asks nothing runs at Enter, as before, with no machine in its record.
TEST_F(SerialPrompt, AnArchiveThatAsksNothingRunsAtOnce)
{
    Start("video=mxcfb0:800x600M-16\n");
    select("good.3lf");
    key(QX5_PRJ_KEY_F4);
    ASSERT_EQ(qx5_current_screen, QX5_SCR_EXECUTE);
    run_task();
    EXPECT_EQ(Runs(), "good.3lf|operator|-\n");
}

}  // namespace
