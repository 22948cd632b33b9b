// Credentials, the envelope and the digest credential over the engine double.
#include "crypto/Credential.h"
#include "platform/Base64.h"
#include "tests/crypto/doubles_test.h"

namespace {

class CredentialTest : public DoublesTest {
protected:
    std::vector<uint8_t> first = Fixture("stranger.der");
    std::vector<uint8_t> second = Fixture("user.der");
    std::string secondPem = FixtureText("user.pem");
    std::vector<uint8_t> key = Fixture("user.key.p8");
    std::vector<uint8_t> plainKey = Fixture("user.key.der");
    ByteBuffer encrypted{int32_t(key.size()), key.data()};
};

TEST_F(CredentialTest, CertificateCarriesTheDigestOfExactlyItsBytes) {
    CCredential credential;
    ASSERT_EQ(credential.SetCertificate(int(first.size()), first.data()), 0);
    EXPECT_EQ(Held(credential.GetCertificate()), first);
    EXPECT_EQ(std::string(credential.GetDigestText()), FixtureText("stranger.der.sha1"));

    // Replacing it replaces the digest text and returns the first one to the engine.
    ASSERT_EQ(credential.SetCertificateText(secondPem.c_str()), 0);
    EXPECT_EQ(Held(credential.GetCertificate()), second);
    EXPECT_EQ(std::string(credential.GetDigestText()), FixtureText("user.der.sha1"));
    EXPECT_EQ(LiveBlocks(), 1u);

    // Handing the credential its own bytes back is safe.
    const ByteBuffer& own = credential.GetCertificate();
    ASSERT_EQ(credential.SetCertificate(own.length, own.data), 0);
    EXPECT_EQ(Held(credential.GetCertificate()), second);
    EXPECT_EQ(std::string(credential.GetDigestText()), FixtureText("user.der.sha1"));
}

TEST_F(CredentialTest, FailedCertificateSetsLeaveTheDocumentedState) {
    CCredential credential;
    ASSERT_EQ(credential.SetCertificate(int(first.size()), first.data()), 0);
    std::string digest = credential.GetDigestText();

    // Undecodable text: the engine's code, recorded; certificate and digest as they were.
    EXPECT_EQ(credential.SetCertificateText("not pem"), err::kBadPem);
    EXPECT_EQ(credential.GetStatus(), err::kBadPem);
    EXPECT_EQ(Held(credential.GetCertificate()), first);
    EXPECT_EQ(credential.GetDigestText(), digest);

    // A decode of no bytes (from an engine that allows it), or no bytes given: -2, no
    // certificate, the earlier digest text kept.
    engine().emptySuccesses.insert("CV_PemDecode");
    EXPECT_EQ(credential.SetCertificateText(secondPem.c_str()), qm::kNothingToCopy);
    engine().emptySuccesses.clear();
    EXPECT_EQ(credential.GetStatus(), qm::kNothingToCopy);
    EXPECT_EQ(credential.GetCertificate().length, 0);
    EXPECT_EQ(credential.GetDigestText(), digest);
    EXPECT_EQ(credential.SetCertificate(0, first.data()), qm::kNothingToCopy);
    EXPECT_EQ(credential.SetCertificate(5, nullptr), qm::kNothingToCopy);
    EXPECT_EQ(credential.GetCertificate().data, nullptr);

    // A failed digest keeps the certificate and leaves no digest text.
    FailEngine("CV_Digest", -61);
    EXPECT_EQ(credential.SetCertificate(int(second.size()), second.data()), -61);
    EXPECT_EQ(credential.GetStatus(), -61);
    EXPECT_EQ(Held(credential.GetCertificate()), second);
    EXPECT_EQ(credential.GetDigestText(), nullptr);
}

TEST_F(CredentialTest, UnlockingTakesThePasswordWithoutItsTerminator) {
    // The key opens only to the password's own bytes: with its terminator it would not.
    CDigestCredential credential("SHA1");
    EXPECT_EQ(credential.GetStatus(), 0);
    ASSERT_EQ(credential.UnlockPrivateKey(encrypted, kUserKeyPassword), 0);
    EXPECT_EQ(Held(credential.GetPrivateKey()), plainKey);
    EXPECT_EQ(LiveBlocks(), 0u);

    // An empty or missing password is refused before the engine sees it; the key stays.
    int calls = engine().Count("CV_DecryptPrivateKey");
    EXPECT_EQ(credential.UnlockPrivateKey(encrypted, ""), qm::kNothingToCopy);
    EXPECT_EQ(credential.UnlockPrivateKey(encrypted, nullptr), qm::kNothingToCopy);
    EXPECT_EQ(credential.GetStatus(), qm::kNothingToCopy);
    EXPECT_EQ(engine().Count("CV_DecryptPrivateKey"), calls);
    EXPECT_EQ(Held(credential.GetPrivateKey()), plainKey);

    // The held key handed back as input is read before it is released (and wiped): the engine
    // is given the key's bytes, and refuses them as they are not encrypted.
    EXPECT_EQ(credential.UnlockPrivateKey(credential.GetPrivateKey(), kUserKeyPassword),
              err::kBadPrivateKey);
    EXPECT_EQ(engine().lastEncryptedKey, plainKey);
    EXPECT_EQ(credential.GetPrivateKey().data, nullptr);

    // A wrong password leaves no key (and the destructor must not release it again).
    ASSERT_EQ(credential.UnlockPrivateKey(encrypted, kUserKeyPassword), 0);
    EXPECT_EQ(credential.UnlockPrivateKey(encrypted, "guess"), err::kWrongPassword);
    EXPECT_EQ(credential.GetStatus(), err::kWrongPassword);
    EXPECT_EQ(credential.GetPrivateKey().data, nullptr);
    EXPECT_EQ(credential.GetPrivateKey().length, 0);
}

TEST_F(CredentialTest, UnlockingFromPemTextReleasesTheDecodedKey) {
    CCredential credential;
    // The key as PEM text, as a page passes it.
    std::string pem = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + qm::base64::Encode(key) +
                      "\n-----END ENCRYPTED PRIVATE KEY-----\n";
    ASSERT_EQ(credential.UnlockPrivateKeyText(pem.c_str(), kUserKeyPassword), 0);
    EXPECT_EQ(Held(credential.GetPrivateKey()), plainKey);
    EXPECT_EQ(LiveBlocks(), 0u);

    EXPECT_EQ(credential.UnlockPrivateKeyText(pem.c_str(), "wrong"), err::kWrongPassword);
    EXPECT_EQ(credential.GetPrivateKey().data, nullptr);
    EXPECT_EQ(LiveBlocks(), 0u);

    ASSERT_EQ(credential.UnlockPrivateKeyText(pem.c_str(), kUserKeyPassword), 0);
    int32_t code = credential.UnlockPrivateKeyText(nullptr, kUserKeyPassword);
    EXPECT_LT(code, 0);
    EXPECT_EQ(credential.GetStatus(), code);
    EXPECT_EQ(Held(credential.GetPrivateKey()), plainKey);

    // Given its certificate, the credential lets only that certificate's key out.
    CCredential stranger;
    ASSERT_EQ(stranger.SetCertificate(int(first.size()), first.data()), 0);
    EXPECT_EQ(stranger.UnlockPrivateKeyText(pem.c_str(), kUserKeyPassword),
              qm::kEngineKeyNotForCertificate);
    EXPECT_EQ(stranger.GetPrivateKey().data, nullptr);
}

TEST_F(CredentialTest, DigestCredentialRecordsAnUnknownNameAndStillWorks) {
    CDigestCredential unknown("MD9");
    EXPECT_EQ(unknown.GetStatus(), err::kUnknownDigest);
    CDigestCredential missing(nullptr);
    EXPECT_EQ(missing.GetStatus(), err::kUnknownDigest);
    EXPECT_EQ(unknown.SetCertificate(int(first.size()), first.data()), 0);
}

TEST_F(CredentialTest, SealNeedsACertificateAndDoesNotRecordThatRefusal) {
    CEnvelope envelope;
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(envelope.Seal(data, 4), qm::kNoCertificate);
    EXPECT_EQ(envelope.GetStatus(), 0);
    EXPECT_EQ(envelope.GetSealedText(), nullptr);
    EXPECT_EQ(engine().Count("CV_EncryptForCertificate"), 0);
}

// The size of the DER that a sealed text holds.
size_t SealedSize(const char* text) {
    std::optional<std::vector<uint8_t>> der = qm::base64::Decode(text != nullptr ? text : "");
    return der.has_value() && !der->empty() && (*der)[0] == 0x30 ? der->size() : 0;
}

TEST_F(CredentialTest, SealKeepsOnlyTheLastTextAndSurvivesFailures) {
    CEnvelope envelope;
    ASSERT_EQ(envelope.SetCertificate(int(second.size()), second.data()), 0);
    std::vector<uint8_t> material(32, 0x5A);
    ASSERT_EQ(envelope.Seal(material.data(), int(material.size())), 0);
    std::string firstText = envelope.GetSealedText();
    size_t firstSize = SealedSize(firstText.c_str());
    EXPECT_GT(firstSize, 0u);

    // AES-256-CBC pads the sealed bytes to whole blocks: 32 bytes take 48, these 5 take 16.
    std::vector<uint8_t> other = Bytes("other");
    ASSERT_EQ(envelope.Seal(other.data(), int(other.size())), 0);
    std::string secondText = envelope.GetSealedText();
    EXPECT_NE(secondText, firstText);
    EXPECT_EQ(SealedSize(secondText.c_str()) + 32, firstSize);
    EXPECT_EQ(LiveBlocks(), 2u); // the digest text and the second sealed text

    EXPECT_EQ(envelope.Seal(other.data(), 0), qm::kNothingToCopy);
    EXPECT_EQ(envelope.GetStatus(), qm::kNothingToCopy);
    FailEngine("CV_EncryptForCertificate", -70);
    EXPECT_EQ(envelope.Seal(other.data(), 5), -70);
    EXPECT_EQ(envelope.GetStatus(), -70);
    EXPECT_EQ(std::string(envelope.GetSealedText()), secondText);

    // A sealed result that cannot be encoded is a failure, not a success without text.
    engine().failures.clear();
    FailEngine("CV_Base64Encode", -71);
    EXPECT_EQ(envelope.Seal(other.data(), 5), -71);
    EXPECT_EQ(envelope.GetStatus(), -71);
    EXPECT_EQ(envelope.GetSealedText(), nullptr);
}

} // namespace
