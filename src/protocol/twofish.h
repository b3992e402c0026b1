// Twofish block cipher: 16-byte blocks, keys of 0 to 32 bytes.
//
// A key shorter than a defined size is the same key followed by zero bytes up to 16, 24
// or 32 bytes (so a 20-byte SHA-1 digest is a 192-bit key ending in four zero bytes).
// Twofish_key holds the whole expanded key: the key-dependent S-boxes merged with the
// MDS matrix (one 256-entry table per byte position) and the 40 round subkeys. It is
// plain data that may be copied; each user keeps its own.
//
// Twofish_initialise() must run once, before any key is prepared and before threads
// start: it checks the platform's byte handling, builds the shared read-only tables and
// runs the self test. Every failure here is fatal (Twofish_fatal, exit status 3).
#ifndef ZIB_PROTOCOL_TWOFISH_H
#define ZIB_PROTOCOL_TWOFISH_H

#include <cstddef>
#include <cstdint>

struct Twofish_key {
    uint32_t s[4][256];  // g() as four lookups: s[0][b0] ^ s[1][b1] ^ s[2][b2] ^ s[3][b3]
    uint32_t K[40];      // whitening K0..K7, round subkeys K8..K39
};

void Twofish_initialise();

// Expands length (0..32) key bytes into xkey. The caller's key bytes are not changed;
// all intermediate key material is wiped before returning.
void Twofish_prepare_key(const unsigned char* key, int length, Twofish_key* xkey);

// One 16-byte block; in and out may be the same buffer.
void Twofish_encrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out);
void Twofish_decrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out);

// 8-bit cipher feedback over n bytes with the 16-byte feedback register reg, which is left
// as it stands after the last byte. Each byte is XORed with the first byte of the encrypted
// register; the register then drops its first byte and takes the ciphertext byte (the
// output when encrypting, the input when decrypting) as its last. in and out may be the
// same buffer.
void Twofish_cfb8_encrypt(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
                          unsigned char* out, size_t n);
void Twofish_cfb8_decrypt(const Twofish_key* xkey, unsigned char reg[16], const unsigned char* in,
                          unsigned char* out, size_t n);
// The same as Twofish_cfb8_decrypt one block after another: the reference that the
// decryption of several blocks at a time is checked and measured against.
void Twofish_cfb8_decrypt_plain(const Twofish_key* xkey, unsigned char reg[16],
                                const unsigned char* in, unsigned char* out, size_t n);

// Writes "\nTwofish fatal error: <message>\nProcess terminated\n" to stderr and ends
// the process with exit status 3.
[[noreturn]] void Twofish_fatal(const char* message);

#endif
