// The checks of a configuration archive that eol-lint makes and that a run makes before its first
// frame: the files each script names, read as the commands would read them, without a bus.
#ifndef R8K2_LINT_H
#define R8K2_LINT_H

#include <stdio.h>

#include <string>
#include <vector>

#include "R8K2_PDICT.h"
#include "R8K2_PTXT.h"
#include "R8K2_PUXX.h"
#include "R8K2_support_functions.h"

// Owners of the objects the parsers hand out, for std::unique_ptr.
struct R8K2_DictFree {
    void operator()(R8K2_PDICT_ObjectStoreStruct_t *d) const { R8K2_PDICT_Free(d); }
};
struct R8K2_TxtFree {
    void operator()(R8K2_PTXT_ObjectStoreStruct_t *t) const { R8K2_PTXT_Free(t); }
};
struct R8K2_UxxFree {
    void operator()(R8K2_PUXX_ObjectStoreStruct_t *u) const { R8K2_PUXX_Free(u); }
};

// A run refused because the check before its first frame found something.
#define R8K2_LINT_ERR_REFUSED ((R8K2_ERR_t)-196)

// One finding: the archive member, the line in it (0 when none applies) and the text.
typedef struct {
    std::string member;
    long line;
    std::string text;
} R8K2_LINT_Finding;

// "MEMBER:LINE: text", or "MEMBER: text" without a line.
std::string R8K2_LINT_FindingText(const R8K2_LINT_Finding &finding);

// A device that the archive's scripts talk to, as the simulated bench needs it: a controller CPU
// that a BootLoader catches (its description from memory.ini, whether ProgramFlash programs it,
// which needs a boot loader that erases by itself, and the S19 member programmed into it), or a
// display terminal that ProgramVELA updates.
typedef struct {
    bool display;
    int node, unit, cpu;
    std::string hwtype;
    unsigned hwcode, cputype;
    bool erases_itself;
    std::string s19;
} R8K2_LINT_Device;

// The CAN line a Connect's network name opens, by the CAN layer's rules: "250" line 0, "250_1"
// line 1, else the decimal number it begins with when that is 0 or 1; R8K2_LINT_LINE_UNKNOWN for
// anything else (a name the line cannot be opened with).
#define R8K2_LINT_LINE_UNKNOWN (-1)
int R8K2_LINT_LineOfNetName(const char *netname);

// What a script connects to, as its dry run shows it: each Connect (the script line it is on,
// the hardware type, the network name, the CAN line that opens, R8K2_LINT_LINE_UNKNOWN when none
// does, and the bit rate the name gives), and whether it updates the station's own display
// terminal (ProgramVELA to the station's own source address: the station restarts, both lines
// with it).
typedef struct {
    long line;
    int hwtype;
    std::string netname;
    int can_line;
    unsigned bitrate_kbit;
} R8K2_LINT_Connect;
typedef struct {
    std::string member;
    std::vector<R8K2_LINT_Connect> connects;
    bool local_display_update;
} R8K2_LINT_ScriptLines;
// "line 1 at 250 kbit/s (NetName 250_1)" for one Connect; "no CAN line (hardware type 1)" or
// "no CAN line (network name x)" when it opens none.
std::string R8K2_LINT_ConnectText(const R8K2_LINT_Connect &connect);

// The whole archive: names, memory.ini and CPU.dat, autorun.txt and every script. The archive
// becomes the open configuration archive and its memory.ini the device descriptions. 0 (the
// findings listed, the number of scripts in *scripts, the devices in *devices when given), -3
// null argument, -112 no work directory.
R8K2_ERR_t R8K2_LINT_CheckArchive(const char *archive, std::vector<R8K2_LINT_Finding> *findings, unsigned *scripts,
                                  std::vector<R8K2_LINT_Device> *devices = nullptr,
                                  std::vector<R8K2_LINT_ScriptLines> *lines = nullptr);

// The scripts that a run of entry (a script or a devices directory) would run, in the archive
// that is open, with the device descriptions that are read; the files are extracted into a work
// directory of their own. 0 when nothing was found, -196 with the findings listed, -3, -112.
// lines, when given, receives what each of those scripts connects to, in their order.
// When steps is given: the number of steps of its progress (R8K2_Lua_IsProgressStep) each script
// takes when every command succeeds, one count per script in the order the run takes them.
R8K2_ERR_t R8K2_LINT_CheckRun(const char *archive, const char *entry, std::vector<R8K2_LINT_Finding> *findings,
                              std::vector<R8K2_LINT_ScriptLines> *lines = nullptr,
                              std::vector<unsigned> *steps = nullptr);

// A 3LF script translated exactly as the script engine feeds it to Lua, with the script line on
// which each Lua line begins.
struct R8K2_LINT_Translation {
    std::string lua;
    std::vector<long> lua_line_owner;
    bool complete = true;  // false when a line cannot be taken: the run fails there
    long failed_line = 0;
    std::string failure;   // why that line cannot be taken
    // The script line of a Lua line number (from 1).
    long ScriptLine(long lua_line) const;
};
R8K2_LINT_Translation R8K2_LINT_Translate(FILE *in);
// Splits a Lua message "3lf:LINE: text" of a chunk named "=3lf" into the script's line and the
// text; line 0 when the message carries no position.
long R8K2_LINT_LuaMessageLine(const R8K2_LINT_Translation &t, const char *msg, std::string *text);

// A temporary directory (below TMPDIR, else /tmp), removed with everything in it; an empty path
// when it could not be made.
class R8K2_TempDir {
public:
    explicit R8K2_TempDir(const char *prefix);
    ~R8K2_TempDir();
    R8K2_TempDir(const R8K2_TempDir &) = delete;
    R8K2_TempDir &operator=(const R8K2_TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

#endif
