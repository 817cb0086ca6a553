// Shell commands of the runtime ("sync", the backlight switch, removing a stale EEPROM file).
// They all go through one runner so that tests can record them instead of acting on the machine.
#ifndef QX5_SHELL_H
#define QX5_SHELL_H

#include <string>

// A runner takes the command line and returns what system() would.
typedef int (*qx5_shell_runner_t)(const char *command);

// Runs command through the installed runner (system() unless replaced).
int qx5_shell_command(const char *command);
// Installs runner (null restores system()) and returns the previous one.
qx5_shell_runner_t qx5_shell_set_runner(qx5_shell_runner_t runner);
// A path as one shell word: unchanged when it holds only safe characters, else single-quoted.
std::string qx5_shell_quote(const std::string &path);

#endif
