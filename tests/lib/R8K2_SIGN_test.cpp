// Signatures in minisign's format with minisign itself as the peer: it makes the key pairs and
// signs (prehashed and legacy), and for every case it verifies too, so the station's verdict is
// held against minisign's own. Key ids are those minisign prints.
#include "R8K2_SIGN.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"
#include "qx5_archive_test_support.h"
#include "qx5_sign_test_support.h"
#include "qx5_test_support.h"

namespace {

// Each test gets a fresh temporary directory holding the minisign key pairs, the signed files and
// the trusted-keys directory that the verifier reads.
class Sign : public ::testing::Test {
protected:
    void SetUp() override
    {
        R8K2_LOG_SetLogFilePath(dir_.file("marlin.log").c_str());
        // The log gets the detailed level during each test, so the key-file message checked in
        // TrustedKeysDecideWhetherAnythingIsChecked can be read back from it.
        R8K2_LOG_SetVerboseLevel(4);
        // The trusted-keys directory exists from the start but is empty, so each test begins with
        // no key installed.
        qx5test::MakeDirs(keys_);
    }
    void TearDown() override { R8K2_LOG_SetVerboseLevel(1); }

    std::string MakeKey(const std::string &name)
    {
        const std::string id = qx5test::MinisignKeyPair(dir_.path(), name);
        EXPECT_FALSE(id.empty()) << name;
        return id;
    }
    // Only an installed key's public file lands in keys_; MakeKey alone leaves the station
    // trusting nothing.
    void Install(const std::string &name) { qx5test::InstallPublicKey(dir_.path(), name, keys_); }
    void SignFile(const std::string &key, const std::string &file, const std::string &comment, bool legacy = false)
    {
        ASSERT_TRUE(qx5test::MinisignSign(dir_.path(), key, file, comment, legacy)) << file;
    }
    bool MinisignVerifies(const std::string &key, const std::string &file)
    {
        return qx5test::MinisignVerifies(dir_.path(), key, file);
    }

    R8K2_SIGN_Result_t Verify(const std::string &file)
    {
        // The result starts as a refusal with "?" in both texts, so any field the verifier fails
        // to overwrite shows up in the checks.
        R8K2_SIGN_Result_t r{R8K2_SIGN_DAMAGED, "?", "?"};
        // The return code only says the check ran; the verdict, including every refusal, comes
        // back in r.state.
        EXPECT_EQ(R8K2_SIGN_VerifyFile(file.c_str(), (file + ".minisig").c_str(), keys_.c_str(), &r), R8K2_SUCCESS);
        return r;
    }

