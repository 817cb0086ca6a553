/*
 * Checks a file against a detached minisign-format signature with libsodium and reports the
 * outcome as a state. VerifyFile first loads the trusted keys: ReadTrustedKeys parses every ".pub"
 * file of a directory with ParsePublicKey. It then reads and parses the signature file, picks the
 * trusted key with the signature's key id, and builds the signed message with signed_message (the
 * file's digest or the whole file). It checks the file signature, then the global signature over
 * that signature and the trusted comment. The only shared state is the trusted-keys directory
 * override, guarded by a mutex, and the one-time libsodium initialisation.
 */
#include "R8K2_SIGN.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "R8K2_log_file_lnx.h"

namespace {

// The two-byte algorithm tag ("Ed" or "ED") that starts each decoded key or signature line.
constexpr size_t kAlgorithmBytes = 2;
// A decoded public key line is 2 + 8 + 32 = 42 bytes; a decoded signature line is 2 + 8 + 64 = 74
// bytes.
constexpr size_t kPublicKeyBytes = kAlgorithmBytes + R8K2_SIGN_KEY_ID_BYTES + R8K2_SIGN_KEY_BYTES;
constexpr size_t kSignatureLineBytes = kAlgorithmBytes + R8K2_SIGN_KEY_ID_BYTES + R8K2_SIGN_SIGNATURE_BYTES;
constexpr size_t kDigestBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// signed_message reads in chunks of this size; only the prehashed path keeps memory bounded, since
// the other path appends every chunk to the message.
constexpr size_t kChunk = 64 * 1024;
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";

static_assert(crypto_sign_PUBLICKEYBYTES == R8K2_SIGN_KEY_BYTES, "Ed25519 public key size");
static_assert(crypto_sign_BYTES == R8K2_SIGN_SIGNATURE_BYTES, "Ed25519 signature size");
static_assert(kDigestBytes == 64, "BLAKE2b-512 digest size");

std::mutex keys_dir_mutex;
// Empty means no override, so GetTrustedKeysDir falls back to the terminal-root default.
std::string keys_dir_set;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The lines of text, each without its "\n" and one "\r" before it. A last line without a line end
// counts; an empty text has no line.
std::vector<std::string> lines_of(const char *text, size_t size)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Example: "a\r\nb" gives "a" and "b"; "a\n" gives only "a", because start reaches size after
    // the newline; "\n\n" gives two empty lines.
    while (start < size) {
        const void *nl = memchr(text + start, '\n', size - start);
        const size_t end = nl != nullptr ? (size_t)((const char *)nl - text) : size;
        std::string line(text + start, end - start);
        // Only one "\r" is stripped, so "a\r\r" keeps "a\r".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// A zero byte would end the text early for a reader that takes it as a C string (minisign does):
// such a file is read as nothing rather than as something other readers see differently.
bool has_zero_byte(const char *text, size_t size)
{
    return memchr(text, '\0', size) != nullptr;
}

// Base64 (the original alphabet, padded) of exactly size bytes; anything else in the text fails.
bool decode_exact(const std::string &text, uint8_t *out, size_t size)
{
    size_t length = 0;
    // Decoding fails if the text holds a character outside the alphabet or decodes to more than
    // size bytes; the length check also rejects shorter output.
    return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == size;
}

// The lines after those a file needs may only be empty.
bool only_empty_after(const std::vector<std::string> &lines, size_t needed)
{
    // The size check is what lets the parsers index lines[0] to lines[needed - 1] safely; a
    // trailing blank line such as "\n\n" at the end is accepted.
    return lines.size() >= needed &&
           std::all_of(lines.begin() + (long)needed, lines.end(), [](const std::string &l) { return l.empty(); });
}

bool ensure_sodium()
{
    // A function-local static, so sodium_init runs once and its initialisation is thread-safe
    // under C++11.
    static const int initialised = sodium_init();  // 0 first, 1 when already done; -1 fails
    return initialised >= 0;
}

// Reads a small file whole. ENOENT is told apart (missing), other failures and files beyond the
// limit are unreadable.
enum ReadOutcome { kRead, kMissing, kUnreadable };
ReadOutcome read_small_file(const std::string &path, std::string *text)
{
    File f(fopen(path.c_str(), "rb"));
    if (f == nullptr) return errno == ENOENT ? kMissing : kUnreadable;
    // The buffer is one byte beyond the limit, so an oversized file reads n > limit and is
    // rejected rather than silently truncated.
    std::vector<char> buffer(R8K2_SIGN_MAX_FILE_BYTES + 1);
    const size_t n = fread(buffer.data(), 1, buffer.size(), f.get());
    if (ferror(f.get()) || n > R8K2_SIGN_MAX_FILE_BYTES) return kUnreadable;
    text->assign(buffer.data(), n);
    return kRead;
}

// The message the file signature covers: the BLAKE2b-512 digest of the file, or the file itself.
R8K2_ERR_t signed_message(const char *file, bool prehashed, std::vector<uint8_t> *message)
{
    File f(fopen(file, "rb"));
    if (f == nullptr) {
        R8K2_LOG_printf(1, "Error SIGN: R8K2_SIGN_VerifyFile() - cannot open %s: %s - error %d\n", file, strerror(errno), -112);
        return -112;
    }
    crypto_generichash_state state;
    if (prehashed) crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
    message->clear();
    std::vector<uint8_t> chunk(kChunk);
    size_t n;
    // A zero read ends the loop on both end of file and error; ferror below tells the two apart.
    while ((n = fread(chunk.data(), 1, chunk.size(), f.get())) > 0) {
        if (prehashed)
            crypto_generichash_update(&state, chunk.data(), n);
        else
            message->insert(message->end(), chunk.begin(), chunk.begin() + (long)n);
    }
    if (ferror(f.get())) {
        R8K2_LOG_printf(1, "Error SIGN: R8K2_SIGN_VerifyFile() - cannot read %s - error %d\n", file, -112);
        return -112;
    }
    if (prehashed) {
        // The vector is sized before crypto_generichash_final writes the 64-byte digest into it.
        message->resize(kDigestBytes);
        crypto_generichash_final(&state, message->data(), kDigestBytes);
    }
    return R8K2_SUCCESS;
}

bool verifies(const uint8_t *signature, const uint8_t *message, size_t size, const uint8_t *key)
{
    return crypto_sign_verify_detached(signature, message, (unsigned long long)size, key) == 0;
}

}  // namespace

const char *R8K2_SIGN_StateText(R8K2_SIGN_State_t state)
{
    // There is no default case; the return after the switch covers values outside the enum.
    switch (state) {
    case R8K2_SIGN_UNSIGNED: return "unsigned";
    case R8K2_SIGN_VERIFIED: return "signed";
    case R8K2_SIGN_NO_SIGNATURE: return "no signature";
    case R8K2_SIGN_MISMATCH: return "signature does not match the archive";
    case R8K2_SIGN_UNTRUSTED_KEY: return "signed by a key this terminal does not trust";
    case R8K2_SIGN_DAMAGED: return "signature file damaged";
    }
    return "signature file damaged";
}

bool R8K2_SIGN_Refuses(R8K2_SIGN_State_t state)
{
    // Any value other than these two refuses, including values outside the enum.
    return state != R8K2_SIGN_UNSIGNED && state != R8K2_SIGN_VERIFIED;
}

std::string R8K2_SIGN_KeyIdText(const uint8_t key_id[R8K2_SIGN_KEY_ID_BYTES])
{
    // minisign prints it without leading zeros; the station names a key as its author sees it.
    uint64_t id = 0;
    // Walks from the last byte down, so key_id[7] lands in the top bits. Example: key_id[0] = 1
    // and the rest zero gives "1". 17 chars hold 16 hex digits plus the terminator.
    for (size_t i = R8K2_SIGN_KEY_ID_BYTES; i-- > 0;) id = (id << 8) | key_id[i];
    char text[17];
    snprintf(text, sizeof text, "%" PRIX64, id);
    return text;
}

bool R8K2_SIGN_ParsePublicKey(const char *text, size_t size, R8K2_SIGN_PublicKey_t *out)
{
    // libsodium must be initialised before sodium_base642bin is used in decode_exact.
    if (text == nullptr || out == nullptr || has_zero_byte(text, size) || !ensure_sodium()) return false;
    const std::vector<std::string> lines = lines_of(text, size);
    uint8_t raw[kPublicKeyBytes];
    // Short-circuit order matters: only_empty_after runs first and guarantees that lines[0] and
    // lines[1] exist. A key must carry "Ed"; "ED" is accepted only on signatures.
    if (!only_empty_after(lines, 2) || !starts_with(lines[0], kUntrustedPrefix) ||
        !decode_exact(lines[1], raw, sizeof raw) || memcmp(raw, "Ed", kAlgorithmBytes) != 0)
        return false;
    memcpy(out->key_id, raw + kAlgorithmBytes, R8K2_SIGN_KEY_ID_BYTES);
    memcpy(out->key, raw + kAlgorithmBytes + R8K2_SIGN_KEY_ID_BYTES, R8K2_SIGN_KEY_BYTES);
    return true;
}

bool R8K2_SIGN_ParseSignature(const char *text, size_t size, R8K2_SIGN_Signature_t *out)
{
    if (text == nullptr || out == nullptr || has_zero_byte(text, size) || !ensure_sodium()) return false;
    const std::vector<std::string> lines = lines_of(text, size);
    uint8_t raw[kSignatureLineBytes];
    if (!only_empty_after(lines, 4) || !starts_with(lines[0], kUntrustedPrefix) ||
        !decode_exact(lines[1], raw, sizeof raw) || !starts_with(lines[2], kTrustedPrefix) ||
        !decode_exact(lines[3], out->global_signature, sizeof out->global_signature))
        return false;
    if (memcmp(raw, "ED", kAlgorithmBytes) == 0)
        out->prehashed = true;
    else if (memcmp(raw, "Ed", kAlgorithmBytes) == 0)
        out->prehashed = false;
    else
        return false;
    memcpy(out->key_id, raw + kAlgorithmBytes, R8K2_SIGN_KEY_ID_BYTES);
    memcpy(out->signature, raw + kAlgorithmBytes + R8K2_SIGN_KEY_ID_BYTES, R8K2_SIGN_SIGNATURE_BYTES);
    // The substr is in range because starts_with has already matched the prefix.
    out->trusted_comment = lines[2].substr(strlen(kTrustedPrefix));
    return true;
}

void R8K2_SIGN_SetTrustedKeysDir(const char *dir)
{
    std::lock_guard<std::mutex> lock(keys_dir_mutex);
    // A null argument becomes empty, which restores the default in GetTrustedKeysDir.
    keys_dir_set = dir != nullptr ? dir : "";
}

std::string R8K2_SIGN_GetTrustedKeysDir(void)
{
    {
        std::lock_guard<std::mutex> lock(keys_dir_mutex);
        // The override is copied out under the lock; R8K2_TerminalPath runs outside it.
        if (!keys_dir_set.empty()) return keys_dir_set;
    }
    return R8K2_TerminalPath(R8K2_SIGN_TRUSTED_KEYS_DIR);
}

R8K2_ERR_t R8K2_SIGN_ReadTrustedKeys(const char *dir, std::vector<R8K2_SIGN_PublicKey_t> *keys, size_t *key_files)
{
    if (dir == nullptr || keys == nullptr || key_files == nullptr) {
        R8K2_LOG_printf(1, "Error SIGN: R8K2_SIGN_ReadTrustedKeys() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    keys->clear();
    *key_files = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
    // A directory that cannot be opened counts zero key files, so VerifyFile then reports
    // UNSIGNED.
    if (d == nullptr) return R8K2_SUCCESS;
    std::vector<std::string> names;
    while (const struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        // Keeps names longer than ".pub" that end in it and do not start with a dot, which also
        // skips "." and "..".
        if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pub") == 0) names.push_back(name);
    }
    // readdir gives no set order; sorting fixes the log order and decides which key find_if in
    // VerifyFile meets first when two share an id.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        // Counted before reading, so an unreadable or unparsable key file still counts.
        ++*key_files;
        const std::string path = std::string(dir) + "/" + name;
        std::string text;
        R8K2_SIGN_PublicKey_t key;
        if (read_small_file(path, &text) == kRead && R8K2_SIGN_ParsePublicKey(text.data(), text.size(), &key)) {
            keys->push_back(key);
            continue;
        }
        R8K2_LOG_printf(1, "Error SIGN: the trusted key %s is not a minisign public key; no archive verifies against it - error %d\n",
                        path.c_str(), R8K2_SIGN_ERR_REFUSED);
    }
    return R8K2_SUCCESS;
}

R8K2_ERR_t R8K2_SIGN_VerifyFile(const char *file, const char *signature_file, const char *keys_dir,
                                R8K2_SIGN_Result_t *result)
{
    if (file == nullptr || signature_file == nullptr || keys_dir == nullptr || result == nullptr) {
        R8K2_LOG_printf(1, "Error SIGN: R8K2_SIGN_VerifyFile() - parameter isn't valid - error %d\n", -3);
        return -3;
    }
    *result = R8K2_SIGN_Result_t{R8K2_SIGN_UNSIGNED, std::string(), std::string()};
    std::vector<R8K2_SIGN_PublicKey_t> keys;
    size_t key_files = 0;
    R8K2_SIGN_ReadTrustedKeys(keys_dir, &keys, &key_files);
    // The test uses key_files, not keys.size(): a directory whose only key file is damaged still
    // forces a check, and no key then matches.
    if (key_files == 0) return R8K2_SUCCESS;
    if (!ensure_sodium()) {
        R8K2_LOG_printf(1, "Error SIGN: R8K2_SIGN_VerifyFile() - libsodium cannot be initialised - error %d\n", -3);
        return -3;
    }

    std::string text;
    // The signature file is read before the archive, so a missing or damaged signature is reported
    // without reading the archive.
    const ReadOutcome read = read_small_file(signature_file, &text);
    R8K2_SIGN_Signature_t signature;
    if (read == kMissing) {
        result->state = R8K2_SIGN_NO_SIGNATURE;
        return R8K2_SUCCESS;
    }
    if (read != kRead || !R8K2_SIGN_ParseSignature(text.data(), text.size(), &signature)) {
        result->state = R8K2_SIGN_DAMAGED;
        return R8K2_SUCCESS;
    }
    // Set as soon as the signature parses, so UNTRUSTED_KEY, MISMATCH and DAMAGED-by-comment
    // results carry the id.
    result->key_id = R8K2_SIGN_KeyIdText(signature.key_id);
    const auto key = std::find_if(keys.begin(), keys.end(), [&signature](const R8K2_SIGN_PublicKey_t &k) {
        return memcmp(k.key_id, signature.key_id, R8K2_SIGN_KEY_ID_BYTES) == 0;
    });
    if (key == keys.end()) {
        result->state = R8K2_SIGN_UNTRUSTED_KEY;
        return R8K2_SUCCESS;
    }
    std::vector<uint8_t> message;
    const R8K2_ERR_t err = signed_message(file, signature.prehashed, &message);
    // On -112 the state keeps its reset value with key_id filled in; only the return value shows
    // that the archive could not be read.
    if (err != R8K2_SUCCESS) return err;
    if (!verifies(signature.signature, message.data(), message.size(), key->key)) {
        result->state = R8K2_SIGN_MISMATCH;
        return R8K2_SUCCESS;
    }
    // The trusted comment is signed together with the file signature: a changed comment is a
    // damaged signature file, whatever the file is.
    std::vector<uint8_t> global(signature.signature, signature.signature + R8K2_SIGN_SIGNATURE_BYTES);
    // The global message is the 64 signature bytes immediately followed by the comment bytes, with
    // no separator.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!verifies(signature.global_signature, global.data(), global.size(), key->key)) {
        result->state = R8K2_SIGN_DAMAGED;
        return R8K2_SUCCESS;
    }
    result->state = R8K2_SIGN_VERIFIED;
    // The trusted comment is reported only after both signatures have verified.
    result->trusted_comment = signature.trusted_comment;
    return R8K2_SUCCESS;
}
