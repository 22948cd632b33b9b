// Base64 and PEM against the openssl command line, and what the decoders refuse.
#include "tests/engine/engine_test.h"
#include "tests/support/openssl_cli.h"
#include "tests/support/pki.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace engine_test;
using namespace qm::testing;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        b = uint8_t(gen());
    }
    return bytes;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

std::string Encode(const std::vector<uint8_t>& bytes) {
    Text text;
    ByteBuffer in = In(bytes);
    EXPECT_EQ(corvane::CV_Base64Encode(&in, &text), 0);
    return Str(text);
}

int32_t Decode(const char* text, std::vector<uint8_t>& bytes) {
    Out out;
    int32_t rc = corvane::CV_Base64Decode(text, &out);
    if (rc != 0) {
        EXPECT_EQ(out.get().data, nullptr);
        EXPECT_EQ(out.get().length, 0);
    }
    bytes = out.bytes();
    return rc;
}

TEST(Base64, AgreesWithTheCommandLineOnEverySizeOfInput) {
    TempDir dir;
    for (size_t size : {0, 1, 2, 3, 4, 5, 6, 47, 48, 49, 57, 1000, 65537}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes = RandomBytes(size, uint32_t(size));
        WriteFile(dir / "in", bytes);
        std::string expected = Trim(Openssl("base64 -A -in " + ShellQuote((dir / "in").string())));
        std::string ours = Encode(bytes);
        EXPECT_EQ(ours, expected);
        if (size == 0) {
            continue; // the empty text decodes to nothing, which is refused
        }
        std::vector<uint8_t> back;
        ASSERT_EQ(Decode(expected.c_str(), back), 0);
        EXPECT_EQ(back, bytes);
    }
}

TEST(Base64, TenMegabytesEncodeAndDecodeExactly) {
    TempDir dir;
    std::vector<uint8_t> bytes = RandomBytes(10 * 1024 * 1024 + 1, 7);
    WriteFile(dir / "in", bytes);
    std::string ours = Encode(bytes);
    ASSERT_EQ(ours.size(), (bytes.size() + 2) / 3 * 4);
    std::string expected = Trim(Openssl("base64 -A -in " + ShellQuote((dir / "in").string())));
    EXPECT_TRUE(ours == expected) << "the encodings differ";
    std::vector<uint8_t> back;
    ASSERT_EQ(Decode(ours.c_str(), back), 0);
    EXPECT_TRUE(back == bytes) << "the round trip differs";
}

TEST(Base64, DecodingSkipsWhitespaceOnly) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(Decode(" YW\r\nJj\tZA =\n=\n", bytes), 0);
    EXPECT_EQ(bytes, BytesOf("abcd"));
    ASSERT_EQ(Decode("YQ==", bytes), 0);
    EXPECT_EQ(bytes, BytesOf("a"));
    ASSERT_EQ(Decode("+/+/", bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
}

TEST(Base64, DecodingRefusesMalformedText) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    for (const Case& c : {
             Case{"YWJ*", err::kBadBase64},      // foreign character
             Case{"YWJj\x80", err::kBadBase64},  // a byte outside ASCII
             Case{"YW-j", err::kBadBase64},      // the URL-safe alphabet is not ours
             Case{"YWJ", err::kBadBase64},       // cut off
             Case{"YWJjZ", err::kBadBase64},     // cut off after a whole group
             Case{"YQ=", err::kBadBase64},       // padding cut off
             Case{"YQ", err::kBadBase64},        // padding missing
             Case{"YW=j", err::kBadBase64},      // data after padding
             Case{"Y===", err::kBadBase64},      // too much padding
             Case{"====", err::kBadBase64},      // padding alone
             Case{"YQ==YQ==", err::kBadBase64},  // padding inside the text
             Case{"", err::kEmptyInput},         // nothing to decode
             Case{" \r\n\t ", err::kEmptyInput}, // still nothing
         }) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(Decode(c.text, bytes), c.expected);
    }
}

class Pem : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("qm-pem");
        root_ = new Authority(Authority::Root(dir_->path(), "PemRoot"));
        user_ = new Credential(root_->Issue("PemUser", KeyKind::Ec));
    }
    static void TearDownTestSuite() {
        delete user_;
        delete root_;
        delete dir_;
    }

    static int32_t DecodePem(const std::string& text, std::vector<uint8_t>& der) {
        Out out;
        int32_t rc = corvane::CV_PemDecode(text.c_str(), &out);
        if (rc != 0) {
            EXPECT_EQ(out.get().data, nullptr);
        }
        der = out.bytes();
        return rc;
    }

    static TempDir* dir_;
    static Authority* root_;
    static Credential* user_;
};

TempDir* Pem::dir_;
Authority* Pem::root_;
Credential* Pem::user_;

