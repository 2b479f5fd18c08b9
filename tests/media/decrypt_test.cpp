// The AES-128-CBC decryptor against ciphertexts the openssl command makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/media/decrypt.h"
#include "tests/support/hls_package.h"
#include "tests/support/temp_dir.h"

namespace segmill::media {
namespace {

using segmill::testing::ReadFile;
using segmill::testing::RunTool;
using segmill::testing::TempDir;
using segmill::testing::WriteFile;

const AesKey kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const AesIv kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string Hex(const std::array<unsigned char, kAesBlock>& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The openssl command's AES-128-CBC encryption of `plain`, PKCS#7 padded.
std::string Encrypt(const std::string& plain, const AesKey& key, const AesIv& iv) {
  TempDir dir;
  WriteFile(dir.Join("plain"), plain);
  RunTool({"openssl", "enc", "-aes-128-cbc", "-K", Hex(key), "-iv", Hex(iv), "-in",
           dir.Join("plain"), "-out", dir.Join("cipher")});
  return ReadFile(dir.Join("cipher"));
}

// Feeds `cipher` in pieces of `piece` bytes.
Result<std::string> Decrypt(const std::string& cipher, const AesKey& key, const AesIv& iv,
                            size_t piece) {
  CbcDecryptor d(key, iv);
  std::string out;
  for (size_t at = 0; at < cipher.size(); at += piece) {
    const size_t before = out.size();
    if (auto st = d.Update(std::string_view(cipher).substr(at, piece), out); !st) {
      return Fail(st.error());
    }
    // Only whole blocks come out, and never the last one before Finish.
    EXPECT_EQ(out.size() % kAesBlock, 0u);
    EXPECT_LE(out.size(), before + piece + kAesBlock);
  }
  if (auto st = d.Finish(out); !st) return Fail(st.error());
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(CbcDecryptor, GivesBackWhatOpensslEncryptedInAnyPieces) {
  // Around the block size, where the padding is a whole block or a single
  // byte, and a body larger than one piece of the decryptor.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096},
                      (size_t{1} << 20) + 5}) {
    const std::string plain = Pattern(size);
    const std::string cipher = Encrypt(plain, kKey, kIv);
    ASSERT_EQ(cipher.size(), (size / kAesBlock + 1) * kAesBlock);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{16384}, cipher.size()}) {
      if (size > 4096 && piece < 16) continue;  // a megabyte byte by byte proves nothing more
      auto clear = Decrypt(cipher, kKey, kIv, piece);
      ASSERT_TRUE(clear.has_value()) << size << "/" << piece << ": " << clear.error().Message();
      EXPECT_EQ(*clear, plain) << size << "/" << piece;
    }
  }
}

TEST(CbcDecryptor, WrongKeyCutBodyAndEmptyBodyFail) {
  const std::string plain = Pattern(1000);
  const std::string cipher = Encrypt(plain, kKey, kIv);
  AesKey wrong = kKey;
  wrong[0] ^= 1;
  auto bad_key = Decrypt(cipher, wrong, kIv, 64);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().Message().find("padding"), std::string::npos);
  // The key bytes are never part of an error.
  EXPECT_EQ(bad_key.error().Message().find(Hex(wrong)), std::string::npos);

  auto cut = Decrypt(cipher.substr(0, cipher.size() - 5), kKey, kIv, 64);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().Message().find("not whole 16-byte blocks"), std::string::npos);
  // Whole blocks, but the last one is gone: its padding is missing.
  EXPECT_FALSE(Decrypt(cipher.substr(0, cipher.size() - 16), kKey, kIv, 64).has_value());
  EXPECT_FALSE(Decrypt("", kKey, kIv, 64).has_value());
}

TEST(Iv, FromTheTagOrTheSequenceNumber) {
  auto iv = ParseIv("0x000102030405060708090A0b0c0d0e0f");
  ASSERT_TRUE(iv.has_value());
  EXPECT_EQ(*iv, kIv);
  EXPECT_TRUE(ParseIv("0X000102030405060708090a0b0c0d0e0f").has_value());
  for (std::string_view bad :
       {"", "0x", "000102030405060708090a0b0c0d0e0f", "0x000102030405060708090a0b0c0d0e0",
        "0x000102030405060708090a0b0c0d0e0f00", "0x000102030405060708090a0b0c0d0e0g",
        "1x000102030405060708090a0b0c0d0e0f"}) {
    auto r = ParseIv(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(Hex(IvFromSequence(0)), std::string(32, '0'));
  EXPECT_EQ(Hex(IvFromSequence(0x0102030405060708ULL)), "00000000000000000102030405060708");
  EXPECT_EQ(Hex(IvFromSequence(UINT64_MAX)), "0000000000000000ffffffffffffffff");
}

}  // namespace
}  // namespace segmill::media
