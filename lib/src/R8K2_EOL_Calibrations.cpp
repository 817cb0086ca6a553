/*
 * Copies a range of fixed-length calibration records between a controller's calibration memory and
 * a binary file, in either direction. Both entry points check their arguments, derive the byte
 * range with MakeRange, then walk that range in pieces of at most kPiece bytes that never cross a
 * record boundary. Each memory access is repeated through WithRetries, and progress goes as a
 * percentage to the status callback. Download writes the zero prefix ahead of the records into a
 * replacement file and commits it only after the last piece. Upload checks the source file's size,
 * then reads from the prefix's end on. Any failure after the range is made goes through
 * TransferError with the percentage reached.
 */
#include "R8K2_EOL_Calibrations.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "R8K2_EOL_API.h"
#include "R8K2_L5_qx5_debug.h"
#include "R8K2_RECORD.h"
#include "R8K2_log_file_lnx.h"

namespace {

// The codes both transfers return. Download also returns kErrRange for a refused record length or
// calibration type.
const R8K2_ERR_t kErrArgument = -3;
const R8K2_ERR_t kErrRange = -70;
const R8K2_ERR_t kErrFile = -112;
// Bytes per memory access and per file write or read. A record goes as pieces of this size plus a
// shorter last one.
const unsigned kPiece = 4;
// Attempts per piece in WithRetries, so a piece that never answers costs three accesses.
const unsigned kTries = 3;
// The controller protocol addresses 16-bit offsets: no range may end beyond this.
const unsigned long long kOffsetSpace = 0x10000;

// Every report of both transfers, progress and errors alike, goes to this one callback.
const R8K2_StatusCallback_t kStatus = R8K2_EOL_CalibrationsStatusCallback;

// The end of a transfer at a piece: logged, reported as "Calibration error", its code returned.
R8K2_ERR_t TransferError(const char *function, unsigned percent, R8K2_ERR_t code, const std::string &what)
{
    R8K2_LOG_printf(1, "Error: %s - %s - error %d\n", function, what.c_str(), code);
    R8K2_ReportStatus(kStatus, percent, code, "Calibration error");
    return code;
}

// The byte range of the records, checked against the controller's offsets.
struct Range {
    // Bytes per record: each record word is 16 bits, so 2 x recordlength.
    unsigned recordBytes;
    // start and end are byte offsets in controller memory, with end exclusive. zeroPrefix is 2 x
    // itemoffset bytes and lies outside start..end.
    unsigned long long start, size, end, zeroPrefix;
};

// 64-bit arithmetic keeps the products from wrapping before the check. Example: itemoffset 3 and
// records 2 to 4 of 5 words give recordBytes 10, start 20, size 30, end 50 and zeroPrefix 6.
bool MakeRange(unsigned itemoffset, unsigned startrecord, unsigned endrecord, unsigned recordlength, Range *r,
               const char *function)
{
    r->recordBytes = 2 * recordlength;
    r->start = (unsigned long long)startrecord * r->recordBytes;
    r->zeroPrefix = 2ull * itemoffset;
    // An end record more than one below the start would make the size wrap around.
    const bool ordered = (unsigned long long)endrecord + 1 >= startrecord;
    r->size = ordered ? ((unsigned long long)endrecord + 1 - startrecord) * r->recordBytes : 0;
    r->end = r->start + r->size;
    // An end of exactly 0x10000 passes, since its last byte is 0xFFFF. An endrecord one below
    // startrecord gives an empty range that also passes.
    if (ordered && r->end <= kOffsetSpace && r->zeroPrefix <= kOffsetSpace) return true;
    R8K2_LOG_printf(1, "Error: %s - records %u to %u of %u words (item offset %u) out of range - error %d\n", function,
                    startrecord, endrecord, recordlength, itemoffset, kErrRange);
    R8K2_ReportStatus(kStatus, 0, kErrRange, "Error: %s - parameter record range is out of supported range", function);
    return false;
}

void LogParameters(unsigned itemoffset, unsigned startrecord, unsigned endrecord, unsigned recordlength, const Range &r)
{
    R8K2_LOG_printf(4, "\n");
    R8K2_LOG_printf(4, "R8K2 Parametri CalibrationUpload: itemoffset=%d recordlength=%d startrecord=%d endrecord=%d\n",
                    (int)itemoffset, (int)recordlength, (int)startrecord, (int)endrecord);
    R8K2_LOG_printf(4, "R8K2 adr_start_file=%d adr_position_start=%d adr_position_end=%d max_records=%d\n",
                    (int)r.zeroPrefix, (int)r.start, (int)r.end, (int)r.size);
    R8K2_LOG_printf(4, "\n");
}

// One memory access, tried again while it ends with no answer (-1), at most three times.
R8K2_ERR_t WithRetries(const std::function<R8K2_ERR_t()> &access)
{
    R8K2_ERR_t err = -1;
    // Only -1 repeats the access. Success or any other code ends the loop at once and is returned
    // unchanged.
    for (unsigned attempt = 0; attempt < kTries && err == -1; ++attempt) {
        err = access();
        R8K2_LOG_printf(4, "R8K2 err=%d retry=%d\n", (int)err, (int)attempt);
    }
    return err;
}

unsigned Percent(const Range &r, unsigned long long offset)
{
    // An empty range gives 0 rather than dividing by zero. Example: start 20, size 30 and offset
    // 35 give (15 x 100) / 30 = 50.
    return r.size == 0 ? 0 : (unsigned)((offset - r.start) * 100 / r.size);
}

}  // namespace

