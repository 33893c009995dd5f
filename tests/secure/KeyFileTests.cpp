// The server's signing key: the proof verifies under its own public key
// only and over its own transcript only; the key files round-trip, refuse
// text that is not a key (with the reason), are never overwritten, and a
// secret file that others may read is refused.
#include "SecureSupport.h"

#include <fstream>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

using namespace KivoSecureTest;

// Binary mode keeps CR and LF as they stand in the file. A file that cannot be opened gives an
// empty string and no error, so a caller that needs the file to exist must check more than the
// absence of some text.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the text is written out before
// the next call opens the file. An old file of that name is replaced.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each refusal changes one input of the call that succeeded: first the key, then the hash, then
// the signature. A failing line therefore points at the input that was not checked.
TEST(SecureServerKey, ProofVerifiesOnlyUnderItsKeyAndTranscript) {
    SigningKey server, impostor;
    ASSERT_EQ(SecureResult::Ok, MakeSigningKey(&server));
    ASSERT_EQ(SecureResult::Ok, MakeSigningKey(&impostor));
    uint8 hash[TranscriptHashSize] = {9, 8, 7};
    uint8 signature[SignatureSize];
    ASSERT_EQ(SecureResult::Ok, SignTranscript(&server, hash, signature));
    EXPECT_EQ(SecureResult::Ok, VerifyTranscript(server.publicKey, hash, signature));
    EXPECT_EQ(SecureResult::BadSignature, VerifyTranscript(impostor.publicKey, hash, signature)) << "pinned another key";
    // Differs from hash in the third byte only, 6 for 7.
    uint8 otherHash[TranscriptHashSize] = {9, 8, 6};
    EXPECT_EQ(SecureResult::BadSignature, VerifyTranscript(server.publicKey, otherHash, signature));
    // Flips the lowest bit of the last byte. The signature is spoilt from here on, so this has to
    // stay the last check.
    signature[SignatureSize - 1] ^= 1;
    EXPECT_EQ(SecureResult::BadSignature, VerifyTranscript(server.publicKey, hash, signature));
}

TEST(SecureServerKey, FilesRoundTripAndAreNeverOverwritten) {
    TemporaryFolder folder;
    const std::string secret = folder.Path("server.key");
    const std::string pub = folder.Path("server.pub");
    SigningKey made;
    ASSERT_EQ(SecureResult::Ok, MakeSigningKeyFiles(secret.c_str(), pub.c_str(), &made));

    SigningKey loaded;
    ASSERT_EQ(SecureResult::Ok, LoadSigningKeyFile(secret.c_str(), &loaded));
    // The whole struct is compared, so the loader must restore every member and not only the
    // public key.
    EXPECT_EQ(0, std::memcmp(&made, &loaded, sizeof made));
    uint8 pinned[SigningPublicKeySize];
    ASSERT_EQ(SecureResult::Ok, LoadPublicKeyFile(pub.c_str(), pinned));
    EXPECT_EQ(0, std::memcmp(made.publicKey, pinned, SigningPublicKeySize));

    // The public file is the one line FormatPublicKey gives, and the same
    // line parses from a command line.
    char line[PublicKeyTextSize];
    ASSERT_EQ(SecureResult::Ok, FormatPublicKey(made.publicKey, line, sizeof line));
    EXPECT_EQ(std::string(line), ReadText(pub));
    EXPECT_EQ(0u, std::string(line).find("kivo-ed25519-public:"));
    // PublicKeyTextSize has no slack: it counts the text, its new line and the closing zero, and
    // one byte less is refused.
    EXPECT_EQ(SecureResult::TooSmall, FormatPublicKey(made.publicKey, line, sizeof line - 1));
    EXPECT_NE(std::string::npos, ReadText(secret).find("kivo-ed25519-secret:"));
    EXPECT_EQ(std::string::npos, ReadText(pub).find("secret:"));

    const std::string before = ReadText(secret);
    // Only the secret path is taken here. The call must fail without leaving new.pub behind, or a
    // public file would lie there with no secret file to match it.
    EXPECT_EQ(SecureResult::FileExists, MakeSigningKeyFiles(secret.c_str(), folder.Path("new.pub").c_str(), nullptr));
    EXPECT_EQ(before, ReadText(secret));
    EXPECT_FALSE(std::filesystem::exists(folder.Path("new.pub")));
    // The public file exists: the new secret file is taken back.
    EXPECT_EQ(SecureResult::FileExists, MakeSigningKeyFiles(folder.Path("new.key").c_str(), pub.c_str(), nullptr));
    EXPECT_FALSE(std::filesystem::exists(folder.Path("new.key")));

    EXPECT_EQ(SecureResult::FileUnreadable, LoadSigningKeyFile(folder.Path("missing.key").c_str(), &loaded));
    EXPECT_EQ(SecureResult::FileUnreadable, LoadPublicKeyFile(folder.Path("").c_str(), pinned)) << "a folder";
    // A missing parent folder has its own result, apart from FileExists, so a caller can tell a
    // wrong path from a key that is already there.
    EXPECT_EQ(SecureResult::FileUnwritable,
              MakeSigningKeyFiles(folder.Path("no/such/folder.key").c_str(), folder.Path("x.pub").c_str(), nullptr));
}

