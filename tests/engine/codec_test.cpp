// Base64 and PEM against the openssl command line, and what the decoders refuse.
#include "tests/engine/engine_test.h"
#include "tests/support/pki.h"

namespace {

using namespace engine_test;

// What `openssl base64 -A` makes of the bytes, without its line end.
std::string CliBase64(const TempDir& dir, const Bytes& bytes) {
    WriteFile(dir / "in", bytes);
    std::string text = Openssl("base64 -A -in " + Q(dir / "in"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string Encode(const Bytes& bytes) {
    Text text;
    ByteBuffer in = In(bytes);
    EXPECT_EQ(CV_Base64Encode(&in, &text), 0);
    return Str(text);
}

int32_t Decode(const char* text, Bytes& bytes) {
    return Collect(bytes, [&](ByteBuffer* out) { return CV_Base64Decode(text, out); });
}

TEST(Base64, AgreesWithTheCommandLineOnEverySizeOfInput) {
    TempDir dir;
    for (size_t size : {0, 1, 2, 3, 4, 5, 6, 47, 48, 49, 57, 1000, 65537}) {
        SCOPED_TRACE(size);
        std::mt19937 gen{uint32_t(size)};
        Bytes bytes = RandomBytes(size, gen);
        std::string expected = CliBase64(dir, bytes);
        std::string ours = Encode(bytes);
        EXPECT_EQ(ours, expected);
        if (size == 0) {
            continue; // the empty text decodes to nothing, which is refused
        }
        Bytes back;
        ASSERT_EQ(Decode(expected.c_str(), back), 0);
        EXPECT_EQ(back, bytes);
    }
}

TEST(Base64, TenMegabytesEncodeAndDecodeExactly) {
    TempDir dir;
    std::mt19937 gen(7);
    Bytes bytes = RandomBytes(10 * 1024 * 1024 + 1, gen);
    std::string ours = Encode(bytes);
    ASSERT_EQ(ours.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_TRUE(ours == CliBase64(dir, bytes)) << "the encodings differ";
    Bytes back;
    ASSERT_EQ(Decode(ours.c_str(), back), 0);
    EXPECT_TRUE(back == bytes) << "the round trip differs";
}

TEST(Base64, DecodingSkipsWhitespaceOnly) {
    Bytes bytes;
    ASSERT_EQ(Decode(" YW\r\nJj\tZA =\n=\n", bytes), 0);
    EXPECT_EQ(bytes, BytesOf("abcd"));
    ASSERT_EQ(Decode("YQ==", bytes), 0);
    EXPECT_EQ(bytes, BytesOf("a"));
    ASSERT_EQ(Decode("+/+/", bytes), 0);
    EXPECT_EQ(bytes, (Bytes{0xfb, 0xff, 0xbf}));
}

TEST(Base64, DecodingRefusesMalformedText) {
    for (const auto& [text, expected] : std::initializer_list<std::pair<const char*, int32_t>>{
             {"YWJ*", err::kBadBase64},      // foreign character
             {"YWJj\x80", err::kBadBase64},  // a byte outside ASCII
             {"YW-j", err::kBadBase64},      // the URL-safe alphabet is not ours
             {"YWJ", err::kBadBase64},       // cut off
             {"YWJjZ", err::kBadBase64},     // cut off after a whole group
             {"YQ=", err::kBadBase64},       // padding cut off
             {"YQ", err::kBadBase64},        // padding missing
             {"YW=j", err::kBadBase64},      // data after padding
             {"Y===", err::kBadBase64},      // too much padding
             {"====", err::kBadBase64},      // padding alone
             {"YQ==YQ==", err::kBadBase64},  // padding inside the text
             {"", err::kEmptyInput},         // nothing to decode
             {" \r\n\t ", err::kEmptyInput}, // still nothing
         }) {
        SCOPED_TRACE(text);
        Bytes bytes;
        EXPECT_EQ(Decode(text, bytes), expected);
    }
}

struct PemPki {
    TempDir dir{"qm-pem"};
    Authority root = Authority::Root(dir.path(), "PemRoot");
    Credential user = root.Issue("PemUser", KeyKind::Ec);
};

class Pem : public SuiteWide<PemPki> {
protected:
    static int32_t DecodePem(const std::string& text, Bytes& der) {
        return Collect(der, [&](ByteBuffer* out) { return CV_PemDecode(text.c_str(), out); });
    }
};

TEST_F(Pem, DecodesCertificatesAndBundlesToTheirDer) {
    const Credential& root = shared_->root.credential();
    Bytes der;
    ASSERT_EQ(DecodePem(shared_->user.Pem(), der), 0);
    EXPECT_EQ(der, shared_->user.Der());

    // A bundle, with the text that `openssl x509 -text` and people put between blocks.
    std::string bundle =
        "\n  " + root.Pem() + "subject=CN = PemUser\n" + shared_->user.Pem() + "trailing words\n";
    ASSERT_EQ(DecodePem(bundle, der), 0);
    EXPECT_EQ(der, Concat({root.Der(), shared_->user.Der()}));

    fs::path first = shared_->root.Crl();
    fs::path second = shared_->root.Crl();
    ASSERT_EQ(DecodePem(ReadTextFile(first) + ReadTextFile(second), der), 0);
    EXPECT_EQ(der, Concat({PemFileToDer(first, "crl"), PemFileToDer(second, "crl")}));
}

TEST_F(Pem, EncodesCertificatesExactlyAsOpensslDoes) {
    Bytes der = shared_->user.Der();
    ByteBuffer in = In(der);
    Text text;
    ASSERT_EQ(CV_PemEncode(&in, kPemCertificate, &text), 0);
    EXPECT_EQ(Str(text), shared_->user.Pem());

    Bytes back;
    ASSERT_EQ(DecodePem(Str(text), back), 0);
    EXPECT_EQ(back, der);
}

TEST_F(Pem, EncodingRefusesWhatIsNotOneDerStructure) {
    Bytes der = shared_->user.Der();
    Text text;
    ByteBuffer in = In(der);
    EXPECT_EQ(CV_PemEncode(&in, 99, &text), err::kBadFlags);
    EXPECT_EQ(text.get(), nullptr);

    for (const Bytes& bad :
         {Bytes(der.begin(), der.end() - 1), Concat({der, Bytes{0}}), BytesOf("not DER at all")}) {
        ByteBuffer garbage = In(bad);
        EXPECT_EQ(CV_PemEncode(&garbage, kPemCertificate, &text), err::kBadDer);
    }
    EXPECT_EQ(text.get(), nullptr);
}

TEST_F(Pem, DecodingRefusesMalformedText) {
    std::string pem = shared_->user.Pem();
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
        Bytes der;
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
    for (size_t i = 0; i < count; ++i) {
        text += block;
    }
    Bytes der;
    ASSERT_EQ(DecodePem(text, der), 0);
    EXPECT_EQ(der, Bytes(count * 3, 0)) << "each \"AAAA\" is three zero bytes";
}

TEST_F(Pem, EveryCutOffTextIsRefused) {
    std::string pem = shared_->user.Pem();
    size_t complete = pem.rfind("-----") + 5; // the final line end is optional
    for (size_t n = 0; n < pem.size(); ++n) {
        Bytes der;
        EXPECT_EQ(DecodePem(pem.substr(0, n), der) != 0, n < complete)
            << "the first " << n << " characters";
    }
}

} // namespace
