// The frame, drawn on every screen: the physical keys F1 to F4 with the key table of what each
// does on each screen, the backlight and the buzzer; its creation runs the loader's start-up,
// which chooses the browser screen for the display and opens the configuration archive.
#include <stdio.h>
#include <string.h>

#include <string>

#include "R8K2_EOL_support_functions.h"
#include "R8K2_P3LF.h"
#include "R8K2_log_file_lnx.h"
#include "qx5_loader_screen_parts.h"
#include "qx5_shell.h"
#include "qx5_typed_text.h"

namespace qx5_loader {

namespace {

qx5_indicator_PhysicalKey frame_keys[QX5_NUM_VELA_KEYS];

// What F1 to F4 do on each screen (null: nothing; nothing at all on the goodbye screen).
// The serial number prompt takes every key as text while it asks; once cancelled, F3 is Back.
struct KeyActions {
    void (*browser)(), (*dialog)(), (*execute)(), (*exit)(), (*serial)();
};
const KeyActions kKeyTable[4] = {
    {action_up, action_execute, action_up, action_exit, nullptr},        // F1
    {action_down, nullptr, action_down, action_back, nullptr},           // F2 (Cancel on the exit screen)
    {action_back, action_back, action_back, nullptr, action_back},       // F3
    {action_enter, action_enter, action_abort, action_enter, nullptr},   // F4
};

// A key acts once, on the cycle on which it became pressed.
void physical_key_event(uint8_t, qx5_indicator_PhysicalKey *key)
{
    const uint8_t index = key->descriptor->key_index;
    if (!key->press_started || index > QX5_PRJ_KEY_F4) return;
    const KeyActions &row = kKeyTable[index];
    void (*action)() = nullptr;
    if (shown_is_browser()) action = row.browser;
    else if (qx5_current_screen == QX5_SCR_DIALOG) action = row.dialog;
    else if (qx5_current_screen == QX5_SCR_EXECUTE) action = row.execute;
    else if (qx5_current_screen == QX5_SCR_EXIT) action = row.exit;
    else if (qx5_current_screen == QX5_SCR_SERIAL) action = row.serial;
    if (action != nullptr) action();
}

const qx5_descriptor_PhysicalKey *key_descriptors()
{
    static qx5_descriptor_PhysicalKey d[QX5_NUM_VELA_KEYS];
    for (uint8_t i = 0; i < QX5_NUM_VELA_KEYS; ++i) d[i] = {i, physical_key_event};
    return d;
}

// The backlight and the buzzer follow the project's variables.
qx5_indicator_Output frame_backlight;
qx5_indicator_Output frame_buzzer;
void backlight_event(uint8_t, qx5_indicator_Output *b) { b->on = prj::backlight ? 1 : 0; }
void buzzer_event(uint8_t, qx5_indicator_Output *b) { b->on = prj::buzzer ? 1 : 0; }
const qx5_descriptor_Output kBacklight = {backlight_event};
const qx5_descriptor_Output kBuzzer = {buzzer_event};

}  // namespace

void frame_init()
{
    reset_actions();
    qx5_typed_text_take(false);  // no screen of an earlier frame takes text
    const qx5_descriptor_PhysicalKey *d = key_descriptors();
    for (int i = 0; i < QX5_NUM_VELA_KEYS; ++i) frame_keys[i] = {&d[i], 0, 0, 0};
    frame_backlight = {&kBacklight, 1, 1};  // lit at start, as the terminal boots
    frame_buzzer = {&kBuzzer, 0, 0};
}

void frame_draw(uint8_t code)
{
    if (code == QX5_DRAW_CREATE) qx5_loader_startup();
    for (auto &key : frame_keys) qx5_draw_indicator_PhysicalKey(code, &key);
    qx5_draw_indicator_Backlight(code, &frame_backlight);
    qx5_draw_indicator_Buzzer(code, &frame_buzzer);
}

}  // namespace qx5_loader

using namespace qx5_loader;

int16_t qx5_screen_for_cmdline_line(const char *line)
{
    if (line == nullptr || strstr(line, "video=mxcfb") == nullptr) return -1;
    const char *colon = strchr(line, ':');
    if (colon == nullptr) return -1;
    char resolution[8] = {0};
    strncpy(resolution, colon + 1, 7);
    for (int16_t i = 0; i < QX5_PRJ_BROWSER_COUNT; ++i)
        if (i != QX5_SCR_480x272 && strcmp(resolution, kLayouts[i].resolution) == 0) return i;
    return QX5_SCR_480x272;
}

