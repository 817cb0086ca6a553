// The project's persistent byte arrays: parameters (P), retentive data (R) and flags (F).
// P and R are kept twice, as a main and a mirror block, each with a marker and a checksum, and
// saved mirror-first while the main block is good, so that a save cut short by a power failure
// always leaves one valid copy.
#ifndef QX5_PERSISTENT_H
#define QX5_PERSISTENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#define QX5_BYTEP_SIZE 65000u
#define QX5_BYTER_SIZE 16000u
// The loader project declares no flag variables: the F area is a single byte.
#define QX5_BYTEF_SIZE 1u

// Block: marker (4 bytes LE), checksum of the data (4 bytes LE), then the data.
#define QX5_BLOCK_MARKER 0x476F6F64u
#define QX5_BLOCK_HEADER_SIZE 8u
#define QX5_BLOCK_P_SIZE (QX5_BLOCK_HEADER_SIZE + QX5_BYTEP_SIZE)
#define QX5_BLOCK_R_SIZE (QX5_BLOCK_HEADER_SIZE + QX5_BYTER_SIZE)

// Where the blocks live (relative paths are relative to the runtime's working directory).
#define QX5_BYTEP_MAIN_FILE "../qx5_data/BYTEP_0"
#define QX5_BYTEP_MIRROR_FILE "../qx5_data/BYTEP_1"
#define QX5_BYTER_LINK_FILE "../qx5_data/eeprom"
#define QX5_EEPROM_DEVICE_FILE "/sys/devices/platform/mxc_spi.2/spi3.0/eeprom"

extern unsigned char BYTEP[QX5_BYTEP_SIZE];
extern unsigned char BYTER[QX5_BYTER_SIZE];
extern unsigned char BYTEF[QX5_BYTEF_SIZE];

// Status flags (0 or 1): the blocks as last read or written; warning = at most one valid copy,
// error = no valid copy (the array then starts from zeros).
extern volatile unsigned char qx5_bytearray_P_main_block_good;
extern volatile unsigned char qx5_bytearray_P_mirror_block_good;
extern volatile unsigned char qx5_bytearray_P_warning;
extern volatile unsigned char qx5_bytearray_P_error;
extern volatile unsigned char qx5_bytearray_R_main_block_good;
extern volatile unsigned char qx5_bytearray_R_mirror_block_good;
extern volatile unsigned char qx5_bytearray_R_warning;
extern volatile unsigned char qx5_bytearray_R_error;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR.
uint32_t qx5_crc32_mpeg2(const void *data, size_t length);

// Chooses the file of the R blocks: the link "../qx5_data/eeprom" when it is a symbolic link,
// else the EEPROM device file; a plain file at the link's place is removed ("rm ...").
void qx5_select_retentive_file(void);
// The file currently chosen for the R blocks (resolved through the terminal root).
std::string qx5_retentive_file(void);

void load_bytearray_P(void);
void load_bytearray_R(void);
void load_bytearray_F(void);
// 1 when both blocks were written completely, else 0. F is not persistent: always 0.
int save_bytearray_P(void);
int save_bytearray_R(void);
int save_bytearray_F(void);
void initialize_bytearray_P(void);
void initialize_bytearray_R(void);
void initialize_bytearray_F(void);

// The block writes go through one writer with write()'s contract; tests install one that
// stops part-way to stand for a power failure. Null restores write(). Returns the previous one.
typedef ssize_t (*qx5_persistent_writer_t)(int fd, const void *data, size_t length);
qx5_persistent_writer_t qx5_persistent_set_writer(qx5_persistent_writer_t writer);

#endif