R8K2_ERR_t R8K2_EOL_Calibrations_CalibrationDownload(unsigned partype, unsigned kbtunit, unsigned itemoffset,
                                                     unsigned startrecord, unsigned endrecord, unsigned recordlength,
                                                     const char *filename)
{
    static const char kFunction[] = "R8K2_EOL_CalibrationDownload()";
    // Every argument is checked before the file is opened, so a refused call never opens it.
    if (filename == nullptr) {
        R8K2_LOG_printf(1, "Error: %s - filename isn't valid - error %d\n", kFunction, kErrArgument);
        R8K2_ReportStatus(kStatus, 0, kErrArgument, "Error: R8K2_EOL_CalibrationDownload() - filename isn't valid");
        return kErrArgument;
    }
    if (recordlength > R8K2_EOL_CALIBRATION_MAX_RECORD_WORDS) {
        R8K2_LOG_printf(1, "Error: %s - record length %u out of range - error %d\n", kFunction, recordlength, kErrRange);
        R8K2_ReportStatus(kStatus, 0, kErrArgument, "Error: R8K2_EOL_CalibrationDownload() - parameter record length is out of supported range");
        return kErrRange;
    }
    if (partype == R8K2_EOL_CALIBRATION_TYPE_BLACK_BOX) {
        R8K2_LOG_printf(1, "Error: %s - calibration type %u refused - error %d\n", kFunction, partype, kErrRange);
        R8K2_ReportStatus(kStatus, 0, kErrArgument, "Error: R8K2_EOL_CalibrationDownload() - parameter calibration type is invalid");
        return kErrRange;
    }
    Range r;
    if (!MakeRange(itemoffset, startrecord, endrecord, recordlength, &r, kFunction)) return kErrRange;
    R8K2_ReplacementFile out;
    if (!out.Open(filename)) {
        R8K2_LOG_printf(1, "Error: %s - can't open file %s - error %d\n", kFunction, filename, kErrFile);
        R8K2_ReportStatus(kStatus, 0, kErrFile, "Error: R8K2_EOL_CalibrationDownload() - can't open file %s", filename);
        return kErrFile;
    }
    LogParameters(itemoffset, startrecord, endrecord, recordlength, r);
    // zero counts the prefix bytes still to write. offset moves only when a piece has been read
    // from memory.
    unsigned long long offset = r.start, zero = r.zeroPrefix;
    unsigned left = r.recordBytes;
    while (offset < r.end) {
        // Pieces are cut per record, so none crosses a record boundary: a 10-byte record goes as
        // 4, 4 and 2.
        const unsigned n = left < kPiece ? left : kPiece;
        left -= n;
        R8K2_LOG_printf(4, "R8K2 tempLength=%d tempNumeroByteRecord=%d tempLengthDataZero=%d adr_start_file=%d\n", (int)n,
                        (int)left, (int)zero, (int)r.zeroPrefix);
        // The percentage is taken before the piece, so it reports how far the range had got when a
        // failure happens.
        const unsigned percent = Percent(r, offset);
        uint8_t piece[kPiece] = {0, 0, 0, 0};
        if (zero > 0) {
            // The zero prefix uses up piece lengths of the first record without moving the offset.
            const unsigned z = zero < kPiece ? (unsigned)zero : kPiece;
            zero -= z;
            if (fwrite(piece, 1, z, out.file()) != z)
                return TransferError(kFunction, percent, kErrFile, std::string("can't write file ") + filename);
        } else {
            const R8K2_ERR_t err = WithRetries(
                [&] { return R8K2_L5_ReadArray(kbtunit, R8K2_MEM_CLASS_CALIBRATION, (uint32_t)offset, n, piece); });
            // Returning here skips Commit, so the replacement file is never committed.
            if (err != R8K2_SUCCESS) return TransferError(kFunction, percent, err, "can't read offset " + std::to_string(offset));
            R8K2_ReportStatus(kStatus, percent, 0, "Downloading calibration parameters...");
            if (fwrite(piece, 1, n, out.file()) != n)
                return TransferError(kFunction, percent, kErrFile, std::string("can't write file ") + filename);
            R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, n);
            offset += n;
        }
        // left reaching 0 marks a finished record: it is counted and the next record's length
        // restored.
        if (left == 0) {
            R8K2_RECORD_Count(R8K2_RECORD_RECORDS, 1);
            left = r.recordBytes;
        }
    }
    if (!out.Commit()) {
        R8K2_LOG_printf(1, "Error: %s - can't complete file %s - error %d\n", kFunction, filename, kErrFile);
        // A failing Commit still reports 100 percent, since every piece had been read by then.
        R8K2_ReportStatus(kStatus, 100, kErrFile, "Error: R8K2_EOL_CalibrationDownload() - can't open file %s", filename);
        return kErrFile;
    }
    R8K2_ReportStatus(kStatus, 100, 0, "Downloading calibration parameters completed");
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_EOL_Calibrations_CalibrationUpload(unsigned kbtunit, unsigned itemoffset, unsigned startrecord,
                                                   unsigned endrecord, unsigned recordlength, const char *filename)
{
    static const char kFunction[] = "R8K2_EOL_CalibrationUpload()";
    if (filename == nullptr) {
        R8K2_LOG_printf(1, "Error: %s - filename isn't valid - error %d\n", kFunction, kErrArgument);
        R8K2_ReportStatus(kStatus, 0, kErrArgument, "Error: R8K2_EOL_CalibrationUpload() - filename isn't valid");
        return kErrArgument;
    }
    Range r;
    if (!MakeRange(itemoffset, startrecord, endrecord, recordlength, &r, kFunction)) return kErrRange;
    struct stat st;
    // A directory, or a path stat cannot see, is refused before fopen; both end as kErrFile.
    FILE *in = stat(filename, &st) == 0 && !S_ISDIR(st.st_mode) ? fopen(filename, "rb") : nullptr;
    if (in == nullptr) {
        R8K2_LOG_printf(1, "Error: %s - can't open file %s - error %d\n", kFunction, filename, kErrFile);
        R8K2_ReportStatus(kStatus, 0, kErrFile, "Error: R8K2_EOL_CalibrationUpload() - can't open file %s", filename);
        return kErrFile;
    }
    // holder closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE *)> holder(in, fclose);
    // The content is read from the zero prefix on, so the file must hold that much beyond it too.
    const unsigned long long needed = r.end > r.zeroPrefix + r.size ? r.end : r.zeroPrefix + r.size;
    // The fseek moves past the prefix, so file byte zeroPrefix + k is written to memory offset
    // start + k, the same layout a download produces.
    if ((unsigned long long)st.st_size < needed || fseek(in, (long)r.zeroPrefix, SEEK_SET) != 0) {
        R8K2_LOG_printf(1, "Error: %s - file %s holds %lld bytes, %llu needed - error %d\n", kFunction, filename,
                        (long long)st.st_size, needed, kErrFile);
        R8K2_ReportStatus(kStatus, 0, kErrFile, "Error: R8K2_EOL_CalibrationUpload() - last record address out of %s file boundary", filename);
        return kErrFile;
    }
    LogParameters(itemoffset, startrecord, endrecord, recordlength, r);
    // Unlike download, the prefix bytes never reach memory.
    unsigned long long offset = r.start;
    unsigned left = r.recordBytes;
    while (offset < r.end) {
        const unsigned n = left < kPiece ? left : kPiece;
        left -= n;
        R8K2_LOG_printf(4, "R8K2 tempLength=%d tempNumeroByteRecord=%d\n", (int)n, (int)left);
        const unsigned percent = Percent(r, offset);
        uint8_t piece[kPiece] = {0, 0, 0, 0};
        // The piece is read from the file before the write, so a failing write reports the
        // percentage of a piece not yet written.
        if (fread(piece, 1, n, in) != n)
            return TransferError(kFunction, percent, kErrFile, std::string("can't read file ") + filename);
        const R8K2_ERR_t err = WithRetries(
            [&] { return R8K2_L5_WriteArray(kbtunit, R8K2_MEM_CLASS_CALIBRATION, (uint32_t)offset, n, piece); });
        if (err != R8K2_SUCCESS) return TransferError(kFunction, percent, err, "can't write offset " + std::to_string(offset));
        R8K2_RECORD_Count(R8K2_RECORD_DATA_BYTES, n);
        R8K2_ReportStatus(kStatus, percent, 0, "Uploading calibration parameters...");
        offset += n;
        if (left == 0) {
            R8K2_RECORD_Count(R8K2_RECORD_RECORDS, 1);
            left = r.recordBytes;
        }
    }
    // An empty range reaches here without any access and still reports completion.
    R8K2_ReportStatus(kStatus, 100, 0, "Uploading calibration parameters completed");
    return R8K2_SUCCESS;
}