TEST_F(Pem, DecodesCertificatesAndBundlesToTheirDer) {
    std::vector<uint8_t> der;
    ASSERT_EQ(DecodePem(user_->Pem(), der), 0);
    EXPECT_EQ(der, user_->Der());

    // A bundle, with the text that `openssl x509 -text` and people put between blocks.
    std::string bundle = "\n  " + root_->credential().Pem() + "subject=CN = PemUser\n" +
                         user_->Pem() + "trailing words\n";
    ASSERT_EQ(DecodePem(bundle, der), 0);
    EXPECT_EQ(der, Concat({root_->credential().Der(), user_->Der()}));

    std::filesystem::path first = root_->Crl();
    std::filesystem::path second = root_->Crl();
    ASSERT_EQ(DecodePem(ReadTextFile(first) + ReadTextFile(second), der), 0);
    EXPECT_EQ(der, Concat({PemFileToDer(first, "crl"), PemFileToDer(second, "crl")}));
}

TEST_F(Pem, EncodesCertificatesExactlyAsOpensslDoes) {
    std::vector<uint8_t> der = user_->Der();
    ByteBuffer in = In(der);
    Text text;
    ASSERT_EQ(corvane::CV_PemEncode(&in, corvane::kPemCertificate, &text), 0);
    EXPECT_EQ(Str(text), user_->Pem());

    std::vector<uint8_t> back;
    ASSERT_EQ(DecodePem(Str(text), back), 0);
    EXPECT_EQ(back, der);
}

TEST_F(Pem, EncodingRefusesWhatIsNotOneDerStructure) {
    std::vector<uint8_t> der = user_->Der();
    Text text;
    ByteBuffer in = In(der);
    EXPECT_EQ(corvane::CV_PemEncode(&in, 99, &text), err::kBadFlags);
    EXPECT_EQ(text.get(), nullptr);

    std::vector<uint8_t> cut(der.begin(), der.end() - 1);
    ByteBuffer truncated = In(cut);
    EXPECT_EQ(corvane::CV_PemEncode(&truncated, corvane::kPemCertificate, &text), err::kBadDer);
    std::vector<uint8_t> longer = Concat({der, std::vector<uint8_t>{0}});
    ByteBuffer trailing = In(longer);
    EXPECT_EQ(corvane::CV_PemEncode(&trailing, corvane::kPemCertificate, &text), err::kBadDer);
    std::string words = "not DER at all";
    ByteBuffer garbage = In(words);
    EXPECT_EQ(corvane::CV_PemEncode(&garbage, corvane::kPemCertificate, &text), err::kBadDer);
    EXPECT_EQ(text.get(), nullptr);
}

TEST_F(Pem, DecodingRefusesMalformedText) {
    std::string pem = user_->Pem();
    std::string body = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
    for (const std::string& text : {
             std::string("hello"), std::string(""), "garbage before\n" + pem,
             std::string("-----BEGIN CERTIFICATE-----\n") + body,                 // no END line
             "-----BEGIN CERTIFICATE-----\n" + body + "-----END X509 CRL-----\n", // other label
             "-----BEGIN -----\n" + body + "-----END -----\n",                    // no label
             "-----BEGIN CERTI\nFICATE-----\n" + body + "-----END CERTIFICATE-----\n", // split
             "-----BEGIN CERTIFICATE-----\n" + body.substr(1) + "-----END CERTIFICATE-----\n",
             std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"), // empty
             "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
             "AES-128-CBC,00000000000000000000000000000000\n\n" +
                 body + "-----END RSA PRIVATE KEY-----\n",
             pem + "-----BEGIN CERTIFICATE-----\n" + body, // a good block, then a cut one
         }) {
        SCOPED_TRACE(text.substr(0, 60));
        std::vector<uint8_t> der;
        EXPECT_NE(DecodePem(text, der), 0);
    }
}

// A page may hand over megabytes of blocks with no line ends. Each block is read once, so the
// text decodes in time in proportion to its length; reading on to the end of the text at every
// block would take hours here.
TEST_F(Pem, MegabytesOfBlocksWithoutLineEndsDecodeBlockByBlock) {
    const std::string block = "-----BEGIN A-----AAAA-----END A-----";
    size_t count = (size_t(4) << 20) / block.size();
    std::string text;
    text.reserve(count * block.size());
    for (size_t i = 0; i < count; ++i) {
        text += block;
    }
    std::vector<uint8_t> der;
    ASSERT_EQ(DecodePem(text, der), 0);
    EXPECT_EQ(der, std::vector<uint8_t>(count * 3, 0)) << "each \"AAAA\" is three zero bytes";
}

TEST_F(Pem, EveryCutOffTextIsRefused) {
    std::string pem = user_->Pem();
    size_t complete = pem.rfind("-----") + 5; // the final line end is optional
    for (size_t n = 0; n < pem.size(); ++n) {
        std::vector<uint8_t> der;
        int32_t rc = DecodePem(pem.substr(0, n), der);
        if (n < complete) {
            EXPECT_NE(rc, 0) << "accepted the first " << n << " characters";
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
}

} // namespace
