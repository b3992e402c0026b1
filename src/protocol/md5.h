// MD5 message digest (16 bytes). The packet's password field is the MD5 of the
// password; an uploaded executable is checked by its MD5.
//
// Usage: MD5Open(&c); MD5Digest(&c, data, len) any number of times; MD5Close(&c, out).
// A context is per use; no locking is needed.
#ifndef ZIB_PROTOCOL_MD5_H
#define ZIB_PROTOCOL_MD5_H

#include <cstdint>

struct MD5 {
    uint32_t state[4];
    uint32_t count[2];  // message bits so far: low word, high word
    unsigned char buffer[64];
};

// One compression of a 64-byte block (little-endian words) into state.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

void MD5Open(MD5* ctx);
void MD5Digest(MD5* ctx, const void* data, unsigned int len);
// Writes the 16-byte digest to out and then zeroes the whole context.
void MD5Close(MD5* ctx, unsigned char* out);

#endif
