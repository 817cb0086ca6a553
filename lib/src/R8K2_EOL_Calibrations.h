// Calibration transfer: a range of fixed-length calibration records of a KBT controller
// (memory class 143) copied into a binary file (download) and from such a file back into the
// controller (upload), in pieces of at most 4 bytes. Record lengths and the item offset count
// 16-bit words; a downloaded file begins with 2 x itemoffset zero bytes.
#ifndef R8K2_EOL_CALIBRATIONS_H
#define R8K2_EOL_CALIBRATIONS_H

#include "R8K2_support_functions.h"

#define R8K2_MEM_CLASS_CALIBRATION ((R8K2_MEM_CLASS_t)143)
// Calibration type codes: 4 calibrations; 5, the black box, is not downloaded.
#define R8K2_EOL_CALIBRATION_TYPE_CALIBRATION 4u
#define R8K2_EOL_CALIBRATION_TYPE_BLACK_BOX 5u
// Longest record, in 16-bit words.
#define R8K2_EOL_CALIBRATION_MAX_RECORD_WORDS 28u

// Memory to file. The file replaces an old one only when complete. 0; -3 null name; -70 record
// length, calibration type, or a range (records or zero prefix) beyond the controller's 16-bit
// offsets; -112 the file cannot be made; the code of a memory read that kept failing.
R8K2_ERR_t R8K2_EOL_Calibrations_CalibrationDownload(unsigned partype, unsigned kbtunit, unsigned itemoffset,
                                                     unsigned startrecord, unsigned endrecord, unsigned recordlength,
                                                     const char *filename);
// File to memory. 0; -3 null name; -70 a range beyond the controller's 16-bit offsets; -112 the
// file cannot be read or is too short for the range; the code of a memory write that kept failing.
R8K2_ERR_t R8K2_EOL_Calibrations_CalibrationUpload(unsigned kbtunit, unsigned itemoffset, unsigned startrecord,
                                                   unsigned endrecord, unsigned recordlength, const char *filename);

#endif
