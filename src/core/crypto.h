// Random bytes, hashing and encodings over libcrypto.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
std::string hexEncode(std::string_view bytes);
// Raw 32-byte digest.
std::string sha256(std::string_view data);

// SHA-256 fed piece by piece, for inputs too large to hold at once. One
// object per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The raw 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string base64Encode(std::string_view bytes);
// Strict standard Base64 (with padding; line breaks are skipped); an error
// for anything else.
Result<std::string> base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64UrlEncode(std::string_view bytes);
// URL-safe alphabet, with or without padding; an error for anything else.
Result<std::string> base64UrlDecode(std::string_view text);

// An ES256 signature (ECDSA over P-256 with SHA-256) of `data` with a PEM
// private key, in the JOSE form: R and S, 32 bytes each.
Result<std::string> signES256(std::string_view privateKeyPem, std::string_view data);

}  // namespace tarvik
