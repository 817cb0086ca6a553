// minisign as the author of signed archives in the tests: key pairs without a password, detached
// signatures (prehashed, or the legacy whole-file form), the public key installed on a terminal
// root as the station reads it.
#ifndef QX5_SIGN_TEST_SUPPORT_H
#define QX5_SIGN_TEST_SUPPORT_H

#include <string>

namespace qx5test {

// Makes dir/name.pub and dir/name.key with minisign; returns the key id as minisign prints it
// (empty when minisign failed).
std::string MinisignKeyPair(const std::string &dir, const std::string &name);

// Signs file with dir/name.key into file + ".minisig" (or signature); true when minisign did.
bool MinisignSign(const std::string &dir, const std::string &name, const std::string &file,
                  const std::string &trusted_comment, bool legacy = false, const std::string &signature = "");

// minisign's own verdict over file and file + ".minisig" with dir/name.pub.
bool MinisignVerifies(const std::string &dir, const std::string &name, const std::string &file);

// Copies dir/name.pub into keys_dir (made when missing) as name.pub.
void InstallPublicKey(const std::string &dir, const std::string &name, const std::string &keys_dir);

}  // namespace qx5test

#endif
