#include "qx5_persistent.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "R8K2_log_file_lnx.h"
#include "R8K2_support_functions.h"
#include "qx5_iec_errors.h"
#include "qx5_shell.h"

unsigned char BYTEP[QX5_BYTEP_SIZE];
unsigned char BYTER[QX5_BYTER_SIZE];
unsigned char BYTEF[QX5_BYTEF_SIZE];

volatile unsigned char qx5_bytearray_P_main_block_good = 0;
volatile unsigned char qx5_bytearray_P_mirror_block_good = 0;
volatile unsigned char qx5_bytearray_P_warning = 0;
volatile unsigned char qx5_bytearray_P_error = 0;
volatile unsigned char qx5_bytearray_R_main_block_good = 0;
volatile unsigned char qx5_bytearray_R_mirror_block_good = 0;
volatile unsigned char qx5_bytearray_R_warning = 0;
volatile unsigned char qx5_bytearray_R_error = 0;

namespace {

ssize_t system_writer(int fd, const void *data, size_t length)
{
    return write(fd, data, length);
}

std::atomic<qx5_persistent_writer_t> block_writer{system_writer};
std::atomic<bool> retentive_through_link{false};
// One save at a time per array: two interleaved saves could leave no valid copy.
std::mutex save_P_mutex;
std::mutex save_R_mutex;

const uint32_t *crc_table()
{
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    });
    return table;
}

void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t get_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool block_is_valid(const unsigned char *block, size_t data_size)
{
    return get_le32(block) == QX5_BLOCK_MARKER &&
           get_le32(block + 4) == qx5_crc32_mpeg2(block + QX5_BLOCK_HEADER_SIZE, data_size);
}

// Closes the descriptor when the holder goes, so no error path leaks it.
class FdHolder {
public:
    explicit FdHolder(int fd) : fd_(fd) {}
    ~FdHolder() { release(); }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now; false when the close reports a failure.
    bool release()
    {
        if (fd_ < 0) return true;
        int rc = close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

// Reads until length bytes or the end of the file; the count read, or -1.
ssize_t read_fully(int fd, unsigned char *buffer, size_t length)
{
    size_t total = 0;
    while (total < length) {
        ssize_t n = read(fd, buffer + total, length - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return total > 0 ? (ssize_t)total : -1;
        if (n == 0) break;
        total += (size_t)n;
    }
    return (ssize_t)total;
}

// Writes through the installed writer until all is written or it fails; the count written.
size_t write_fully(int fd, const unsigned char *data, size_t length)
{
    qx5_persistent_writer_t writer = block_writer.load();
    size_t total = 0;
    while (total < length) {
        ssize_t n = writer(fd, data + total, length - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += (size_t)n;
    }
    return total;
}

// The data must reach the medium before the other copy is touched. Storage without
// flushing support (a device attribute file) reports EINVAL and writes through anyway.
bool flush_to_medium(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

std::unique_ptr<unsigned char[]> make_block(const unsigned char *data, size_t data_size)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[QX5_BLOCK_HEADER_SIZE + data_size]);
    if (!block) return block;
    put_le32(block.get(), QX5_BLOCK_MARKER);
    put_le32(block.get() + 4, qx5_crc32_mpeg2(data, data_size));
    memcpy(block.get() + QX5_BLOCK_HEADER_SIZE, data, data_size);
    return block;
}

// After a read's "could not open" text: a file that is not there at all is what a first start
// finds (nothing was ever saved; on a development machine there is no EEPROM either), and the
// line says so; any other reason stays an error without a remark.
void remark_first_start(int open_errno)
{
    if (open_errno == ENOENT) qx5_print("  (no such file: expected on a first start, before anything was saved)\n");
}

// Reads one P block file into buffer (zeroed first); true when it holds a valid block.
bool read_P_block(const std::string &path, unsigned char *buffer)
{
    memset(buffer, 0, QX5_BLOCK_P_SIZE);
    qx5_print("reading file %s: ", path.c_str());
    FdHolder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        const int open_errno = errno;
        qx5_print("error: could not open file %s\n", path.c_str());
        remark_first_start(open_errno);
        return false;
    }
    ssize_t n = read_fully(fd.get(), buffer, QX5_BLOCK_P_SIZE);
    qx5_print("%d bytes read\n", (int)n);
    return n > 0 && block_is_valid(buffer, QX5_BYTEP_SIZE);
}

bool write_P_block(const std::string &path, const unsigned char *block)
{
    qx5_print("writing file %s: ", path.c_str());
    FdHolder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        qx5_print("error: could not open file %s\n", path.c_str());
        return false;
    }
    size_t written = write_fully(fd.get(), block, QX5_BLOCK_P_SIZE);
    qx5_print("%d bytes written\n", (int)written);
    bool flushed = written == QX5_BLOCK_P_SIZE && flush_to_medium(fd.get());
    return fd.release() && flushed;
}

bool write_R_block(off_t offset, const unsigned char *block)
{
    qx5_print("writing eeprom file: ");
    const std::string path = qx5_retentive_file();
    // Never truncate: the other block lives in the same file.
    FdHolder fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        qx5_print("error: could not open eeprom file\n");
        return false;
    }
    size_t written = 0;
    if (lseek(fd.get(), offset, SEEK_SET) == offset) written = write_fully(fd.get(), block, QX5_BLOCK_R_SIZE);
    qx5_print("%d bytes written\n", (int)written);
    bool flushed = written == QX5_BLOCK_R_SIZE && flush_to_medium(fd.get());
    return fd.release() && flushed;
}

