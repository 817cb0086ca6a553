// Uxx parameter files: numbered 16-bit parameters of a KBT controller ("PO...5:     12"),
// loaded into the controller's wordp area (parameter n at byte offset 2 n) and saved from it,
// five entries to a line. The file name's extension ".Unn" names the controller's unit.
#ifndef R8K2_PUXX_H
#define R8K2_PUXX_H

#include <stdint.h>

#include <vector>

#include "R8K2_support_functions.h"

// One parameter: type ("PO", "PM", ...), index and value.
typedef struct {
    char parType[4];
    uint32_t index;
    int32_t value;
} R8K2_PUXX_Record;

// The unit number from the file name (-1 when it carries none) and the records in file order,
// with the line each came from.
typedef struct R8K2_PUXX_ObjectStoreStruct {
    int32_t kbtUnit = -1;
    std::vector<R8K2_PUXX_Record> records;
    std::vector<unsigned> lines;
} R8K2_PUXX_ObjectStoreStruct_t;

// Largest parameter index whose two bytes the controller protocol's 16-bit offset can reach.
#define R8K2_PUXX_MAX_INDEX 0x7FFFu

// Reads a Uxx file; *uxx is set to null first. 0; -3 null argument; -112 the file cannot be read.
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

// Writes the parameters of type parfilter into wordp of kbtunit. Every index is checked before
// the first write. Reports through the load status callback; a non-zero return stops the load.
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