    qx5test::TempDir dir_;
    // keys_ is built from dir_, so dir_ must stay declared above it or keys_ would be made from an
    // unconstructed member.
    const std::string keys_ = dir_.file("trusted-keys");
};

// Only the first occurrence is replaced; a missing text ends this helper with a failure, but the
// calling test goes on.
void Replace(std::string &text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
}

// Every way a signed file can differ from what its author signed, each with the station's state,
// and minisign agreeing whether the signature holds.
TEST_F(Sign, EachCaseAsMinisignJudgesIt)
{
    const std::string id_a = MakeKey("a");
    const std::string id_b = MakeKey("b");
    // The ids must differ, or the untrusted-key case could not show which key the station reports.
    ASSERT_NE(id_a, id_b);
    Install("a");
    const std::string original = qx5test::RandomBytes(5000, 7);
    const std::string other = dir_.file("other.zip");
    qx5test::WriteFile(other, qx5test::RandomBytes(3000, 8));
    // This signature is made with the trusted key over other bytes, so reusing it in the fifth
    // case is a valid signature for the wrong file.
    SignFile("a", other, "the other archive");

    const struct {
        const char *name;
        // Each case starts from a copy of original, and make may sign it, alter it or both.
        std::function<void(const std::string &)> make;  // writes file (and its signature)
        R8K2_SIGN_State_t state;
        bool key_id_known;
    } cases[] = {
        {"signed", [&](const std::string &f) { SignFile("a", f, "line 3 release 7"); }, R8K2_SIGN_VERIFIED, true},
        {"legacy form", [&](const std::string &f) { SignFile("a", f, "line 3 release 7", true); },
         R8K2_SIGN_VERIFIED, true},
        {"one byte changed",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7");
             std::string bytes = original;
             // Signing happens first and only then is the low bit of byte 2500 flipped, so the
             // signature covers the unchanged bytes.
             bytes[2500] = (char)(bytes[2500] ^ 0x01);
             qx5test::WriteFile(f, bytes);
         },
         R8K2_SIGN_MISMATCH, true},
        {"legacy form, one byte changed",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7", true);
             // The last of the 5000 bytes is replaced and the length is kept, checking the legacy
             // form without any length change.
             qx5test::WriteFile(f, original.substr(0, 4999) + "x");
         },
         R8K2_SIGN_MISMATCH, true},
        {"bytes appended",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7");
             // Four bytes are appended after signing; the file keeps its signed prefix but is no
             // longer what was signed.
             qx5test::WriteFile(f, original + "PK\x05\x06");
         },
         R8K2_SIGN_MISMATCH, true},
        {"another archive's signature",
         [&](const std::string &f) { qx5test::WriteFile(f + ".minisig", qx5test::ReadFile(other + ".minisig")); },
         R8K2_SIGN_MISMATCH, true},
        {"a key not installed", [&](const std::string &f) { SignFile("b", f, "line 3 release 7"); },
         R8K2_SIGN_UNTRUSTED_KEY, true},
        {"no signature", [&](const std::string &) {}, R8K2_SIGN_NO_SIGNATURE, false},
        {"truncated signature file",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7");
             const std::string sig = qx5test::ReadFile(f + ".minisig");
             // Half the signature file is kept, so the parse fails and no key id can be reported.
             qx5test::WriteFile(f + ".minisig", sig.substr(0, sig.size() / 2));
         },
         R8K2_SIGN_DAMAGED, false},
        {"damaged signature line",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7");
             std::string sig = qx5test::ReadFile(f + ".minisig");
             // A character ten places into the second line, the base64 signature line, becomes
             // '!', which is not base64.
             sig[sig.find('\n') + 10] = '!';
             qx5test::WriteFile(f + ".minisig", sig);
         },
         R8K2_SIGN_DAMAGED, false},
        {"trusted comment altered",
         [&](const std::string &f) {
             SignFile("a", f, "line 3 release 7");
             std::string sig = qx5test::ReadFile(f + ".minisig");
             // The signature line is unchanged but the trusted comment no longer matches the
             // global signature, so the state is DAMAGED while the key id is still read.
             Replace(sig, "release 7", "release 8");
             qx5test::WriteFile(f + ".minisig", sig);
         },
         R8K2_SIGN_DAMAGED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the case's index, giving each case its own file, for example case_3.zip.
        const std::string file = dir_.file(std::string("case_") + std::to_string(&c - cases) + ".zip");
        qx5test::WriteFile(file, original);
        c.make(file);
        const R8K2_SIGN_Result_t r = Verify(file);
        EXPECT_EQ(r.state, c.state) << R8K2_SIGN_StateText(r.state);
        // minisign checks against key a's public key, so it must accept exactly the cases the
        // station reports VERIFIED.
        EXPECT_EQ(MinisignVerifies("a", file), c.state == R8K2_SIGN_VERIFIED);
        if (c.key_id_known)
            EXPECT_EQ(r.key_id, c.state == R8K2_SIGN_UNTRUSTED_KEY ? id_b : id_a);
        else
            EXPECT_EQ(r.key_id, "");
        // The trusted comment is reported only for a verified signature and is empty on any
        // refusal.
        EXPECT_EQ(r.trusted_comment, c.state == R8K2_SIGN_VERIFIED ? "line 3 release 7" : "");
        // Every state other than VERIFIED must make the station refuse the file.
        EXPECT_EQ(R8K2_SIGN_Refuses(r.state), c.state != R8K2_SIGN_VERIFIED);
    }
}

