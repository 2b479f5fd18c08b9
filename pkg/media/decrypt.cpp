/*
 * Builds AES IVs from hex text or a sequence number and decrypts an AES-128-CBC body in pieces,
 * appending clear bytes to the caller's string. A CbcDecryptor is constructed, given the body
 * through Update in order, then ended with one Finish. The constructor cannot return an error, so
 * it records one in failed_, which Update and Finish test first. The running byte count in total_
 * lets Finish refuse a cut body before it asks OpenSSL to check the padding.
 */
#include "pkg/media/decrypt.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace segmill::media {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<AesIv> ParseIv(std::string_view text) {
  static constexpr size_t kDigits = 2 * kAesBlock;
  auto malformed = [text] {
    return Fail(fmt::format("IV \"{}\" is not 0x and {} hex digits", text, kDigits));
  };
  if (text.size() != 2 + kDigits || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return malformed();
  }
  AesIv iv{};
  for (size_t i = 0; i < kAesBlock; ++i) {
    const int hi = HexDigit(text[2 + 2 * i]);
    const int lo = HexDigit(text[3 + 2 * i]);
    if (hi < 0 || lo < 0) return malformed();
    // The first digit is the high half of the byte: "1f" gives 1 * 16 + 15 = 31.
    iv[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return iv;
}

AesIv IvFromSequence(uint64_t sequence) {
  AesIv iv{};
  for (size_t i = 0; i < 8; ++i) {
    // Fills from the last byte backwards: sequence 258 gives iv[15] = 2 and iv[14] = 1, and the
    // upper eight bytes stay zero.
    iv[kAesBlock - 1 - i] = static_cast<unsigned char>(sequence >> (8 * i));
  }
  return iv;
}

void CbcDecryptor::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CbcDecryptor::CbcDecryptor(const AesKey& key, const AesIv& iv) : ctx_(EVP_CIPHER_CTX_new()) {
  // Padding stays on (the default): OpenSSL holds the last block back and
  // checks and strips its PKCS#7 padding in the final step.
  failed_ = !ctx_ ||
            EVP_DecryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1;
}

CbcDecryptor::~CbcDecryptor() = default;

Status CbcDecryptor::Update(std::string_view in, std::string& out) {
  if (failed_) return Fail("AES-128 decryption could not be set up");
  // EVP takes an int length; pieces past that are fed in parts.
  constexpr size_t kPiece = size_t{1} << 20;
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kPiece);
    const size_t at = out.size();
    // One block of slack, because a call may also release the block held back by the previous one;
    // the string is cut to the bytes really written below.
    out.resize(at + n + kAesBlock);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at), &written,
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(n)) != 1) {
      out.resize(at);
      failed_ = true;
      return Fail("AES-128 decryption failed");
    }
    out.resize(at + static_cast<size_t>(written));
    total_ += n;
    in.remove_prefix(n);
  }
  return Ok();
}

Status CbcDecryptor::Finish(std::string& out) {
  if (failed_) return Fail("AES-128 decryption could not be set up");
  // An empty body is refused too: PKCS#7 adds at least one byte, so even empty clear text encrypts
  // to one block.
  if (total_ == 0 || total_ % kAesBlock != 0) {
    return Fail(fmt::format("encrypted body of {} bytes is not whole 16-byte blocks", total_));
  }
  const size_t at = out.size();
  out.resize(at + kAesBlock);
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at),
                          &written) != 1) {
    // Only this step's room is taken back; clear bytes from earlier Update calls remain in `out`,
    // so its content counts as complete only after Ok.
    out.resize(at);
    failed_ = true;
    return Fail("AES-128 padding is wrong: a wrong key or a damaged body");
  }
  out.resize(at + static_cast<size_t>(written));
  return Ok();
}

}  // namespace segmill::media
