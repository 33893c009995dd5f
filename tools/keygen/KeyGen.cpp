// kivo-keygen: makes a server's long-term key pair for the secure mode.
//
//   kivo-keygen SECRETFILE [PUBLICFILE]   new pair: the secret file (owner
//                                         only) and the public one
//                                         (default SECRETFILE.pub)
//   kivo-keygen --show SECRETFILE         the public key line of a secret file
//
// The server loads the secret file; clients pin the public key, as the file
// or as the line itself. Existing files are never overwritten. Exit status:
// 0 done, 1 refused (the reason on standard error), 2 usage.
#include "protocol/Secure.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace Kivo;

int Usage() {
    std::fprintf(stderr, "usage: kivo-keygen SECRETFILE [PUBLICFILE]\n"
                         "       kivo-keygen --show SECRETFILE\n");
    return 2;
}

int Refused(const char* path, SecureResult result) {
    std::fprintf(stderr, "kivo-keygen: %s: %s\n", path, SecureResultText(result));
    return 1;
}

int PrintPublicKey(const uint8* publicKey) {
    char line[PublicKeyTextSize];
    FormatPublicKey(publicKey, line, sizeof line);
    std::fputs(line, stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!SecureAvailable()) {
        std::fprintf(stderr, "kivo-keygen: %s\n", SecureResultText(SecureResult::Unavailable));
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0) {
        SigningKey key;
        SecureResult result = LoadSigningKeyFile(argv[2], &key);
        int status = result == SecureResult::Ok ? PrintPublicKey(key.publicKey) : Refused(argv[2], result);
        WipeSigningKey(&key);
        return status;
    }
    if (argc < 2 || argc > 3 || argv[1][0] == '-')
        return Usage();
    const std::string publicPath = argc == 3 ? argv[2] : std::string(argv[1]) + ".pub";
    SigningKey key;
    SecureResult result = MakeSigningKeyFiles(argv[1], publicPath.c_str(), &key);
    if (result != SecureResult::Ok)
        return Refused((std::string(argv[1]) + " or " + publicPath).c_str(), result);
    std::fprintf(stderr, "kivo-keygen: secret key in %s (keep it private), public key in %s:\n", argv[1],
                 publicPath.c_str());
    PrintPublicKey(key.publicKey);
    WipeSigningKey(&key);
    return 0;
}
