// CTea: the configuration file's cipher. A TEA-family 64-bit block cipher (XTEA key
// schedule, 32 cycles) under the one built-in 128-bit key, used block by block (ECB).
//
// Blocks are two 32-bit words in little-endian byte order. The mixing step is
// ((a << 4) ^ (a >> 5)) + (sum ^ a) + key with an arithmetic (sign-copying) right shift:
// this is not the published XTEA, and the difference is part of the file format.
//
// Encrypted configuration file: the text, zero-padded to a multiple of 8 (no padding when
// it already is one), each block enciphered on its own; no header, no length, no IV.
#ifndef ROVOZIZI_TEA_H
#define ROVOZIZI_TEA_H

class CTea {
public:
    CTea() {}
    ~CTea() {}

    // Enciphers iLen bytes (zero-padded to a multiple of 8) into a new array that the caller
    // releases with delete[]; iLen becomes the padded length. iLen 0 gives an empty array.
    static void Encrypt(const unsigned char* pbyPlainText, unsigned char*& pbyCipherText, int& iLen);

    // As Encrypt, into the caller's buffer whose capacity is *iLenOut. Returns 0 and sets
    // *iLenOut to the padded length, or -1 (buffer and *iLenOut untouched) when it is too small.
    static int Encrypt2(const unsigned char* pbyPlainText, int iLenIn, unsigned char* pbyCipherText,
                        int* iLenOut);

    // Deciphers the iLen / 8 whole blocks in place; a trailing partial block stays as it is.
    static void Decrypt(unsigned char* pbyText, int iLen);

    // File to file, through a 1024-byte chunk: each chunk is zero-padded to a multiple of 8
    // and enciphered (EncryptTFile), or has its whole blocks deciphered and is written with
    // its full length (DecryptTFile). The destination is created 0644 or truncated.
    // false for a null or empty path, a file that cannot be opened, or a read or write error
    // part-way (the destination then holds what was done so far).
    static bool EncryptTFile(const char* pszSrc, const char* pszDest);
    static bool DecryptTFile(const char* pszSrc, const char* pszDest);

private:
    // One block in place: N > 0 enciphers with N cycles, N <= 0 deciphers -N cycles.
    static void tean(int* v, int N);
    static bool processFile(const char* pszSrc, const char* pszDest, bool bEncrypt);

    static const int sm_key[4];
};

#endif
