// Rijndael: the AES block cipher of FIPS-197 (16-byte blocks; 16-, 24- or 32-byte keys with
// 10, 12 or 14 rounds) in ECB, CBC or 1-bit CFB (NIST SP 800-38A) mode. The manifest cipher
// uses padEncrypt / padDecrypt with CBC, a 32-byte key and a zero vector.
//
// Use: init once, then any number of data operations. Every operation starts its chain from
// the vector given to init; nothing carries over from one call to the next, and the data
// operations never change the object, so one initialised object may serve several threads.
//
// Results (int). In the data operations a null input or a length <= 0 returns 0 (nothing to
// do) once the state and direction checks have passed.
//   0   init succeeded
//  -1   init: mode not one of the three; padEncrypt/padDecrypt: CFB1 mode; padEncrypt: an
//       input longer than kMaxPadInputOctets (its ciphertext length would not fit an int)
//  -2   init: direction not one of the two
//  -3   init: key length not one of the three
//  -4   init: key null
//  -5   object not initialised (construction or a failed init); also padEncrypt on an
//       object initialised for Decrypt
//  -6   wrong direction: blockEncrypt on a Decrypt object; blockDecrypt on an Encrypt object
//       in ECB or CBC; padDecrypt on an Encrypt object
//  -7   padDecrypt: length not a multiple of 16, or bad padding
//
// Buffers belong to the caller. input and outBuffer may be the same buffer; other overlaps
// are not supported.
#ifndef ROVOZIZI_RIJNDAEL_H
#define ROVOZIZI_RIJNDAEL_H

#include <cstdint>

typedef std::uint8_t UINT8;
typedef std::uint32_t UINT32;

class Rijndael {
public:
    enum Direction : int { Encrypt = 0, Decrypt = 1 };
    enum Mode : int { ECB = 0, CBC = 1, CFB1 = 2 };
    enum KeyLength : int { Key16Bytes = 0, Key24Bytes = 1, Key32Bytes = 2 };
    enum State : int { Valid = 0, Invalid = 1 };

    static constexpr int kBlockBytes = 16;
    static constexpr int kMaxRounds = 14;
    // Largest padEncrypt input: 16 * (n / 16 + 1) must fit an int.
    static constexpr int kMaxPadInputOctets = 2147483647 / 16 * 16 - 1;

    Rijndael() : m_state(Invalid), m_mode(ECB), m_direction(Encrypt), m_initVector(),
                 m_uRounds(0), m_expandedKey() {}
    ~Rijndael() {}

    // key: 16, 24 or 32 bytes by keyLen. initVector: 16 bytes, or null for a zero vector.
    // Checks in this order, and keeps what it stored before a failing check: mode (-1),
    // direction (-2), then stores the vector, key length (-3), key null (-4). The object is
    // Invalid after any failure. In CFB1 both directions use the forward cipher, so a CFB1
    // object for either direction holds the forward key schedule.
    int init(Mode mode, Direction dir, const UINT8* key, KeyLength keyLen,
             const UINT8* initVector);

    // inputLen counts bits. Whole 16-byte blocks (inputLen / 128) are processed and a
    // trailing partial block is ignored; no padding. Writes 16 bytes per block to outBuffer
    // and returns the number of bits processed (128 per block). CFB1 works bit by bit over
    // those blocks, and CFB1 decryption also runs on an object initialised for Encrypt.
    int blockEncrypt(const UINT8* input, int inputLen, UINT8* outBuffer);
    int blockDecrypt(const UINT8* input, int inputLen, UINT8* outBuffer);

    // ECB or CBC. Appends 1 to 16 bytes of value p (16 when inputOctets is a multiple of 16)
    // and encrypts. outBuffer must hold 16 * (inputOctets / 16 + 1) bytes, the length
    // returned.
    int padEncrypt(const UINT8* input, int inputOctets, UINT8* outBuffer);

    // ECB or CBC. Decrypts, checks and removes the padding, and returns the plaintext length
    // (inputOctets - p). Writes at most inputOctets - 1 bytes to outBuffer. On -7 for bad
    // padding the blocks before the last have already been written.
    int padDecrypt(const UINT8* input, int inputOctets, UINT8* outBuffer);

protected:
    // FIPS-197 key expansion; key holds Nk 4-byte columns (Nk = 4, 6, 8 from m_uRounds).
    void keySched(const UINT8 key[][4]);
    // InvMixColumns on round keys 1 .. m_uRounds - 1 (equivalent inverse cipher).
    void keyEncToDec();
    // One block, forward / equivalent inverse cipher; a may equal b.
    void encrypt(const UINT8* a, UINT8* b) const;
    void decrypt(const UINT8* a, UINT8* b) const;

    // The chaining modes over whole blocks, shared by the block and padded operations.
    void encryptBlocks(const UINT8* input, int iBlocks, UINT8* outBuffer,
                       UINT8 aChain[kBlockBytes]) const;
    void decryptBlocks(const UINT8* input, int iBlocks, UINT8* outBuffer,
                       UINT8 aChain[kBlockBytes]) const;
    void cfb1(const UINT8* input, int iBlocks, UINT8* outBuffer, bool bDecrypt) const;
    // The block operations once state and direction are checked.
    int wholeBlocks(const UINT8* input, int inputLen, UINT8* outBuffer, bool bDecrypt) const;

    State m_state;
    Mode m_mode;
    Direction m_direction;
    UINT8 m_initVector[kBlockBytes];
    UINT32 m_uRounds;
    UINT8 m_expandedKey[kMaxRounds + 1][4][4];
};

#endif