TEST(SecureServerKey, KeyTextIsParsedStrictly) {
    SigningKey key;
    ASSERT_EQ(SecureResult::Ok, MakeSigningKey(&key));
    char line[PublicKeyTextSize];
    ASSERT_EQ(SecureResult::Ok, FormatPublicKey(key.publicKey, line, sizeof line));
    // The 2 is the new line and the closing zero, both counted in PublicKeyTextSize.
    const std::string good(line, PublicKeyTextSize - 2); // without its new line
    // An Ed25519 public key has 32 bytes, which base64 writes as 44 characters, the last one a
    // '='. The cases below cut it: 40 characters hold 30 bytes and "AA==" adds one, which makes
    // 31; the first 43 leave off just the padding.
    const std::string base64 = good.substr(good.find(':') + 1);
    struct Case {
        const char* what;
        std::string text;
        SecureResult expected;
    };
    const Case cases[] = {
        {"the bare line", good, SecureResult::Ok},
        {"with comments, blank lines, spaces and CRLF", "# server\r\n\r\n  " + good + "  \r\n# end\n",
         SecureResult::Ok},
        {"empty", "", SecureResult::KeyTextInvalid},
        {"only comments", "# nothing\n", SecureResult::KeyTextInvalid},
        {"no prefix", base64, SecureResult::KeyTextInvalid},
        {"another prefix", "kivo-x25519-public:" + base64, SecureResult::KeyTextInvalid},
        {"a secret key", "kivo-ed25519-secret:" + base64, SecureResult::WrongKeyKind},
        {"a byte short", "kivo-ed25519-public:" + base64.substr(0, 40) + "AA==", SecureResult::KeyTextInvalid},
        {"a byte long", "kivo-ed25519-public:" + base64.substr(0, 43) + "AAA", SecureResult::KeyTextInvalid},
        {"no padding", "kivo-ed25519-public:" + base64.substr(0, 43), SecureResult::KeyTextInvalid},
        {"not base64", "kivo-ed25519-public:" + std::string(44, '*'), SecureResult::KeyTextInvalid},
        {"trailing text", good + " x", SecureResult::KeyTextInvalid},
        {"two keys", good + "\n" + good, SecureResult::KeyTextInvalid},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a parser that answers Ok without writing the key fails the
        // comparison below.
        uint8 read[SigningPublicKeySize] = {};
        EXPECT_EQ(c.expected, ParsePublicKey(c.text.data(), uint32(c.text.size()), read)) << c.what;
        if (c.expected == SecureResult::Ok) {
            EXPECT_EQ(0, std::memcmp(key.publicKey, read, SigningPublicKeySize)) << c.what;
        }
    }

    // The other way round: the public file given as the server's key.
    TemporaryFolder folder;
    ASSERT_EQ(SecureResult::Ok,
              MakeSigningKeyFiles(folder.Path("a.key").c_str(), folder.Path("a.pub").c_str(), nullptr));
    SigningKey loaded;
    // Private, or it would be refused for that before being read.
    std::filesystem::permissions(folder.Path("a.pub"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(SecureResult::WrongKeyKind, LoadSigningKeyFile(folder.Path("a.pub").c_str(), &loaded));
    uint8 pinned[SigningPublicKeySize];
    EXPECT_EQ(SecureResult::WrongKeyKind, LoadPublicKeyFile(folder.Path("a.key").c_str(), pinned));
    // A file of '#' alone would parse as a comment and give KeyTextInvalid. FileUnreadable shows
    // that 5000 bytes are refused for their size before the text is looked at.
    WriteText(folder.Path("big.pub"), std::string(5000, '#'));
    EXPECT_EQ(SecureResult::FileUnreadable, LoadPublicKeyFile(folder.Path("big.pub").c_str(), pinned));
}

TEST(SecureServerKey, SecretFileOthersMayAccessIsRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps access rights in access lists, which are not checked";
#else
    TemporaryFolder folder;
    const std::string secret = folder.Path("server.key");
    mode_t saved = umask(0); // the file must come out private whatever the umask
    SecureResult made = MakeSigningKeyFiles(secret.c_str(), folder.Path("server.pub").c_str(), nullptr);
    // Put back before the assertion: a failing ASSERT leaves the test at once, and the whole
    // process would go on with a mask of 0.
    umask(saved);
    ASSERT_EQ(SecureResult::Ok, made);
    struct stat status;
    ASSERT_EQ(0, stat(secret.c_str(), &status));
    // The mask drops the file type bits that stat also puts in st_mode.
    EXPECT_EQ(0600u, status.st_mode & 0777u);
    ASSERT_EQ(0, stat(folder.Path("server.pub").c_str(), &status));
    EXPECT_EQ(0644u, status.st_mode & 0777u);

    struct Case {
        mode_t mode;
        SecureResult expected;
    };
    // One access bit for the group or for others is enough to refuse: 0610 lets the group execute
    // but not read. 0400 shows that the owner need not have write access.
    const Case cases[] = {{0600, SecureResult::Ok},          {0400, SecureResult::Ok},
                          {0640, SecureResult::FileExposed}, {0604, SecureResult::FileExposed},
                          {0610, SecureResult::FileExposed}, {0644, SecureResult::FileExposed}};
    for (const Case& c : cases) {
        // The same file is used throughout and its content stays valid, so only the mode can
        // change the result.
        ASSERT_EQ(0, chmod(secret.c_str(), c.mode));
        SigningKey key;
        EXPECT_EQ(c.expected, LoadSigningKeyFile(secret.c_str(), &key)) << std::oct << c.mode;
    }
    // The text for the user has to name the remedy, not just the fault.
    EXPECT_NE(std::string::npos, std::string(SecureResultText(SecureResult::FileExposed)).find("chmod 600"));
#endif
}

} // namespace
