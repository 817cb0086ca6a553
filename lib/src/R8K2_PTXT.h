// Text parameter files: lines "name = IEC literal" resolved against the current dictionary, as a
// direct address (%MW100) or as a KBT cell (wordm(12)), loaded into a device's memory and saved
// back from it.
//
// A file with any refused line (syntax error, unknown variable, invalid direct address, a value
// that does not parse for its type) is refused as a whole before anything is written: a
// production line must never half-load a parameter set. A save writes its file under a
// temporary name and replaces the old file only when the new one is complete.
#ifndef R8K2_PTXT_H
#define R8K2_PTXT_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "R8K2_PDICT.h"
#include "R8K2_support_functions.h"

// Result codes of this module beyond the shared ones.
#define R8K2_PTXT_ERR_SYNTAX ((R8K2_ERR_t)-116)            // a line of no known form
#define R8K2_PTXT_ERR_UNKNOWN_VARIABLE ((R8K2_ERR_t)-117)  // a name the dictionary does not know
#define R8K2_PTXT_ERR_KBT_NAME ((R8K2_ERR_t)-179)          // a controller cell text that is not one

// One variable of a file: the fields of the dictionary record, then the value text of its line.
typedef struct {
    char *name;
    char *type;
    uint32_t size;
    R8K2_MEM_CLASS_t memClass;
    uint32_t address;
    uint32_t unitNumber;
    double minValue;
    double maxValue;
    uint16_t *unitText;
    double scale;
    double offset;
    uint32_t levelRead;
    uint32_t levelWrite;
    uint16_t *description;
    uint32_t flags;
    char *value;
} R8K2_PTXT_Record;

// A line the parser refused: its number (from 1), the code and why.
typedef struct {
    unsigned line;
    R8K2_ERR_t code;
    std::string reason;
} R8K2_PTXT_Refusal;

// The records of one file in file order, with the line each came from and the refused lines.
// It owns every value and the texts of records it built itself (direct addresses, KBT cells);
// the texts of records taken from the dictionary belong to the dictionary, which must outlive it.
typedef struct R8K2_PTXT_ObjectStoreStruct {
    std::vector<R8K2_PTXT_Record> records;
    std::vector<unsigned> lines;
    std::vector<R8K2_PTXT_Refusal> refused;
    std::vector<std::unique_ptr<void, R8K2_PDICT_TextFree>> texts;
} R8K2_PTXT_ObjectStoreStruct_t;

// The three parts of a direct address: class letter, size letter, decimal number.
typedef struct {
    std::string memClass;
    std::string size;
    std::string number;
} altvar_s;

// Reads a text parameter file. *txt is set to null first. The object is handed out whenever the
// file could be read: the result is 0, or the code of the first refused line (-116, -117) with
// every refused line logged and listed in the object. -3 for a null argument, for a dictionary
// name without a dictionary (nothing handed out then) or a failed allocation; -112 when the file
// cannot be opened or read.
R8K2_ERR_t R8K2_PTXT_ParseFile(R8K2_PTXT_ObjectStoreStruct_t **txt, const R8K2_PDICT_ObjectStoreStruct_t *dictionary,
                               const char *path);
void R8K2_PTXT_Free(R8K2_PTXT_ObjectStoreStruct_t *txt);
// Number of records; -3 for a null object.
R8K2_ERR_t R8K2_PTXT_GetCount(const R8K2_PTXT_ObjectStoreStruct_t *txt);
// Copies record index (its texts stay the object's); -3 null arguments, -115 index beyond the end.
R8K2_ERR_t R8K2_PTXT_GetVarByNumber(const R8K2_PTXT_ObjectStoreStruct_t *txt, unsigned index,
                                    R8K2_PTXT_Record *record);

// Writes every value of the file at path into the devices: debug-protocol classes to nodeid,
// controller areas to kbtunit. Reports through the load status callback; its non-zero return
// after a "loading" report stops the load (-144 to the log). Returns 0, -1 after a reported
// failure, or the code of the first login that learns the byte order of a qx5 dictionary.
R8K2_ERR_t R8K2_PTXT_LoadParameters(unsigned nodeid, unsigned kbtunit, const char *path,
                                    R8K2_PDICT_ObjectStoreStruct_t *dictionary);
// Writes the device values of the dictionary's variables into path: every variable with a known
// type when no file is there, else the variables named by the lines of the existing file, in
// sorted order. Reports through the save status callback. 0, -1 after a reported failure, or
// the code of the login that learns the byte order.
R8K2_ERR_t R8K2_PTXT_SaveParameters(unsigned nodeid, unsigned kbtunit, const char *path,
                                    R8K2_PDICT_ObjectStoreStruct_t *dictionary);

// Class, size and address of a controller cell text such as "wordm(12)" or " wordp ( 3 ) ";
// the outputs are zeroed first. -179 for anything else.
R8K2_ERR_t R8K2_PTXT_ParseArrayVariableNameKBT(const char *text, R8K2_MEM_CLASS_t *memClass, unsigned *size,
                                               unsigned *address);

// A controller cell and the value a script writes into it, as the run writes it and as the check
// before the run judges it: the cell's class, size and address (as above) and the value's bytes,
// least significant first, in the cell's own width (the name tells it: byte.. 1, word.. 2, dwor..
// 4 bytes). A cell of 1 byte holds -128..255, of 2 bytes -32768..65535, of 4 bytes any 32-bit
// signed value. 0; -179 no cell name; -70 a value the cell cannot hold. Either failure is put in
// words into *words (when given) and logged at level 1.
R8K2_ERR_t R8K2_PTXT_CellValue(const char *text, int64_t value, R8K2_MEM_CLASS_t *memClass, unsigned *size,
                               unsigned *address, uint8_t bytes[4], std::string *words);

// The image a load writes for a record's value: size bytes (at least 8, zero beyond the value)
// in the given byte order. 0, or the code of the IEC parser (-3 for null arguments).
R8K2_ERR_t R8K2_PTXT_EncodeValue(const R8K2_PTXT_Record *record, unsigned bigEndian, std::vector<unsigned char> *image);

// The text a save prints for a value image: REAL and LREAL with enough digits to read back to
// the same bits, every other type as R8K2_PIEC_PrintIecValue prints it. A string image whose
// header does not fit its size gives -136, a REAL that is not finite -131, an unknown type -128.
R8K2_ERR_t R8K2_PTXT_PrintValue(const char *type, unsigned bigEndian, const unsigned char *image, unsigned size,
                                std::string *text);

#endif
