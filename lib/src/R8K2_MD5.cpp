/*
 * Computes an MD5 digest in steps. Update feeds bytes into a 64-byte buffer and runs Transform on
 * each full block, which folds that block into the four-word state. Final pads the message,
 * appends its bit length and writes the state out as 16 little-endian bytes. Final and FinalHex
 * both end with Reset, so the same object can hash another message right away.
 */
#include "R8K2_MD5.h"

#include <string.h>

namespace {

// The 64 per-step additive constants of MD5, indexed by the step number i in Transform.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation amounts for the 64 steps; within each 16-step round the same four amounts repeat.
const unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n is always a kShift value (4 to 23) here, so neither shift reaches 32 bits.
uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void R8K2_MD5::Reset()
{
    // These are the standard MD5 initial chaining values; zeroing bitCount_ and buffered_ makes
    // sure no earlier input carries over.
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    bitCount_ = 0;
    buffered_ = 0;
}

void R8K2_MD5::Transform(const unsigned char block[64])
{
    uint32_t x[16];
    // Words are read little-endian: bytes 01 02 03 04 give 0x04030201.
    for (unsigned i = 0; i < 16; ++i)
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
               ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        // Each 16-step round has its own mixing function and message-word order; for example, step
        // 17 uses word (5*17+1)%16 = 6.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        // The working words shift one place each step, and the new value enters as b.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the previous state, rather than replacing it, chains this block to every earlier
    // one.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void R8K2_MD5::Update(const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // The length is counted before buffering and wraps modulo 2^64; Final appends it as the
    // message length.
    bitCount_ += (uint64_t)length * 8;
    while (length > 0) {
        // Fills the buffer up to a full block. With 60 bytes buffered and 10 new, 4 complete a
        // block, which is transformed, and the other 6 start the next one.
        size_t take = 64 - buffered_;
        if (take > length) take = length;
        memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        if (buffered_ == 64) {
            Transform(buffer_);
            buffered_ = 0;
        }
    }
}

void R8K2_MD5::Final(unsigned char digest[16])
{
    // Taken before padding, because the Update calls below also add to bitCount_.
    const uint64_t bits = bitCount_;
    static const unsigned char padding[64] = {0x80};
    // Leaves exactly 56 bytes in the block for the 8-byte length. With 55 buffered, 1 pad byte
    // (just 0x80) is added; with 56 buffered, 64 bytes are added, spilling into an extra block.
    size_t padLength = (buffered_ < 56) ? 56 - buffered_ : 120 - buffered_;
    Update(padding, padLength);
    unsigned char lengthBytes[8];
    // The bit length is appended lowest byte first.
    for (unsigned i = 0; i < 8; ++i) lengthBytes[i] = (unsigned char)(bits >> (8 * i));
    Update(lengthBytes, 8);
    // Each state word is written little-endian, from state_[0] through state_[3].
    for (unsigned i = 0; i < 16; ++i) digest[i] = (unsigned char)(state_[i / 4] >> (8 * (i % 4)));
    // Resetting lets the caller start a new digest without calling Reset itself.
    Reset();
}

std::string R8K2_MD5::FinalHex()
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[16];
    Final(digest);
    std::string out;
    for (unsigned char byte : digest) {
        // The high nibble comes first, so byte 0x3a becomes "3a".
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}
