// The one MD5 call the hash-list tests make of their oracle, answered by the
// system's cryptography provider (BCrypt): an implementation that shares
// nothing with ours.
#pragma once

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <cstddef>
#include <stdexcept>

#define MD5_DIGEST_LENGTH 16

inline unsigned char* MD5(const unsigned char* data, size_t size, unsigned char* digest) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("no MD5 provider");
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  // BCryptHashData takes at most a ULONG at a time.
  for (size_t done = 0; ok && done < size;) {
    const ULONG piece = static_cast<ULONG>(size - done > 0x40000000 ? 0x40000000 : size - done);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data + done), piece, 0) == 0;
    done += piece;
  }
  ok = ok && BCryptFinishHash(hash, digest, 16, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("MD5 failed");
  return digest;
}
