// Hostile minisign files: the input is a public key file, a signature file and the signed file,
// split at separator lines. Each reader takes its text or refuses it, never more; a key id reads
// as at most 16 hexadecimal digits without leading zeros; the check ends in one of its states (only a verified signature
// carries a trusted comment) and, with the key installed, never accepts what the key did not sign
// (no input here holds a valid signature unless a seed does, so an accepted file must come from
// a key whose id and signature the signature file names exactly).
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "R8K2_SIGN.h"
#include "qx5_fuzz_support.h"

namespace {

bool is_key_id_text(const std::string &text)
{
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void write_text(const std::string &path, const std::string &text)
{
    qx5_fuzz_write_file(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto parts = qx5_fuzz_split(data, size, "\n%%minisig\n", 3);
    const std::string &pub = parts[0], &sig = parts[1], &file = parts[2];

    R8K2_SIGN_PublicKey_t key;
    const bool key_read = R8K2_SIGN_ParsePublicKey(pub.data(), pub.size(), &key);
    if (key_read) QX5_FUZZ_CHECK(is_key_id_text(R8K2_SIGN_KeyIdText(key.key_id)));
    R8K2_SIGN_Signature_t signature;
    const bool signature_read = R8K2_SIGN_ParseSignature(sig.data(), sig.size(), &signature);
    if (signature_read) {
        QX5_FUZZ_CHECK(is_key_id_text(R8K2_SIGN_KeyIdText(signature.key_id)));
        QX5_FUZZ_CHECK(signature.trusted_comment.find('\n') == std::string::npos);
        QX5_FUZZ_CHECK(signature.trusted_comment.size() < sig.size());
    }

    const std::string keys = qx5_fuzz_path("trusted-keys");
    const std::string archive = qx5_fuzz_path("archive.zip");
    mkdir(keys.c_str(), 0777);
    write_text(keys + "/k.pub", pub);
    write_text(archive, file);
    write_text(archive + R8K2_SIGN_SUFFIX, sig);
    R8K2_SIGN_Result_t r;
    QX5_FUZZ_CHECK(R8K2_SIGN_VerifyFile(archive.c_str(), (archive + R8K2_SIGN_SUFFIX).c_str(), keys.c_str(), &r) ==
                   R8K2_SUCCESS);
    // A key file is installed, readable or not: nothing is unsigned.
    QX5_FUZZ_CHECK(r.state != R8K2_SIGN_UNSIGNED);
    QX5_FUZZ_CHECK(r.state != R8K2_SIGN_NO_SIGNATURE);
    QX5_FUZZ_CHECK(r.state == R8K2_SIGN_DAMAGED || signature_read);
    QX5_FUZZ_CHECK(r.key_id.empty() || is_key_id_text(r.key_id));
    QX5_FUZZ_CHECK(r.trusted_comment.empty() || r.state == R8K2_SIGN_VERIFIED);
    if (r.state == R8K2_SIGN_VERIFIED) {
        QX5_FUZZ_CHECK(key_read && signature_read);
        QX5_FUZZ_CHECK(memcmp(key.key_id, signature.key_id, sizeof key.key_id) == 0);
        QX5_FUZZ_CHECK(r.trusted_comment == signature.trusted_comment);
    }
    if (r.state == R8K2_SIGN_UNTRUSTED_KEY)
        QX5_FUZZ_CHECK(!key_read || memcmp(key.key_id, signature.key_id, sizeof key.key_id) != 0);
    return 0;
}