// While no key is installed nothing is checked: unsigned, whatever lies beside the file. A key
// file that cannot be read as one still counts as installed, so nothing falls back to unsigned.
TEST_F(Sign, TrustedKeysDecideWhetherAnythingIsChecked)
{
    MakeKey("a");
    const std::string file = dir_.file("f.zip");
    qx5test::WriteFile(file, "bytes");
    EXPECT_EQ(Verify(file).state, R8K2_SIGN_UNSIGNED) << "no key installed";
    qx5test::WriteFile(keys_ + "/notes.txt", "not a key\n");
    // notes.txt does not end in .pub, so the directory still counts as holding no key.
    EXPECT_EQ(Verify(file).state, R8K2_SIGN_UNSIGNED) << "only .pub files are keys";
    qx5test::WriteFile(keys_ + "/broken.pub", "untrusted comment: x\nRWQ=\n");
    // "RWQ=" is far too short to be a key, yet its presence alone turns a missing signature from
    // UNSIGNED into NO_SIGNATURE.
    EXPECT_EQ(Verify(file).state, R8K2_SIGN_NO_SIGNATURE) << "a damaged key file is installed";
    SignFile("a", file, "c");
    // Key a is still not installed, so a good signature by it is reported as UNTRUSTED_KEY.
    EXPECT_EQ(Verify(file).state, R8K2_SIGN_UNTRUSTED_KEY);
    EXPECT_NE(qx5test::ReadFile(dir_.file("marlin.log")).find("broken.pub is not a minisign public key"), std::string::npos);
    Install("a");
    EXPECT_EQ(Verify(file).state, R8K2_SIGN_VERIFIED);

    std::vector<R8K2_SIGN_PublicKey_t> keys;
    size_t files = 0;
    EXPECT_EQ(R8K2_SIGN_ReadTrustedKeys(keys_.c_str(), &keys, &files), R8K2_SUCCESS);
    EXPECT_EQ(keys.size(), 1u);
    // Both .pub files are counted while only the one that parses, a's, is returned as a key.
    EXPECT_EQ(files, 2u);
    // A trusted-keys directory that does not exist is success with zero files, the same as no key
    // installed.
    EXPECT_EQ(R8K2_SIGN_ReadTrustedKeys(dir_.file("none").c_str(), &keys, &files), R8K2_SUCCESS);
    EXPECT_EQ(files, 0u);
    // A null directory is refused with -3, as is a null file in VerifyFile.
    EXPECT_EQ(R8K2_SIGN_ReadTrustedKeys(nullptr, &keys, &files), -3);
    R8K2_SIGN_Result_t r;
    EXPECT_EQ(R8K2_SIGN_VerifyFile(nullptr, "x", keys_.c_str(), &r), -3);
    // A file that cannot be read fails the call itself with -112, rather than giving a verdict.
    EXPECT_EQ(R8K2_SIGN_VerifyFile(dir_.file("missing.zip").c_str(), (file + ".minisig").c_str(), keys_.c_str(), &r), -112)
        << "a file that cannot be read";
}

