// AES-128 decryption of encrypted segments, as a stream.
//
// A segment under METHOD=AES-128 is one AES-128-CBC ciphertext with PKCS#7
// padding. CbcDecryptor takes the body piece by piece as it arrives and gives
// back the clear bytes at once, holding back only the last block, whose
// padding it strips at the end; a segment never has to sit in memory whole.
// The cipher is OpenSSL's (EVP): libcurl's SSH library loads libcrypto anyway.
//
// Key bytes are never logged nor put into an error message.
//
// Thread safety: the free functions are pure; a CbcDecryptor belongs to one
// download.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/runtime/error.h"

struct evp_cipher_ctx_st;

namespace segmill::media {

inline constexpr size_t kAesBlock = 16;
using AesKey = std::array<unsigned char, kAesBlock>;
using AesIv = std::array<unsigned char, kAesBlock>;

// What a segment is decrypted with.
struct Decryption {
  AesKey key{};
  AesIv iv{};
};

// An IV attribute: "0x" (or "0X") and exactly 32 hex digits. Errors name the
// text.
Result<AesIv> ParseIv(std::string_view text);

// The IV of a segment whose key tag has none: its media sequence number as a
// 128-bit big-endian number.
AesIv IvFromSequence(uint64_t sequence);

class CbcDecryptor {
 public:
  CbcDecryptor(const AesKey& key, const AesIv& iv);
  ~CbcDecryptor();
  CbcDecryptor(const CbcDecryptor&) = delete;
  CbcDecryptor& operator=(const CbcDecryptor&) = delete;

  // Appends the clear bytes of `in` to `out`, except the last block seen so
  // far, which waits for Finish.
  Status Update(std::string_view in, std::string& out);
  // Appends the last block without its padding. An error when the body was
  // not whole blocks or its padding is wrong, which a wrong key also gives.
  Status Finish(std::string& out);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  uint64_t total_ = 0;  // ciphertext bytes taken
  bool failed_ = false;
};

}  // namespace segmill::media
