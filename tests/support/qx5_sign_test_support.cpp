/*
 * Wraps the minisign command-line tool for signing tests. MinisignKeyPair writes a password-less
 * pair under dir. MinisignSign and MinisignVerifies then use those same dir/name paths, so the key
 * pair must be made first. InstallPublicKey copies the public half to a terminal's keys directory.
 */
#include "qx5_sign_test_support.h"

#include <vector>

#include "qx5_test_support.h"

namespace qx5test {

namespace {

const char kMinisign[] = "/usr/bin/minisign";

}  // namespace

std::string MinisignKeyPair(const std::string &dir, const std::string &name)
{
    const std::string pub = dir + "/" + name + ".pub";
    // -G generates a pair, -f overwrites an existing pair and -W leaves the secret key without a
    // password, so the run needs no input.
    if (RunCommand({kMinisign, "-G", "-f", "-W", "-p", pub, "-s", dir + "/" + name + ".key"}).status != 0) return "";
    const std::string text = ReadFile(pub);
    const std::string prefix = "untrusted comment: minisign public key ";
    // The key id is the rest of the public key file's first line after this fixed comment; any
    // other layout yields an empty id.
    if (text.compare(0, prefix.size(), prefix) != 0) return "";
    return text.substr(prefix.size(), text.find('\n') - prefix.size());
}

bool MinisignSign(const std::string &dir, const std::string &name, const std::string &file,
                  const std::string &trusted_comment, bool legacy, const std::string &signature)
{
    std::vector<std::string> argv = {kMinisign, "-S", "-s", dir + "/" + name + ".key", "-m", file, "-t", trusted_comment,
                                     "-x", signature.empty() ? file + ".minisig" : signature};
    // Index 2 places -l right after -S, before the key arguments.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    return RunCommand(argv).status == 0;
}

bool MinisignVerifies(const std::string &dir, const std::string &name, const std::string &file)
{
    // -V verifies and -q keeps minisign quiet, so only the exit status decides the result.
    return RunCommand({kMinisign, "-V", "-q", "-p", dir + "/" + name + ".pub", "-m", file, "-x", file + ".minisig"})
               .status == 0;
}

void InstallPublicKey(const std::string &dir, const std::string &name, const std::string &keys_dir)
{
    MakeDirs(keys_dir);
    WriteFile(keys_dir + "/" + name + ".pub", ReadFile(dir + "/" + name + ".pub"));
}

}  // namespace qx5test