// The save shared by P and R. One snapshot of the array goes into both blocks, so they match
// even if the array changes meanwhile. While the main block is good the mirror is written
// first, else the main block first. When the first write fails the second block is left
// alone: it may hold the only valid copy.
template <typename WriteBlock>
int save_array(const unsigned char *array, size_t size, const char *out_of_memory_text,
               volatile unsigned char &main_good, volatile unsigned char &mirror_good, WriteBlock write_block)
{
    std::unique_ptr<unsigned char[]> block = make_block(array, size);
    if (!block) {
        qx5_print("%s\n", out_of_memory_text);
        main_good = 0;
        mirror_good = 0;
        return 0;
    }
    const bool main_first = !main_good;
    volatile unsigned char &first_good = main_first ? main_good : mirror_good;
    volatile unsigned char &second_good = main_first ? mirror_good : main_good;
    first_good = write_block(main_first, block.get()) ? 1 : 0;
    if (!first_good) return 0;
    second_good = write_block(!main_first, block.get()) ? 1 : 0;
    return main_good && mirror_good ? 1 : 0;
}

}  // namespace

uint32_t qx5_crc32_mpeg2(const void *data, size_t length)
{
    const uint32_t *table = crc_table();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFFu];
    return crc;
}

void qx5_select_retentive_file(void)
{
    const std::string link = R8K2_TerminalPath(QX5_BYTER_LINK_FILE);
    struct stat st;
    if (lstat(link.c_str(), &st) != 0) {
        retentive_through_link = false;
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        retentive_through_link = true;
        return;
    }
    // A plain file here is a stale copy, not the EEPROM: remove it and use the device.
    const std::string command = "rm " + qx5_shell_quote(link);
    qx5_shell_command(command.c_str());
    retentive_through_link = false;
}

std::string qx5_retentive_file(void)
{
    return R8K2_TerminalPath(retentive_through_link ? QX5_BYTER_LINK_FILE : QX5_EEPROM_DEVICE_FILE);
}

void load_bytearray_P(void)
{
    const std::string main_path = R8K2_TerminalPath(QX5_BYTEP_MAIN_FILE);
    const std::string mirror_path = R8K2_TerminalPath(QX5_BYTEP_MIRROR_FILE);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[QX5_BLOCK_P_SIZE]);
    if (!buffer) {
        qx5_print("out of memory (1): not possible to read file %s\n", main_path.c_str());
        runtime_error(1, QX5_IEC_ERR_OUT_OF_MEMORY);
        qx5_bytearray_P_error = 1;
        return;
    }
    const bool main_good = read_P_block(main_path, buffer.get());
    if (main_good) memcpy(BYTEP, buffer.get() + QX5_BLOCK_HEADER_SIZE, QX5_BYTEP_SIZE);
    const bool mirror_good = read_P_block(mirror_path, buffer.get());
    if (!main_good && mirror_good) memcpy(BYTEP, buffer.get() + QX5_BLOCK_HEADER_SIZE, QX5_BYTEP_SIZE);

    qx5_bytearray_P_main_block_good = main_good;
    qx5_bytearray_P_mirror_block_good = mirror_good;
    qx5_bytearray_P_warning = main_good ? !mirror_good : 1;
    qx5_bytearray_P_error = main_good ? 0 : !mirror_good;
}