// The key file's layout exactly: the comment line, then "Ed", the id and the key in base64.
TEST_F(Sign, PublicKeyLayout)
{
    const std::string id = MakeKey("a");
    const std::string pub = qx5test::ReadFile(dir_.file("a.pub"));
    R8K2_SIGN_PublicKey_t key;
    ASSERT_TRUE(R8K2_SIGN_ParsePublicKey(pub.data(), pub.size(), &key));
    EXPECT_EQ(R8K2_SIGN_KeyIdText(key.key_id), id);
    // The second line of a minisign public key is 56 base64 characters: the algorithm, the 8-byte
    // id and the 32-byte key.
    const std::string line = pub.substr(pub.find('\n') + 1, 56);
    const struct {
        const char *name;
        std::string text;
        bool ok;
    } cases[] = {
        {"as written", pub, true},
        {"CR LF line ends", "untrusted comment: k\r\n" + line + "\r\n", true},
        {"no final line end", "untrusted comment: k\n" + line, true},
        {"no comment line", line + "\n", false},
        {"a comment line without its prefix", "comment: k\n" + line + "\n", false},
        {"one character short", "untrusted comment: k\n" + line.substr(0, 55) + "\n", false},
        {"a character too many", "untrusted comment: k\n" + line + "A\n", false},
        {"a third line", "untrusted comment: k\n" + line + "\nmore\n", false},
        {"another algorithm", "untrusted comment: k\nRUQ" + line.substr(3) + "\n", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first three cases parse: line ends may be CR LF or missing at the end, but the
        // prefix, the exact length and exactly two lines are required.
        EXPECT_EQ(R8K2_SIGN_ParsePublicKey(c.text.data(), c.text.size(), &key), c.ok);
    }
    EXPECT_FALSE(R8K2_SIGN_ParsePublicKey(nullptr, 0, &key));
    const uint8_t bytes[8] = {0x11, 0xEB, 0x9B, 0x3A, 0x51, 0x06, 0x97, 0xAF};
    // The id is printed last byte first, so bytes 11 EB … AF read as AF97…11.
    EXPECT_EQ(R8K2_SIGN_KeyIdText(bytes), "AF2419CF5728A575");
    // minisign prints no leading zeros ("Signature key id in f.minisig is 2F54ABCC56A85FF").
    const uint8_t small[8] = {0xFF, 0x85, 0x6A, 0xC5, 0xBC, 0x4A, 0xF5, 0x02};
    // Read last byte first, these bytes give 02F54ABCC56A85FF, and the leading zero is dropped to
    // match minisign.
    EXPECT_EQ(R8K2_SIGN_KeyIdText(small), "2F54ABCC56A85FF");
}

TEST_F(Sign, SignatureLayout)
{
    MakeKey("a");
    const std::string file = dir_.file("f.zip");
    qx5test::WriteFile(file, "bytes");
    SignFile("a", file, "tc");
    const std::string sig = qx5test::ReadFile(file + ".minisig");
    R8K2_SIGN_Signature_t s;
    ASSERT_TRUE(R8K2_SIGN_ParseSignature(sig.data(), sig.size(), &s));
    // minisign's default signature is prehashed; the legacy flag below gives the other form.
    EXPECT_TRUE(s.prehashed);
    EXPECT_EQ(s.trusted_comment, "tc");
    SignFile("a", file, "tc", true);
    const std::string legacy = qx5test::ReadFile(file + ".minisig");
    ASSERT_TRUE(R8K2_SIGN_ParseSignature(legacy.data(), legacy.size(), &s));
    EXPECT_FALSE(s.prehashed);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature, which the cases recombine.
    const std::vector<std::string> lines = qx5test::SplitText(sig, '\n');
    ASSERT_GE(lines.size(), 4u);
    const struct {
        const char *name;
        std::string text;
        bool ok;
    } cases[] = {
        {"no trusted comment line", lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n", false},
        {"trusted comment without its prefix", lines[0] + "\n" + lines[1] + "\ncomment: tc\n" + lines[3] + "\n", false},
        {"no global signature", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", false},
        {"a short global signature", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n", false},
        {"an unknown algorithm", lines[0] + "\nRXQ" + lines[1].substr(3) + "\n" + lines[2] + "\n" + lines[3] + "\n", false},
        {"trailing empty lines", sig + "\n\n", true},
        {"a zero byte in the trusted comment", lines[0] + "\n" + lines[1] + "\n" + lines[2] + std::string(1, '\0') + "\n" + lines[3] + "\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the trailing empty lines are accepted; a zero byte inside the trusted comment is
        // refused.
        EXPECT_EQ(R8K2_SIGN_ParseSignature(c.text.data(), c.text.size(), &s), c.ok);
    }
}

}  // namespace
