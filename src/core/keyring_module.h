// The plain C interface between Keyring (keyring.cpp) and its module,
// tarvik-keyring.so, which links libsecret. Internal to the two; a change of
// layout bumps kKeyringModuleVersion.
#pragma once

namespace tarvik {

inline constexpr const char* kKeyringModuleName = "tarvik-keyring.so";
inline constexpr const char* kKeyringModuleEntry = "tarvik_keyring_api";
inline constexpr int kKeyringModuleVersion = 1;

// Every function is safe to call from several threads. Texts are
// NUL-terminated UTF-8; every text handed back (secret or error) is released
// with `release`, which wipes it first.
struct KeyringModuleApi {
  int version;
  // 1 found (*secret set), 0 not found, -1 failed (*error set).
  int (*lookup)(const char* name, char** secret, char** error);
  // 0 stored, -1 failed (*error set).
  int (*store)(const char* name, const char* label, const char* secret, char** error);
  // 0 erased or absent, -1 failed (*error set).
  int (*erase)(const char* name, char** error);
  void (*release)(char* text);
};

using KeyringModuleEntry = const KeyringModuleApi* (*)();

}  // namespace tarvik
