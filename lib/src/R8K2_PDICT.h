// Variable dictionaries: the qx5 dictionary with its MD5 signature, the KBT header format,
// the memory classes of the library and the level 0 device list.
#ifndef R8K2_PDICT_H
#define R8K2_PDICT_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// Flags of absent optional fields of a qx5 variable line.
#define R8K2_PDICT_NO_MIN 0x01u
#define R8K2_PDICT_NO_MAX 0x02u
#define R8K2_PDICT_NO_SCALE 0x04u
#define R8K2_PDICT_NO_OFFSET 0x08u
#define R8K2_PDICT_NO_LEVEL_READ 0x10u
#define R8K2_PDICT_NO_LEVEL_WRITE 0x20u

// One variable. The texts belong to the store (or, from R8K2_PDICT_ParseKBTVarName, to the
// caller, who releases them with R8K2_PDICT_FreeRecordTexts); copies share them.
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
} R8K2_PDICT_Record_t;

// Frees the texts of a record held by the caller; null pointers are accepted.
struct R8K2_PDICT_TextFree {
    void operator()(void *p) const;
};

// One loaded dictionary, created by R8K2_PDICT_ParseFile and released by R8K2_PDICT_Free.
typedef struct R8K2_PDICT_ObjectStoreStruct {
    uint32_t defaultLevelWrite = 50;
    char signature[33] = {0};
    uint32_t refresh = 100;
    uint32_t diskSpace = 1;
    bool signatureOk = true;
    bool isQx5Dictionary = false;
    std::vector<R8K2_PDICT_Record_t> records;
    std::map<std::string, size_t> nameIndex;
    // Owners of the records' texts.
    std::vector<std::unique_ptr<void, R8K2_PDICT_TextFree>> texts;
} R8K2_PDICT_ObjectStoreStruct_t;

// One device of the level 0 list.
typedef struct {
    int32_t sourceAddress;
    char *UnitName;
    char *FileLevelOne;
    char *DeviceType;
    char *Compiler;
    int32_t Size_M;
    int32_t Size_P;
    int32_t Size_R;
    int32_t Size_F;
    int32_t Size_I;
    int32_t Size_Q;
    int32_t Size_S;
    int32_t Size_E;
    int32_t Size_K;
    int32_t Size_T;
    int32_t PageSize;
    int32_t Qx5Flag;
} R8K2_PDICT_LEVEL0_Record_t;

typedef struct R8K2_PDICT_LEVEL0_ObjectStruct {
    std::vector<R8K2_PDICT_LEVEL0_Record_t> records;
    std::map<int32_t, size_t> addressIndex;
    std::vector<std::unique_ptr<void, R8K2_PDICT_TextFree>> texts;
} R8K2_PDICT_LEVEL0_ObjectStruct_t;

// Dictionaries: a name ending in ".h" or ".H" is a KBT header, any other a qx5 dictionary.
// unitNumber is used by the KBT format only (negative counts as 0). *store is set to null first
// and holds the new store whenever the file could be read, also with -116 and -118. A qx5
// dictionary without a Signature line fails like a wrong signature (-118); variables after the
// Signature line are not covered by it and are reported in the log.
R8K2_ERR_t R8K2_PDICT_ParseFile(R8K2_PDICT_ObjectStoreStruct_t **store, const char *path,
                                int unitNumber);
// A qx5 dictionary keeping only the variables of memory classes I, Q and S.
R8K2_ERR_t R8K2_PDICT_GetIOTableObjSt(R8K2_PDICT_ObjectStoreStruct_t **store, const char *path);
void R8K2_PDICT_Free(R8K2_PDICT_ObjectStoreStruct_t *store);

// Number of records, or -3 for a null store.
R8K2_ERR_t R8K2_PDICT_GetVarCount(const R8K2_PDICT_ObjectStoreStruct_t *store);
R8K2_ERR_t R8K2_PDICT_GetVarByNumber(const R8K2_PDICT_ObjectStoreStruct_t *store, int index,
                                     R8K2_PDICT_Record_t *record);
R8K2_ERR_t R8K2_PDICT_GetVarByName(const R8K2_PDICT_ObjectStoreStruct_t *store, const char *name,
                                   R8K2_PDICT_Record_t *record);
// 1 for the qx5 format, 0 for KBT (and for a null store).
int R8K2_PDICT_IsDictionaryQX5(const R8K2_PDICT_ObjectStoreStruct_t *store);
int R8K2_PDICT_IsDictionaryKBT(const R8K2_PDICT_ObjectStoreStruct_t *store);
// 1 when the signature matched (always for KBT), 0 when not, -3 for a null store.
R8K2_ERR_t R8K2_PDICT_IsSignatureOk(const R8K2_PDICT_ObjectStoreStruct_t *store);

// Default range of a type name; -128 when the type has none.
R8K2_ERR_t R8K2_PDICT_GetMinAndMaxForIECType(const std::string &type, double &minValue,
                                             double &maxValue);
// Record for a KBT cell such as wordm(12); its texts belong to the caller. -179 when the area is
// unknown, the subscript malformed or the address beyond 0xFFFF.
R8K2_ERR_t R8K2_PDICT_ParseKBTVarName(const char *area, const char *subscript,
                                      R8K2_PDICT_Record_t *record);
// Releases the texts of a record made by R8K2_PDICT_ParseKBTVarName and nulls them.
void R8K2_PDICT_FreeRecordTexts(R8K2_PDICT_Record_t *record);
// Class of a text such as %M from its second character; -116 for an unknown letter.
R8K2_ERR_t R8K2_PDICT_MemoryClassFromString(const char *text, R8K2_MEM_CLASS_t *memClass);
// Letter of a debug-protocol class (M for 1 ...) or the KBT area name; null when unknown.
const char *R8K2_PDICT_MemoryClassName(R8K2_MEM_CLASS_t memClass);

// Level 0 device list (INI file).
R8K2_ERR_t R8K2_PDICT_LEVEL0_ParseFile(R8K2_PDICT_LEVEL0_ObjectStruct_t **object,
                                       const char *path);
void R8K2_PDICT_LEVEL0_Free(R8K2_PDICT_LEVEL0_ObjectStruct_t *object);
unsigned R8K2_PDICT_LEVEL0_GetDevicesCount(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object);
R8K2_ERR_t R8K2_PDICT_LEVEL0_GetSourceAddressByIndex(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                                     unsigned index, int *sourceAddress);
// Stores the length of the device's name in length and, when name is not null, copies the name
// with its terminator (the caller provides length + 1 bytes).
R8K2_ERR_t R8K2_PDICT_LEVEL0_GetDeviceNameBySourceAddress(
    const R8K2_PDICT_LEVEL0_ObjectStruct_t *object, unsigned sourceAddress, char *name,
    unsigned *length);
R8K2_ERR_t R8K2_PDICT_LEVEL0_GetMemoryClassSize(const R8K2_PDICT_LEVEL0_ObjectStruct_t *object,
                                                R8K2_MEM_CLASS_t memClass, unsigned sourceAddress,
                                                unsigned *size);

#endif
