// Uxx parameter files: numbered 16-bit parameters of a KBT controller ("PO...5:     12"),
// loaded into the controller's wordp area (parameter n at byte offset 2 n) and saved from it,
// five entries to a line. The file name's extension ".Unn" names the controller's unit.
#ifndef R8K2_PUXX_H
#define R8K2_PUXX_H

#include <stdint.h>

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// One parameter: type ("PO", "PM", ...), index and value.
typedef struct {
    char parType[4];
    uint32_t index;
    int32_t value;
} R8K2_PUXX_Record;

// A line the parser refused: its number (from 1), the code (-116 an entry that does not parse or
// an index of a type that an earlier line gave another value, -70 a value that 16 bits cannot
// hold or an index beyond wordp) and why; the reason of an index given twice names both lines.
typedef struct {
    unsigned line;
    R8K2_ERR_t code;
    std::string reason;
} R8K2_PUXX_Refusal;

// The unit number from the file name (-1 when it carries none), the records in file order with
// the line each came from, and the refused lines.
typedef struct R8K2_PUXX_ObjectStoreStruct {
    int32_t kbtUnit = -1;
    std::vector<R8K2_PUXX_Record> records;
    std::vector<unsigned> lines;
    std::vector<R8K2_PUXX_Refusal> refused;
} R8K2_PUXX_ObjectStoreStruct_t;

// Largest parameter index whose two bytes the controller protocol's 16-bit offset can reach.
#define R8K2_PUXX_MAX_INDEX 0x7FFFu

// Lowest and highest value that a 16-bit parameter can hold (signed or unsigned).
#define R8K2_PUXX_MIN_VALUE (-32768)
#define R8K2_PUXX_MAX_VALUE 65535

// Reads a Uxx file; *uxx is set to null first. Every non-blank line must be the header or
// entries only; an entry that does not parse, a value outside R8K2_PUXX_MIN_VALUE..MAX_VALUE or
// an index beyond wordp refuses its line, and so does an entry whose type and index an earlier
// line gave another value (logged, listed in the object in line order). The object is handed
// out whenever the file could be read: 0, or the code of the first refused line; -3 null
// argument; -112 the file cannot be read.
R8K2_ERR_t R8K2_PUXX_ParseFile(R8K2_PUXX_ObjectStoreStruct_t **uxx, const char *path);
void R8K2_PUXX_Free(R8K2_PUXX_ObjectStoreStruct_t *uxx);
// The unit number, -1 for a null object.
int R8K2_PUXX_GetKbtUnit(const R8K2_PUXX_ObjectStoreStruct_t *uxx);
// Number of records, 0 for a null object.
unsigned R8K2_PUXX_GetCount(const R8K2_PUXX_ObjectStoreStruct_t *uxx);
// Copies record index; -3 null arguments, -115 index beyond the end.
R8K2_ERR_t R8K2_PUXX_GetRecord(const R8K2_PUXX_ObjectStoreStruct_t *uxx, unsigned index, R8K2_PUXX_Record *record);
// 0 when type, index and value are all equal; non-zero otherwise (also for a null record).
int R8K2_PUXX_CompareRecords(const R8K2_PUXX_Record *a, const R8K2_PUXX_Record *b);
// The unit number that a file name carries (name.U05 gives 5), -1 when none.
int R8K2_PUXX_UnitFromFileName(const char *path);

// Writes the parameters of type parfilter into wordp of kbtunit. A file with a refused line is
// refused whole before the first write, reported with the line. Reports through the load status callback; a non-zero return stops the load.
// 0, or -1 after a reported failure.
R8K2_ERR_t R8K2_PUXX_LoadParameters(unsigned kbtunit, const char *parfilter, const char *path);
// Reads wordp(parstartindex .. parendindex) of kbtunit into a new file at path, which replaces an
// old one only when complete. partype: PO, PM, PF, PR, P1 or P2. -70 at once for a range whose
// end lies more than one below its start; 0, or -1 after a reported failure.
R8K2_ERR_t R8K2_PUXX_SaveParameters(unsigned kbtunit, const char *partype, unsigned parstartindex,
                                    unsigned parendindex, const char *path);

// The defaults of the load and save status slots: one line at level 3, return 0.
int default_LoadParametersStatusCallback(unsigned percent, int value, const char *text);
int default_SaveParametersStatusCallback(unsigned percent, int value, const char *text);

#endif
