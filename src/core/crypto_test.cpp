/*
 * Checks the crypto helpers against their own inverses and against OpenSSL. Base64 cases cover
 * each padding count, wrapped lines and rejected input. The streaming hash is compared with the
 * one-shot hash. Signatures are checked by rebuilding DER from the raw R and S and verifying with
 * the generating key.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tarvik {
namespace {

TEST(Base64, RoundTripsAndRejectsGarbage) {
  // Lengths 0 to 3 produce two, one and no padding characters; the last case adds a NUL and high
  // bytes.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\x10", 3)})
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64Decode("aGVs\r\nbG8="), "hello");  // wrapped lines
  // The bad inputs in order: a length of 7, '=' in the middle, a character outside the alphabet,
  // and a length of 9.
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "a$Vs", "aGVsbG8=="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  // Both bytes map to the characters that differ between alphabets, and the trailing '=' is
  // dropped.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, UrlSafeDecodesWithAndWithoutPadding) {
  for (std::string s : {std::string(""), std::string("\xfb\xff"), std::string("abcd\xfe"),
                        std::string("\x00\xff\x10", 3)})
    EXPECT_EQ(*base64UrlDecode(base64UrlEncode(s)), s);
  EXPECT_EQ(*base64UrlDecode("-_8="), "\xfb\xff");
  // "+/8" uses standard-alphabet characters; the other three fail after padding or on length.
  for (const char* bad : {"+/8", "a", "ab$d", "a=bc"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Hex, EncodesLowercase) {
  EXPECT_EQ(hexEncode(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(hexEncode(sha256("abc")).substr(0, 16), "ba7816bf8f01cfea");
  auto r = randomBytes(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
}

TEST(Sha256, PiecesHashLikeTheWhole) {
  std::string data(200000, 'x');
  data += std::string("\0tail", 5);
  Sha256 h;
  // 7919-byte slices do not line up with the hash block size, and the last slice is shorter; the
  // data ends with a NUL, so string_view lengths must be kept.
  for (size_t i = 0; i < data.size(); i += 7919) h.update(std::string_view(data).substr(i, 7919));
  EXPECT_EQ(hexEncode(h.finish()), hexEncode(sha256(data)));
  Sha256 empty;
  // Finishing with no update() at all must still give the fixed constant.
  EXPECT_EQ(hexEncode(empty.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A fresh P-256 key: its PEM and the key itself, to check signatures with.
struct TestKey {
  std::string pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

TestKey newKey(const char* curve) {
  TestKey k;
  // EVP_EC_gen makes a fresh key on the named curve for each call.
  k.key.reset(EVP_EC_gen(curve));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // Written without a cipher, so signES256 can read it with no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  k.pem.assign(data, static_cast<size_t>(n));
  return k;
}

// signES256 returns raw R and S, which OpenSSL's verifier does not take, so they are packed back
// into DER first.
bool verifies(EVP_PKEY* key, std::string_view data, std::string_view rs) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  auto* u = reinterpret_cast<const unsigned char*>(rs.data());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(len),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(SignES256, SignaturesVerifyWithTheKeyAndOnlyForTheirData) {
  TestKey k = newKey("P-256");
  auto sig = signES256(k.pem, "header.claims");
  ASSERT_TRUE(sig) << sig.error().message();
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verifies(k.key.get(), "header.claims", *sig));
  // Changing one byte of the data must make verification fail.
  EXPECT_FALSE(verifies(k.key.get(), "header.claimz", *sig));

  EXPECT_FALSE(signES256("not a key", "x"));
  // A well-formed key on another curve gets the specific P-256 message, not the PEM one.
  auto other = signES256(newKey("P-384").pem, "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the private key is not a P-256 key");
}

}  // namespace
}  // namespace tarvik
