// Display software update: puts the application archive (a zip whose top-level files are the
// contents of the terminal's application directory) on the terminal running the loader itself or,
// over the debug protocol, on another terminal of the family.
//
// The remote update is incremental: only files whose MD5 digest differs from the installed one
// travel (gzip-compressed, in pieces of 1 MiB from 2 MiB on), files the archive no longer holds
// are deleted, "can_daemon" replaces the terminal's CAN daemon (then the terminal reboots), and
// digests are compared before the application is restarted.
//
// Codes: -3 null archive; -112 local file or directory problems; -123 a login that grants no
// level; -144 stopped through the status callback; -192, -193 local update; -194 an archive that
// is damaged or holds a name that is unsafe in the terminal's shell commands; -208 not enough
// space; -209 a path or command too long, or an unsafe name listed by the terminal; -210, -211
// file sizes; -212, -213 the final check; -214 unpacking on the terminal did not finish; else the
// code of the failing remote operation.
#ifndef R8K2_VELALOADER_H
#define R8K2_VELALOADER_H

#include "R8K2_support_functions.h"

// Fixed paths of the terminal being updated.
#define R8K2_VELALOADER_APP_DIR "/usr/apps/8k2"
#define R8K2_VELALOADER_CAN_DAEMON "/usr/apps/can_daemon/can_daemon"
#define R8K2_VELALOADER_MD5_CACHE "/tmp/md5_save"

// nodeid equal to the loader's own source address: local update, else the remote update of
// that node.
R8K2_ERR_t R8K2_VELALOADER_ProgramVELA(unsigned nodeid, const char *archive);

// Null restores the default, which logs at level 3 and returns 0. A non-zero return aborts.
void R8K2_VELALOADER_SetStatusCallback(R8K2_StatusCallback_t callback);

// Parent of the local temporary directory (at most 244 characters kept; default "", the root).
void R8K2_VELALOADER_SetTemporaryDirectoryPath(const char *path);

#endif
