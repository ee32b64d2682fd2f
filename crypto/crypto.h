// Cryptography of the agents: SHA-1 and MD5, AES-128/192/256 in electronic-codebook mode with
// block padding, HMAC-SHA-1, a SHA-1-based random-byte generator, and the software seal, unseal
// and quote built from them.
//
// The routines are split over libraries so that a program links only what it uses:
//   dv_hash    HashData, SHA-1, MD5, HmacSha1
//   dv_aes     AesSetKey, AesCryptBlock, AesEncrypt, AesDecrypt
//   dv_random  RandomBytes, SetRandomSeed
//   dv_identity GetAgentIdentity (service 0x301b)
//   dv_quote   Quote; needs dv_hash, dv_identity and the RSA library
//   dv_seal    Seal, Unseal; needs dv_aes, dv_hash, dv_random, dv_identity
// The comment agent links dv_hash and dv_quote only, and so carries no AES or sealing code.
//
// Sizes are u32 byte counts. Statuses are NT style: 0 success, negative failure. No routine
// allocates except Quote (through the RSA library's key generation). Timing of AES depends on
// the data (table lookups); SHA-1, MD5 and HMAC run in time that depends only on the lengths.
#pragma once

#include "runtime/kd.h"

// ---- Algorithm identifiers and sizes -----------------------------------------------------

inline constexpr uint32_t kHashMd5 = 0x8003;
inline constexpr uint32_t kHashSha1 = 0x8004;
inline constexpr uint32_t kMd5DigestSize = 16;
inline constexpr uint32_t kSha1DigestSize = 20;
inline constexpr uint32_t kIdentitySize = 20;       // agent identity value (service 0x301b)
inline constexpr uint32_t kQuoteRecordBytes = 432;  // the quote record
inline constexpr uint32_t kQuoteMaxData = 32;       // most bytes a quote can cover
inline constexpr uint32_t kSealMaxData = 1024;      // most bytes a blob can hold
inline constexpr uint32_t kSealMaxBlob = 2048;      // longest blob Unseal accepts

// Statuses of this subsystem.
inline constexpr NTSTATUS STATUS_SEAL_DATA_TOO_LONG = static_cast<NTSTATUS>(0xC0001802u);
inline constexpr NTSTATUS STATUS_SEAL_BLOB_TOO_LONG = static_cast<NTSTATUS>(0xC0001803u);
inline constexpr NTSTATUS STATUS_SEAL_NOT_FOR_AGENT =
    static_cast<NTSTATUS>(0xC0001804u);  // or bad tag
inline constexpr NTSTATUS STATUS_QUOTE_DATA_TOO_LONG = static_cast<NTSTATUS>(0xC0001805u);
inline constexpr NTSTATUS STATUS_SIGN_BAD_DIGEST = static_cast<NTSTATUS>(0xC0001002u);
// Unseal: the decrypted blob does not hold the n + 68 bytes its length field promises.
inline constexpr NTSTATUS STATUS_SEAL_BAD_BLOB = static_cast<NTSTATUS>(0xC0001806u);
// Quote: key generation failed; no quote is returned.
inline constexpr NTSTATUS STATUS_QUOTE_FAILED = static_cast<NTSTATUS>(0xC0001807u);

// ---- One-shot hash -----------------------------------------------------------------------

// Hashes `length` bytes of `data` with `algorithm` (kHashMd5, kHashSha1) into `digest`.
// *digest_length holds the capacity on entry and the digest size on exit (see below).
// Returns 0; 0xC000000D for an empty message, a missing data or length pointer, a missing
// digest with a non-zero capacity, or an unknown algorithm (the length is then untouched);
// 0xC0000023 when the capacity is short (the size is stored: a size query passes 0 and null).
NTSTATUS HashData(uint32_t algorithm, const void* data, uint32_t length, BYTE* digest,
                  uint32_t* digest_length);

// ---- SHA-1 -------------------------------------------------------------------------------

// Word 0: tag 0x31414853 while usable, 0 after Sha1Final. Words 1-16: the current block as
// big-endian words, bytes OR-ed in as they arrive (zero where none has). Words 17-21: H0-H4.
// Words 22-23: message length in bits, low then high. The caller may overwrite H0-H4 between
// Sha1Init and the first Sha1Update to start from another chaining value.
struct Sha1Context {
  uint32_t words[24];
};
inline constexpr uint32_t kSha1Tag = 0x31414853u;

int Sha1Init(Sha1Context* context);                                       // always 1
int Sha1Update(Sha1Context* context, const void* data, uint32_t length);  // 0: no tag
int Sha1Final(Sha1Context* context, BYTE digest[20]);                     // 0: no tag
int Sha1Transform(Sha1Context* context);  // processes words 1-16 and clears them; 1

// ---- MD5 ---------------------------------------------------------------------------------

// State A-D, bit count (low, high), 64-byte input buffer: 88 bytes.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];
  BYTE buffer[64];
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, uint32_t length);
void Md5Final(BYTE digest[16], Md5Context* context);  // clears the whole context
void Md5Transform(uint32_t state[4], const BYTE block[64]);