int16_t qx5_set_correct_screen(void)
{
    int16_t screen = -1;
    const std::string command = "cat " + qx5_shell_quote(R8K2_TerminalPath(QX5_PRJ_CMDLINE_FILE));
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr) {
        printf("Run \"cat /proc/cmdline\" command failed\n");
    } else {
        char line[1034];
        bool any = false;
        while (screen < 0 && fgets(line, sizeof line, out) != nullptr) {
            any = true;
            screen = qx5_screen_for_cmdline_line(line);
            if (screen < 0) {
                printf("Problem in command \"cat /proc/cmdline\"\n");
                break;
            }
        }
        if (!any) printf("Problem in command \"cat /proc/cmdline\"\n");
        while (fgets(line, sizeof line, out) != nullptr) {
        }
        pclose(out);
    }
    if (screen < 0) {
        printf("Problem in getting correct resolution, setting up the lower one\n");
        screen = QX5_SCR_480x272;
    }
    fflush(stdout);
    browser_screen = screen;
    qx5_screen = screen;
    return screen;
}

void qx5_loader_startup(void)
{
    qx5_set_correct_screen();
    R8K2_LOG_SetLogFilePath(R8K2_TerminalPath(QX5_PRJ_LOG_FILE).c_str());
    R8K2_LOG_SetVerboseLevel(4);
    R8K2_LOG_printf(3, "marlin has started\n");
    archive_asks_serial = false;

    // Only an archive that was found and opened makes a browsable configuration; any failure
    // shows the operator that there is none.
    const R8K2_ERR_t found = R8K2_P3LF_LookForMarlinConfigurationZipFile("..");
    if (found != R8K2_SUCCESS) {
        if (found != -112) R8K2_LOG_printf(1, "Configuration zip file cannot be opened: %d\n", (int)found);
        if (found == R8K2_EOL_ERR_SEVERAL_ARCHIVES) {
            // Which archives the operator must take away, as far as the line allows.
            char archives[QX5_PRJ_STRING_CAPACITY + 1];
            R8K2_EOL_GUI_GetArchiveLine(archives, sizeof archives);
            qx5_prj_set_string(prj::currpath, ("*** " + std::string(archives) + " ***").c_str());
            // The autorun that cannot run is a verdict, as any run's: the operator (and a run
            // without one, which waits for a verdict) sees the failure and which archives are there.
            if (R8K2_EOL_GUI_RequestSeveralArchivesVerdict()) {
                previous_screen = qx5_screen;
                qx5_screen = QX5_SCR_EXECUTE;
                hand_run_to_project_task();
            }
        } else {
            qx5_prj_set_string(prj::currpath, kTexts[QX5_PRJ_NO_ZIP_TEXT]);
        }
        GetPrjVersion();
        return;
    }
    const std::string cfg(prj::eol_cfg.s.body, prj::eol_cfg.s.current_length);
    const R8K2_ERR_t parsed = R8K2_EOL_GUI_SetEolCfgDirAndParseMemIni(cfg.c_str());
    if (parsed != R8K2_SUCCESS) R8K2_LOG_printf(1, "Configuration directory %s not ready: %d\n", cfg.c_str(), (int)parsed);
    // An archive whose own device descriptions are damaged was closed: nothing of it may run.
    if (R8K2_P3LF_GetCfgZipFile().empty()) {
        // A refused signature: the archive's name with the reason.
        char refused[QX5_PRJ_STRING_CAPACITY + 1];
        R8K2_EOL_GUI_GetArchiveLine(refused, sizeof refused);
        qx5_prj_set_string(prj::currpath, refused[0] != '\0' ? ("*** " + std::string(refused) + " ***").c_str()
                                                              : kTexts[QX5_PRJ_UNUSABLE_ZIP_TEXT]);
        GetPrjVersion();
        return;
    }
    prj::valid_zip_file = 1;
    archive_asks_serial = R8K2_EOL_GUI_ArchiveAsksSerial();
    if (archive_asks_serial) R8K2_LOG_printf(3, "the archive asks for the machine's serial number before each run\n");
    if (!R8K2_EOL_GUI_GetReadyForAutoRun("autorun.txt")) {
        // No autorun.
    } else if (archive_asks_serial) {
        // The autorun waits for the machine's serial number.
        previous_screen = qx5_screen;
        qx5_screen = QX5_SCR_SERIAL;
    } else if (R8K2_EOL_GUI_RequestRun()) {
        previous_screen = qx5_screen;
        qx5_screen = QX5_SCR_EXECUTE;
        hand_run_to_project_task();
    }
    GetPrjVersion();
}
