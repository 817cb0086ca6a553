// The login desk of a simulated CAN service: the two-step login of the debug protocol (a random
// challenge, then the CRC response over the challenge, license, customer and the shared key),
// logout, and the login probes, with the granted logins kept per client address.
#ifndef QX5_SIM_LOGIN_H
#define QX5_SIM_LOGIN_H

#include <stdint.h>

#include <map>
#include <random>
#include <vector>

namespace qx5sim {

class LoginDesk {
public:
    enum Outcome { kChallenge, kGranted, kDenied, kLogout, kBadLength };

    explicit LoginDesk(uint32_t seed) : random_(seed) {}

    // Takes a login request (PF 24) of client with length data bytes; *answer gets the bytes of the
    // answer (PF 25) to send, empty for kBadLength. A granted answer carries level and flags.
    Outcome Take(uint8_t client, const uint8_t *data, unsigned length, unsigned customer_ID, uint8_t level,
                 uint8_t flags, std::vector<uint8_t> *answer);
    // The granted level of client, 0 without login.
    unsigned Level(uint8_t client) const;
    void Forget(uint8_t client);
    void Clear();

private:
    std::mt19937 random_;
    std::map<uint8_t, uint16_t> challenges_;  // by client, while its second login step is due
    std::map<uint8_t, unsigned> logins_;      // granted level by client
};

}  // namespace qx5sim

#endif
