// SHA-1 digest and the table-driven CRC-32 register.
//
// THash_SHA gives the 20-byte SHA-1 digest (with the one-bit rotation in the message
// schedule); the envelope cipher keys Twofish with it. TCRC32 is the reflected CRC-32
// (polynomial 0xEDB88320, register preset to 0xFFFFFFFF) read out without the final
// inversion, i.e. the complement of the usual CRC-32 check value; the file checksum
// test reports it in that form.
//
// Objects are per use (one per thread, usually on the stack); no locking is needed.
#ifndef ZIB_PROTOCOL_CIPLIB_H
#define ZIB_PROTOCOL_CIPLIB_H

#include <cstddef>
#include <cstdint>

// Zeroes n bytes of key material with a plain memset that the optimiser may not drop as a
// dead store, although the object is never read again.
void SecureWipe(void* p, size_t n);

// The 32-bit word with its four bytes in reverse order.
uint32_t REVERSE32(uint32_t w);

class THash_SHA {
public:
    THash_SHA();   // hash size 20, then Init()
    ~THash_SHA();  // Burn(): no digest or message bytes stay behind in memory

    // Burn(), then the standard initial chaining value; opens a computation.
    void Init();
    // Zeroes counters, block buffer and state; closes any open computation.
    void Burn();
    // Adds len bytes (opening a computation first if none is open). len <= 0 adds nothing.
    void Update(const char* data, long len);
    // Pads, appends the bit count and leaves the 20-byte digest in the state.
    // Without an open computation this is a caller's error: a diagnostic goes to
    // stderr and the state is left untouched.
    void Final();
    // Init(), Update(data, len), Final(). The pointer addresses the 20-byte digest
    // inside this object and stays valid until the object is used again.
    const char* GetHash(const char* data, long len);
    // The 20-byte digest left by the last Final() (the same bytes GetHash points to).
    const char* GetDigest() const { return reinterpret_cast<const char*>(state); }
    int GetHashSize() const { return hashSize; }

private:
    void UpdateLen(long len);
    void Compress();

    uint32_t fInitialized;
    uint32_t hashSize;
    uint32_t lenHi;  // bits hashed so far, high word
    uint32_t lenLo;  // low word
    uint32_t index;  // bytes waiting in buffer, 0..63
    uint32_t state[5];
    unsigned char buffer[64];
};

class TCRC32 {
public:
    TCRC32();  // builds the table, then InitCRC()

    void InitCRC() { crc = 0xFFFFFFFFu; }
    void UpdateCRC(unsigned char b) { crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8); }
    // n bytes at p, each taken as 0..255; n == -1 means up to the NUL.
    // A null p, or n below -1, adds nothing.
    void UpdateCRC(const char* p, int n);
    uint32_t GetCRC() const { return crc; }
    // InitCRC(), UpdateCRC(p, n), GetCRC().
    uint32_t GetBlockCRC(const char* p, int n);

private:
    uint32_t table[256];
    uint32_t crc;
};

// The register after bytes p[0..n) starting from crc: the same value as TCRC32::UpdateCRC
// byte by byte, sixteen bytes per step, or folded by the processor where it can (files).
uint32_t UpdateCRC32Fast(uint32_t crc, const unsigned char* p, size_t n);

#endif
