// MD5 message digest (RFC 1321), written as 32 lower-case hexadecimal digits.
#ifndef R8K2_MD5_H
#define R8K2_MD5_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class R8K2_MD5 {
public:
    R8K2_MD5() { Reset(); }
    // Starts a new digest.
    void Reset();
    void Update(const void *data, size_t length);
    void Update(const std::string &text) { Update(text.data(), text.size()); }
    // Finishes the digest, writes the 16 bytes and starts a new one.
    void Final(unsigned char digest[16]);
    // Finishes the digest as 32 lower-case hexadecimal digits and starts a new one.
    std::string FinalHex();

private:
    void Transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint64_t bitCount_;
    unsigned char buffer_[64];
    size_t buffered_;
};

#endif
