/*
 * Checks the MD5 class three ways: against fixed known digests, against the system md5sum for
 * random data fed in uneven pieces, and that finishing a digest resets the object for the next
 * one. The Md5 helper is the plain sequence of one Update followed by FinalHex on a fresh object.
 */
#include "R8K2_MD5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qx5_test_support.h"

namespace {

// Hashes a whole string in one call on a new object and returns the digest as 32 hex characters,
// compared below against lowercase strings.
std::string Md5(const std::string &text)
{
    R8K2_MD5 md5;
    md5.Update(text);
    return md5.FinalHex();
}

TEST(Md5, Rfc1321TestSuite)
{
    const struct {
        const char *input;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(Md5(c.input), c.digest) << '"' << c.input << '"';
}

// Lengths around the 64-byte block and the 56-byte padding boundary, fed in uneven pieces,
// against the system's md5sum.
TEST(Md5, MatchesMd5sumOverBlockBoundaries)
{
    std::mt19937 rng(1321);
    // 55 bytes still leave room for the padding byte and the 8-byte length in one block
    // (55+1+8=64), while 56 needs a second block; 119 to 121 repeat that edge one block later, and
    // 65537 spans many blocks.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 1000u, 65537u}) {
        std::string data(length, '\0');
        for (char &c : data) c = (char)(rng() & 0xFF);
        R8K2_MD5 md5;
        for (size_t pos = 0; pos < data.size();) {
            // Pieces of 1 to 70 bytes make some Update calls end mid-block and others cross a
            // block boundary; the last piece is cut to what remains.
            size_t piece = std::min<size_t>(1 + rng() % 70, data.size() - pos);
            md5.Update(data.data() + pos, piece);
            pos += piece;
        }
        // md5sum prints the hex digest followed by a file name, so only its first 32 characters
        // are compared.
        qx5test::CommandResult r = qx5test::RunCommand({"/usr/bin/env", "md5sum"}, data);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(md5.FinalHex(), r.output.substr(0, 32)) << "length " << length;
    }
}

TEST(Md5, FinalStartsANewDigest)
{
    R8K2_MD5 md5;
    md5.Update("abc");
    unsigned char digest[16];
    md5.Final(digest);
    // 0x90 and 0x72 are the first and last bytes of the "abc" digest in the table above.
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
    // The result must be the digest of "a" alone, not of "abca", which holds only if Final reset
    // the running state.
    md5.Update("a");
    EXPECT_EQ(md5.FinalHex(), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
