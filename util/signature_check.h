// Two integrity checks made before trusting data or code built elsewhere:
// a file (or buffer) against an RSA signature with message recovery that
// carries the data's MD5 digest, and the signer chain of a file's code
// signature against the maker's organisation name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SignatureCheckContext {
  int32_t mode = 0;     // 0: the file at path; 1: buffer
  std::string path;
  std::string buffer;
  uint64_t size = 0;    // mode 0: expected file size; mode 1: leading bytes digested
  const unsigned char* modulus = nullptr;  // unsigned big-endian, not owned
  uint32_t modulusLength = 0;
  const unsigned char* exponent = nullptr;
  uint32_t exponentLength = 0;
  std::string signature;  // Base64
};

enum SignatureCheckResult : int {
  kSignatureAuthentic = 0,
  kSignatureCryptoError = 1,
  kSignatureInputMissing = 2,
  kSignatureInvalid = 3,
  kSignatureFileUnreadable = 4,
  kSignatureSizeMismatch = 5,
  kSignatureDigestMismatch = 6,
};

int verifyConfigSignature(const SignatureCheckContext& context);

// The content that is digested for a file: whole below 1 MiB, else 4096-byte
// chunks sampled at fixed distances (zero-padded past the end). On 0,
// `content` is a new[] array of `contentLength` bytes that the caller
// delete[]s; on 4 nothing is handed back.
int readFileForDigest(const std::string& path, uint64_t& fileSize, unsigned char*& content,
                      uint64_t& contentLength);

// MD5 of the bytes into a new[] array of 16 bytes that the caller delete[]s.
int computeMD5Digest(const unsigned char* data, uint64_t length, unsigned char*& digest,
                     uint32_t& digestLength);

// Appends the authorities of the file's verified code signature, as the
// code-signature tool prints them, joined by "{|}".
void getCodeSignAuthorityChain(const std::string& path, std::string& chain);
// True when no authority could be read (unsigned, altered, untrusted or
// missing file, or no tool); the callers refuse the file then.
bool getCANameChain(const std::string& path, std::string& chain);
// Whether the chain names the maker's organisation (case, commas and points
// ignored), in its full or short form.
bool isSignedByMaker(const std::string& chain);

// The maker's configuration-signing public key, from the settings
// "maker.config_key_modulus" and "maker.config_key_exponent" (hexadecimal).
bool getMakerPublicKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent);
