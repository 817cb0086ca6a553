// Signatures of configuration archives in minisign's format, checked with libsodium: public key
// files (".pub": an untrusted comment line, then the base64 of "Ed", an 8-byte key id and the
// 32-byte Ed25519 key) and detached signature files (".minisig": an untrusted comment line, the
// base64 of "ED" (Ed25519 over the file's BLAKE2b-512 digest) or "Ed" (over the whole file), the
// key id and the 64-byte signature; a "trusted comment: " line; the base64 of the 64-byte
// signature over the file signature followed by the trusted comment).
//
// A file is checked against the keys a terminal trusts: the public key files in a directory
// (/etc/marlin/trusted-keys below the terminal root). While that directory holds no key file
// nothing is checked and the file counts as unsigned.
#ifndef R8K2_SIGN_H
#define R8K2_SIGN_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "R8K2_support_functions.h"

// A configuration archive whose signature does not verify against a trusted key.
#define R8K2_SIGN_ERR_REFUSED ((R8K2_ERR_t)-197)

// The directory of the trusted public keys, below the terminal root.
#define R8K2_SIGN_TRUSTED_KEYS_DIR "/etc/marlin/trusted-keys"
// The signature of a file is the file's path with this appended.
#define R8K2_SIGN_SUFFIX ".minisig"

#define R8K2_SIGN_KEY_ID_BYTES 8u
#define R8K2_SIGN_KEY_BYTES 32u
#define R8K2_SIGN_SIGNATURE_BYTES 64u
// Longest public key or signature file read; minisign's own comments are far shorter.
#define R8K2_SIGN_MAX_FILE_BYTES 16384u

typedef struct {
    uint8_t key_id[R8K2_SIGN_KEY_ID_BYTES];
    uint8_t key[R8K2_SIGN_KEY_BYTES];
} R8K2_SIGN_PublicKey_t;

typedef struct {
    bool prehashed;  // "ED": over the BLAKE2b-512 digest; "Ed": over the whole file
    uint8_t key_id[R8K2_SIGN_KEY_ID_BYTES];
    uint8_t signature[R8K2_SIGN_SIGNATURE_BYTES];
    std::string trusted_comment;  // the text after "trusted comment: ", without the line end
    uint8_t global_signature[R8K2_SIGN_SIGNATURE_BYTES];
} R8K2_SIGN_Signature_t;

// The outcome of a check; every state but UNSIGNED and VERIFIED refuses the file.
typedef enum {
    R8K2_SIGN_UNSIGNED,       // no trusted key installed: nothing was checked
    R8K2_SIGN_VERIFIED,       // signed by a trusted key, signature and trusted comment intact
    R8K2_SIGN_NO_SIGNATURE,   // keys installed, no signature file beside the file
    R8K2_SIGN_MISMATCH,       // the signature is not that of these bytes
    R8K2_SIGN_UNTRUSTED_KEY,  // signed by a key that is not installed
    R8K2_SIGN_DAMAGED,        // the signature file cannot be read as one, or its trusted comment was changed
} R8K2_SIGN_State_t;

typedef struct {
    R8K2_SIGN_State_t state;
    std::string key_id;           // the signature's key id as minisign prints it; empty when unknown
    std::string trusted_comment;  // of a verified signature; else empty
} R8K2_SIGN_Result_t;

// The state in words, for the operator: "unsigned", "signed", "no signature", "signature does not
// match the archive", "signed by a key this terminal does not trust", "signature file damaged".
const char *R8K2_SIGN_StateText(R8K2_SIGN_State_t state);
// True for the states that refuse the file.
bool R8K2_SIGN_Refuses(R8K2_SIGN_State_t state);

// A key id as minisign prints it: the 8 bytes read as a little-endian number in upper-case
// hexadecimal without leading zeros (at most 16 digits).
std::string R8K2_SIGN_KeyIdText(const uint8_t key_id[R8K2_SIGN_KEY_ID_BYTES]);

// Read the text of a public key or a signature file (size bytes, not terminated). False, with
// nothing promised of *out, for anything that is not exactly that layout.
bool R8K2_SIGN_ParsePublicKey(const char *text, size_t size, R8K2_SIGN_PublicKey_t *out);
bool R8K2_SIGN_ParseSignature(const char *text, size_t size, R8K2_SIGN_Signature_t *out);

// The trusted keys directory: the one set (null or empty restores the default), else
// R8K2_SIGN_TRUSTED_KEYS_DIR below the terminal root.
void R8K2_SIGN_SetTrustedKeysDir(const char *dir);
std::string R8K2_SIGN_GetTrustedKeysDir(void);

// Reads every "*.pub" file of dir in name order. *key_files counts the files found, readable or
// not (a damaged one is logged at level 1 and still counts: a terminal with a key file installed
// never falls back to unsigned). A missing directory holds no key. 0, or -3 for a null argument.
R8K2_ERR_t R8K2_SIGN_ReadTrustedKeys(const char *dir, std::vector<R8K2_SIGN_PublicKey_t> *keys, size_t *key_files);

// Checks file against its signature file (signature_file, normally file + ".minisig") and the
// trusted keys of keys_dir. Every outcome is a state in *result (logged at level 3 when the file
// is accepted, at level 1 with the key id when refused); the result is 0, -3 for a null argument,
// -112 when the file itself cannot be read.
R8K2_ERR_t R8K2_SIGN_VerifyFile(const char *file, const char *signature_file, const char *keys_dir,
                                R8K2_SIGN_Result_t *result);

#endif
