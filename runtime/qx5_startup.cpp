#include "qx5_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "R8K2_log_file_lnx.h"
#include "qx5_outputs.h"
#include "qx5_persistent.h"

namespace {

// Whether the file holds the line "dev_type = <name>"; lines are read up to 80 characters.
bool device_type_matches(const std::string &path, const char *short_name)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const std::string wanted = std::string("dev_type = ") + short_name;
    char line[80];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        found = wanted == line;
    }
    fclose(f);
    return found;
}

// Writes the whole text to a temporary file beside path and renames it over path, so the file
// is either the old one or the complete new one, never a half-written one.
bool replace_file(const std::string &path, const std::string &text)
{
    R8K2_ReplacementFile out;
    bool ok = out.Open(path.c_str());
    ok = ok && fwrite(text.data(), 1, text.size(), out.file()) == text.size();
    if (ok && out.Commit()) return true;
    qx5_print("Error STARTUP: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

}  // namespace

R8K2_ERR_t qx5_init_gpio_and_relay(void)
{
    R8K2_ERR_t err = qx5_open_gpio();
    if (err != R8K2_SUCCESS) return err;
    return set_gpio(QX5_PIN_POWER_RELAY, 1);
}

void qx5_check_device_type(const char *short_name)
{
    if (short_name == nullptr) return;
    if (strcmp(short_name, QX5_LOADER_SHORT_NAME) == 0) {
        qx5_print("Marlin_mode: device type assumed correct\n");
        return;
    }
    const std::string path = R8K2_TerminalPath(QX5_DEVICE_TYPE_FILE);
    if (device_type_matches(path, short_name)) {
        qx5_print("device type: %s\n", short_name);
        return;
    }
    if (replace_file(path, std::string("[DEVICE_CFG]\ndev_type = ") + short_name))
        qx5_print("device type configurated\n");
}

void qx5_load_persistent_memory(void)
{
    qx5_select_retentive_file();
    qx5_print("* load bytearray_P * ");
    load_bytearray_P();
    qx5_print("* load bytearray_R * ");
    load_bytearray_R();
    qx5_print("* load bytearray_F * ");
    load_bytearray_F();
}