// ---- HMAC-SHA-1 --------------------------------------------------------------------------

// Zeroes `output` over output_length bytes, then writes min(output_length, 20) bytes of
// HMAC-SHA-1(key, data). Keys longer than 64 bytes are hashed first. Always returns 0.
NTSTATUS HmacSha1(const void* data, uint32_t data_length, const void* key, uint32_t key_length,
                  BYTE* output, uint32_t output_length);

// ---- AES ---------------------------------------------------------------------------------

// Round count and both round-key sets (encryption, then the decryption keys of the
// equivalent inverse cipher). Lives for one buffer operation.
struct AesContext {
  uint32_t rounds;        // 10, 12 or 14
  uint32_t keys[2 * 60];  // 4 (Nr + 1) encryption words, then as many decryption words
};

// Expands a key of Nr - 6 words (Nr = 10, 12, 14) into both round-key sets.
void AesSetKey(AesContext* context, const BYTE* key, uint32_t rounds);
// One 16-byte block; direction 1 encrypts, 0 decrypts. Input and output may be the same.
void AesCryptBlock(const BYTE input[16], BYTE output[16], const AesContext* context, int direction);

// Pads (1 to 16 bytes of value p) and encrypts every block independently.
// *output_length: capacity in, padded length out. 0xC0000023 with the padded length when the
// output is missing or short; 0xC000000D for a key length other than 16/24/32, a missing
// pointer or an empty input. Timing depends on the data.
NTSTATUS AesEncrypt(uint32_t key_length, const BYTE* key, uint32_t data_length, const void* data,
                    uint32_t* output_length, BYTE* output);
// Decrypts every block and checks and strips the padding. *output_length: capacity in (0 with
// no output); the data length on a failure after the checks, the unpadded length on success.
// 0xC0000023 when the capacity is below the data length; 0xC000000D for a bad key length, a
// missing pointer, a length that is 0 or not a multiple of 16, an output that starts inside
// the input (after its start), or bad padding. Timing depends on the data.
NTSTATUS AesDecrypt(uint32_t key_length, const BYTE* key, uint32_t data_length, const void* data,
                    uint32_t* output_length, BYTE* output);

// ---- Random bytes ------------------------------------------------------------------------

// Writes `count` bytes from the SHA-1 generator (process-wide, unlocked). Returns 0, or -1
// when two consecutive 20-byte blocks were equal (bytes of earlier blocks are then written).
int RandomBytes(uint32_t count, BYTE* output);
// Sets the generator's 4-byte seed input (little-endian). Always 0.
int SetRandomSeed(uint32_t seed);

// ---- Agent identity ----------------------------------------------------------------------

// Fetches the calling agent's 20-byte identity value (service 0x301b). The buffer is zeroed
// first, so a failing service leaves zeros; the status is returned for callers that care.
NTSTATUS GetAgentIdentity(BYTE identity[20]);

// ---- Seal, unseal, quote -----------------------------------------------------------------

// Seals n (1..1,024) bytes to the recipient (the caller itself when recipient is null; else
// recipient_length must be 20). *sealed_size: capacity in, blob length out. Without a sealed
// buffer it answers the size 16 * ((n + 68) / 16 + 1) with 0xC0000023. 0xC000000D for n = 0,
// missing data or a recipient length other than 20; 0xC0001802 for n > 1,024; the identity
// service's status when the caller's identity value cannot be fetched.
NTSTATUS Seal(uint32_t data_length, const void* data, uint32_t recipient_length,
              const BYTE* recipient, uint32_t* sealed_size, BYTE* sealed);

// Opens a blob sealed to this agent. *data_length: capacity of `data` in; n out whenever the
// blob decrypted well (0xC0000023 when data is null or the capacity is below n, nothing
// written). *identity_length: capacity of `identity` in, 20 out; without an identity buffer, or
// with a capacity below 20, the call answers 20 with 0xC0000023 before decrypting. On success data
// holds n bytes and identity the sealer's identity value. 0xC000000D: empty or missing blob, or bad
// length or padding; 0xC0001803: blob longer than 2,048 bytes; 0xC0001806: the plaintext is shorter
// than n + 68; 0xC0001804: not sealed to this agent, the caller's identity value cannot be
// fetched, or the tag does not match (buffers left zeroed).
NTSTATUS Unseal(uint32_t blob_length, const BYTE* blob, uint32_t* data_length, BYTE* data,
                uint32_t* identity_length, BYTE* identity);

// Quotes 1..32 bytes with a fresh RSA-1024 key: writes the 432-byte record into `quote` (which
// must hold 432 bytes) and sets *quote_size to 432. 0xC000000D for L = 0 or missing pointers;
// 0xC0001805 for L > 32; 0xC0001807 when key generation fails, and the signing routine's
// status when signing fails (nothing is written in either case). Allocates (key generation).
NTSTATUS Quote(uint32_t data_length, const BYTE* data, uint32_t* quote_size, BYTE* quote);
