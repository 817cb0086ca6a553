/*
 * Runs the two-step login per client. A request whose last byte is not 0xFF, or that has no
 * pending challenge, gets a fresh 16-bit challenge. The next 0xFF-terminated request is checked
 * against that challenge and the customer ID with R8K2_L5_LoginResponse, and either grants the
 * client's level or removes it. An empty request logs the client out.
 */
#include "qx5_sim_login.h"

#include "R8K2_L5_qx5_debug.h"

namespace qx5sim {

LoginDesk::Outcome LoginDesk::Take(uint8_t client, const uint8_t *data, unsigned length, unsigned customer_ID,
                                   uint8_t level, uint8_t flags, std::vector<uint8_t> *answer)
{
    answer->clear();
    if (length == 0) {
        Forget(client);
        return kLogout;
    }
    if (length != 7) return kBadLength;
    auto pending = challenges_.find(client);
    if (data[6] != 0xFF || pending == challenges_.end()) {
        const uint16_t challenge = (uint16_t)(random_() & 0xFFFF);
        challenges_[client] = challenge;
        *answer = {0, 0, (uint8_t)(challenge & 0xFF), (uint8_t)(challenge >> 8)};
        return kChallenge;
    }
    // The challenge is used up whatever the outcome, so a denied client has to begin again with a
    // new challenge.
    const uint8_t challenge[2] = {(uint8_t)(pending->second & 0xFF), (uint8_t)(pending->second >> 8)};
    challenges_.erase(pending);
    const unsigned license = data[0] | data[1] << 8, customer = data[2] | data[3] << 8;
    const unsigned response = data[4] | data[5] << 8;
    const bool granted = customer == customer_ID && response == R8K2_L5_LoginResponse(challenge, license, customer);
    if (granted)
        logins_[client] = level;
    else
        logins_.erase(client);
    *answer = {(uint8_t)(granted ? level : 0), flags, 0, 0};
    return granted ? kGranted : kDenied;
}

unsigned LoginDesk::Level(uint8_t client) const
{
    auto it = logins_.find(client);
    return it == logins_.end() ? 0 : it->second;
}

void LoginDesk::Forget(uint8_t client)
{
    logins_.erase(client);
    challenges_.erase(client);
}

void LoginDesk::Clear()
{
    logins_.clear();
    challenges_.clear();
}

}  // namespace qx5sim