void load_bytearray_R(void)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[2 * QX5_BLOCK_R_SIZE]);
    if (!buffer) {
        qx5_print("out of memory (2): not possible to read eeprom file\n");
        runtime_error(1, QX5_IEC_ERR_OUT_OF_MEMORY);
        qx5_bytearray_R_error = 1;
        return;
    }
    memset(buffer.get(), 0, 2 * QX5_BLOCK_R_SIZE);
    qx5_print("reading eeprom file: ");
    FdHolder fd(open(qx5_retentive_file().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        const int open_errno = errno;
        qx5_print("error: could not open eeprom file\n");
        remark_first_start(open_errno);
        // Nothing could be read, so no block is known to be good.
        qx5_bytearray_R_main_block_good = 0;
        qx5_bytearray_R_mirror_block_good = 0;
        qx5_bytearray_R_warning = 1;
        qx5_bytearray_R_error = 1;
        return;
    }
    ssize_t n = read_fully(fd.get(), buffer.get(), 2 * QX5_BLOCK_R_SIZE);
    qx5_print("%d bytes read\n", (int)n);
    const bool main_good = n > 0 && block_is_valid(buffer.get(), QX5_BYTER_SIZE);
    const bool mirror_good = n > 0 && block_is_valid(buffer.get() + QX5_BLOCK_R_SIZE, QX5_BYTER_SIZE);

    qx5_bytearray_R_main_block_good = main_good;
    qx5_bytearray_R_mirror_block_good = mirror_good;
    if (main_good) {
        qx5_bytearray_R_warning = !mirror_good;
        qx5_bytearray_R_error = 0;
        memcpy(BYTER, buffer.get() + QX5_BLOCK_HEADER_SIZE, QX5_BYTER_SIZE);
    } else {
        qx5_bytearray_R_warning = 1;
        qx5_bytearray_R_error = !mirror_good;
        if (mirror_good) memcpy(BYTER, buffer.get() + QX5_BLOCK_R_SIZE + QX5_BLOCK_HEADER_SIZE, QX5_BYTER_SIZE);
    }
}

void load_bytearray_F(void)
{
}

int save_bytearray_P(void)
{
    std::lock_guard<std::mutex> lock(save_P_mutex);
    const std::string main_path = R8K2_TerminalPath(QX5_BYTEP_MAIN_FILE);
    const std::string mirror_path = R8K2_TerminalPath(QX5_BYTEP_MIRROR_FILE);
    return save_array(BYTEP, QX5_BYTEP_SIZE, "out of memory (3): not possible to read file",
                      qx5_bytearray_P_main_block_good, qx5_bytearray_P_mirror_block_good,
                      [&](bool main, const unsigned char *block) {
                          return write_P_block(main ? main_path : mirror_path, block);
                      });
}

int save_bytearray_R(void)
{
    std::lock_guard<std::mutex> lock(save_R_mutex);
    return save_array(BYTER, QX5_BYTER_SIZE, "out of memory (4): not possible to read file",
                      qx5_bytearray_R_main_block_good, qx5_bytearray_R_mirror_block_good,
                      [](bool main, const unsigned char *block) {
                          return write_R_block(main ? 0 : (off_t)QX5_BLOCK_R_SIZE, block);
                      });
}

int save_bytearray_F(void)
{
    return 0;
}

void initialize_bytearray_P(void)
{
    memset(BYTEP, 0, sizeof BYTEP);
}

void initialize_bytearray_R(void)
{
    memset(BYTER, 0, sizeof BYTER);
}

void initialize_bytearray_F(void)
{
    memset(BYTEF, 0, sizeof BYTEF);
}

qx5_persistent_writer_t qx5_persistent_set_writer(qx5_persistent_writer_t writer)
{
    return block_writer.exchange(writer != nullptr ? writer : system_writer);
}
