// The local CAN service of a simulated display terminal, for the runtime on the bench: it creates
// the shared block that the runtime attaches (in any of its three layouts), publishes the
// runtime's own address and bit rate per interface, serves the logins of the debug protocol
// addressed to the terminal on a line and publishes the clients logged in as the block's login
// map, and lets the bench read the alive counter that the runtime advances.
//
// The block's key is chosen afresh (never the terminal's 7890 when a terminal root is set) and
// written to the key file below the terminal root, where the runtime reads it: every bench has
// a segment of its own. The segment is removed when the service stops.
#ifndef QX5_LOCAL_CAN_SERVICE_H
#define QX5_LOCAL_CAN_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace qx5sim {

enum class ShmLayout { kCurrent, kOld68, kOld268 };

struct LocalCanServiceOptions {
    uint8_t node = 18;                  // the terminal's own address, published for both interfaces
    unsigned bitrate_kbit = 250;        // published for both interfaces
    ShmLayout layout = ShmLayout::kCurrent;
    unsigned customer_ID = 51027;       // the customer whose logins are granted
    uint8_t user_level = 3;
    uint32_t seed = 1;                  // seed of the login challenges
    uint32_t service_version = 0x0100;  // published in the current layout
};

class LocalCanService {
public:
    explicit LocalCanService(const LocalCanServiceOptions &options);
    ~LocalCanService();  // stops
    LocalCanService(const LocalCanService &) = delete;
    LocalCanService &operator=(const LocalCanService &) = delete;

    // Creates the block and publishes its key below the terminal root (QX5_ROOT must be set);
    // with a line path also serves logins there. False with a reason on failure.
    bool Start(const std::string &line_path, std::string *error = nullptr);
    // Stops serving and removes the block and its key file. Harmless when stopped.
    void Stop();

    size_t Size() const;
    // Reads and writes of the block as the bench sees it.
    uint32_t AliveCounter() const;
    void SetLogin(uint8_t node, bool logged_in);
    bool LoginBit(uint8_t node) const;
    void SetOwnAddress(unsigned interface, uint8_t address);
    void SetBitrate(unsigned interface, uint32_t kbit);
    uint8_t Byte(size_t offset) const;
    void SetByte(size_t offset, uint8_t value);
    uint32_t Word(size_t offset) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx5sim

#endif
