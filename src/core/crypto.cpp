/*
 * Thin wrappers over libcrypto that turn its C buffers and return codes into std::string values
 * and Result errors. Base64 decoding does its own strict check of length, alphabet and padding
 * before calling libcrypto, because EVP_DecodeBlock alone would accept looser input and counts
 * padding as output bytes. The URL-safe variants translate to and from the standard alphabet and
 * reuse the standard encoder and decoder. Sha256 keeps one digest context alive across update()
 * calls, and signES256 converts libcrypto's DER signature into fixed-width R and S.
 */
#include "core/crypto.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tarvik {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 only on success; any other value means the buffer cannot be relied on, so
  // nothing is returned.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("random source failed");
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xab becomes "ab".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Defined here so the unique_ptr in Sha256 sees a complete type; this is why ~Sha256 is defaulted
// in this file and not in the header.
struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string base64Encode(std::string_view bytes) {
  // Four output characters for every started group of three bytes. For example, 5 bytes give 4 *
  // (7 / 3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n is the count EVP_EncodeBlock wrote, not counting its terminating NUL.
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view input) {
  // Line breaks are skipped, as in wrapped Base64 (MIME, PEM).
  std::string cleaned;
  if (input.find_first_of("\r\n") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\r' && c != '\n') cleaned.push_back(c);
    input = cleaned;
  }
  std::string_view text = input;
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only padded input is accepted here; the URL-safe decoder adds the padding before calling in.
  if (text.size() % 4 != 0) return fail("illegal base64 data: bad length", ErrorKind::kInvalid);
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // '=' may only take the last two positions. Once one is seen, the else branch rejects any
      // later non-'=' character, so padding cannot sit in the middle.
      if (i < text.size() - 2)
        return fail("illegal base64 data at input byte " + std::to_string(i), ErrorKind::kInvalid);
      ++pad;
    } else if (pad > 0 || alphabet.find(c) == std::string_view::npos) {
      return fail("illegal base64 data at input byte " + std::to_string(i), ErrorKind::kInvalid);
    }
  }
  // EVP_DecodeBlock yields three bytes per group, padding included. For "aGVsbG8=" that is 8 / 4 *
  // 3 = 6 bytes, trimmed below by pad = 1 to 5.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("illegal base64 data", ErrorKind::kInvalid);
  // The padding characters decode as zero bytes that are not part of the data, so one byte is
  // dropped per '='.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (auto& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '\r' || c == '\n')
      return fail("illegal base64 data: not the URL-safe alphabet", ErrorKind::kInvalid);
  }
  // Padding is added only when none is present. "-_8" becomes "+/8=", which decodes to two bytes.
  // "a" becomes "a===", which fails because '=' stands at index 1. "a=bc" is left as it is and
  // fails on its inner '='.
  if (s.find('=') == std::string::npos)
    while (s.size() % 4 != 0) s.push_back('=');
  return base64Decode(s);
}

Result<std::string> signES256(std::string_view privateKeyPem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), &BIO_free);
  if (!bio) return fail("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return fail(Error::invalid("the private key is not a PEM key"));
  // Anything but an EC key of 256 bits is refused before signing; a P-384 key fails on the bit
  // count.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != 256) {
    return fail(Error::invalid("the private key is not a P-256 key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the largest signature size into
  // len.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return fail("signing failed");
  }
  // The second call writes the DER signature and sets len to its real length, which may be shorter
  // than the first figure.
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail("signing failed");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG advances p past what it reads, so the copy p is passed in and der itself is left
  // alone.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), &ECDSA_SIG_free);
  if (!sig) return fail("signing failed");
  std::string out(64, '\0');
  // BN_bn2binpad left-pads with zeros to exactly 32 bytes and fails if the number needs more, so R
  // fills bytes 0 to 31 and S fills bytes 32 to 63.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(out.data()), 32) !=
          32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(out.data()) + 32,
                   32) != 32) {
    return fail("signing failed");
  }
  return out;
}

}  // namespace tarvik
