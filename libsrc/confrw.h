// The configuration module: lookups in the configuration text, the write-back of one value
// into the encrypted configuration file, string and file helpers, and the manifest cipher.
//
// Configuration text: "[group]" header lines, then "key=value" lines; "\n" or "\r\n" line
// ends; "#" starts a comment (for the comment-aware lookup only). No function here logs,
// throws or keeps state; all may run on several threads at once, except that writeStrToFile
// sets the process's umask. Result codes are 0 for success and
// the small negative numbers listed with each function.
#ifndef ROVOZIZI_CONFRW_H
#define ROVOZIZI_CONFRW_H

#include <string>
#include <vector>

typedef std::vector<std::string> tVecStr;

// ---- lookups ---------------------------------------------------------------------------

// The plain lookup the update run uses. Finds the first "[group]" anywhere in the text
// (substring search; "[group]" is cut to 1023 bytes, so a name of 1022 bytes or more loses
// its "]" and matches as a prefix), then the first occurrence of the key in that section
// (which ends at the first "\n[" after the header, or at the end of the text): inside a
// longer key, a value or a comment counts too. The value starts one
// character after the key (that character is skipped whatever it is) and runs to the first
// "\r" or "\n" or the end of the section; it is not trimmed.
// Returns 0 (value in *psRead), -1 group not found or an argument null, -2 key not in the
// group's section. On failure *psRead is unchanged.
int readStrConfStrFromStrNoCom(const std::string& sConfInf, const char* pchGroupName,
                               const char* pchItemName, std::string* psRead);

// The comment-aware lookup. Sets *uBegin and *uEnd to the offsets of the first and last
// character of the value of key pchItemName in group pchGroupName (empty group name: the
// whole text). An empty value gives *uEnd == *uBegin - 1. The value runs from after the
// last "=" before the first "#", "\r" or "\n" following the key. A key with no "=" before
// that stop character has no value: -1.
// Returns 0, or -1 (not found, text empty, a name null, key empty).
int findValueInternal(const std::string& str, const char* pchGroupName, const char* pchItemName,
                      std::string::size_type* uBegin, std::string::size_type* uEnd);

// Offset of the first occurrence of sUncommentStr starting in [uStartPos, uEndPos] that
// stands as a token: preceded by one of " \t\n", followed by one of " =#\t\r\n", with no
// "#" and no "=" before it on its line. npos when there is none. The text must begin and
// end with "\n" (the callers add them) so that every occurrence has neighbours.
std::string::size_type findUncommentString(const std::string& str, const std::string& sUncommentStr,
                                           std::string::size_type uStartPos,
                                           std::string::size_type uEndPos);

// Offset of the "[" of the next group header at or after uStartPos ("[" as a token start
// on a line with no "#" or "=" before it, closed by a "]" with no "#", "\r", "\n" between),
// or npos.
std::string::size_type findNextGrpPos(const std::string& str, std::string::size_type uStartPos);

// 1 when c is one of the characters of the C string pchKey (its NUL never counts), else 0.
int isInclude(char c, const char* pchKey);

// The value exactly as findValueInternal locates it: untrimmed, blanks before a comment
// included; "" for an empty value. Returns 0, or -1 (not found, psRead null; *psRead unchanged).
int readRawConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, std::string* psRead);

// Typed readers on the comment-aware lookup; the value is trimmed of spaces and tabs.
// 0 found; -1 not found or psRead/pbRead/piRead null; -3 empty after trimming or not a
// valid boolean ("t", "true", "1", "f", "false", "0", any case) or integer ("+"/"-" and
// digits); -4 integer outside the signed 32-bit range. Failure leaves the output unchanged,
// except that -3 from readStrConfStrFromStr leaves *psRead empty.
int readStrConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, std::string* psRead);
int readBoolConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                           const char* pchItemName, bool* pbRead);
int readIntConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, int* piRead);

// A value that is a lone double quote at its line end, followed by lines that start with a
// double quote, is the concatenation of those lines' remainders (their line ends kept, the
// last "\n" dropped). Any other value is returned exactly as located, untrimmed.
// Returns 0 or -1.
int readMultiStrConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                               const char* pchItemName, std::string* psRead);

// Converts decimal text (optional sign, digits, leading zeros allowed) into *iNum.
// 0 when the value fits a signed 32-bit integer, -1 when it does not (or the text is not
// a number, or an argument is null).
int isOverflow(const char* pchNum, int* iNum);

// ---- write-back --------------------------------------------------------------------------

// *psOutput = sInput with the value located by findValueInternal (blanks between "=" and
// the value's end included) replaced by sValue; everything else byte for byte.
// Returns 0, or -1 (not found, a name null or empty, psOutput null).
int setConfValue(std::string sInput, const char* pchGroupName, const char* pchItemName,
                 const std::string& sValue, std::string* psOutput);

// Reads and deciphers the encrypted configuration szConfFile, replaces the value of szItem
// in group szProduct and stores the re-enciphered text. A symbolic link is resolved; the new
// contents go to a new file beside the target (target name + ".new"), which is flushed to
// disk, given the old file's owner and mode, and renamed over the target, so that every
// failure leaves the old file byte for byte.
// Returns 0; -1 cannot open for reading; -2 longer than 128000 bytes; -3 short read;
// -4 group or key not found; -5 enciphered text longer than 100000 bytes; -6 the new file
// cannot be created; -7 writing, flushing, owner, mode or rename failed.
int setWriteToTeaFile(const char* szConfFile, const char* szProduct, const char* szItem,
                      std::string sNewValue);

// Largest encrypted configuration file a reader accepts, and largest text a writer stores.
constexpr int kConfFileMaxBytes = 128000;
constexpr int kConfCipherMaxBytes = 100000;

// Enciphers sText and replaces the file with it as setWriteToTeaFile does (link resolved,
// new file beside the target flushed and renamed over it, owner and mode kept; a file that
// did not exist is created 0600). 0; -5 text longer than 100000 bytes; -6 the new file
// cannot be created; -7 writing, flushing, owner, mode or rename failed (old file intact).
int writeTeaConfFile(const char* pchConfFile, const std::string& sText);

// Reads an encrypted configuration file whole (at most kConfFileMaxBytes) and deciphers it:
// *psText is the deciphered bytes before the first NUL. The update run and the write-back
// read it this way. Returns 0; -1 cannot open; -2 too long; -3 short read.
int readTeaConfFile(const char* pchConfFile, std::string* psText);

// ---- string and file helpers ---------------------------------------------------------------

// Removes leading and trailing spaces and tabs (not "\r" or "\n").
void Trim(std::string* str);
int ToLower(int c);
int ToUpper(int c);
// Case folding byte by byte with the C library's tolower/toupper (the process keeps the
// "C" locale, so only A-Z / a-z change).
void ToLowerString(std::string& str);
void ToUpperString(std::string& str);

// Reads a whole file into *psRead (cleared first). 0 at end of file, -1 when the file
// cannot be opened, psRead is null, or a read failed (*psRead then holds what was read).
int readFileToStr(const char* pchFilePath, std::string* psRead);

// Creates or truncates the file and writes str in one write. Sets the process's umask to 0
// for good (the file gets exactly 0644). 0 when all bytes were written, else -1.
int writeStrToFile(const char* pchFilePath, const std::string& str);

// *pvsRet = the maximal runs of characters not in sIF (empty fields never appear); with an
// empty sIF, the whole input as one element. Always returns 0.
int strSplit(const std::string& sInput, const std::string& sIF, tVecStr* pvsRet);

// Hex dump: per 16 bytes a line of "%02X" values separated by blanks, a line of the bytes as
// characters ("%c " for 0x20..0x7E, ".." otherwise) and an empty line. Output is cut to
// iHBLen - 1 characters and NUL-terminated (so six characters per byte cut the dump's end).
// -1 (output untouched) when iBuffLen * 6 > iHBLen, the output is null or iHBLen < 1.
int Buff2Hex(const char* pBuff, int iBuffLen, char* pHexBuff, int iHBLen);

// ---- manifest cipher -----------------------------------------------------------------------

// The update host's manifest format, fixed for every installed client: standard Base64 on
// one line, of AES-256-CBC with a zero IV and 1 to 16 pad bytes of the pad's length, under
// the key that is the 32 characters of the upper-case MD5 text of the build's pass phrase
// (ROVOZIZI_MANIFEST_PASSPHRASE), not the 16 digest bytes. No integrity check beyond the
// padding: a damaged text usually gives -7, but may decipher to wrong bytes.

// Deciphers the NUL-terminated Base64 text pchCipher into the caller's buffer of
// uResBuffSize bytes. Decoding stops at the first character outside the Base64 alphabet or
// "=", so a trailing line break is ignored and a text broken into lines is cut at its first
// line end. On success pchPlain holds the plaintext followed by at least one zero byte, and
// the length is returned. 0: nothing decodable (buffer all zero). -1: a null pointer, or
// uResBuffSize below 512 or below the decoded length (pchPlain untouched). -7: not a whole
// number of blocks (buffer all zero) or bad padding (blocks before the last written, the
// rest zero). The client's 1024-byte buffer thus takes at most 64 blocks: 1023 bytes.
int decryptCipher(const char* pchCipher, char* pchPlain, const unsigned int uResBuffSize);

// The inverse, for publishers: enciphers the NUL-terminated pchPlain and writes the Base64
// text, without a terminating NUL, into the caller's buffer of uResBuffSize bytes; returns
// its length, 4 * ceil(16 * (n / 16 + 1) / 3) for n plaintext bytes. -1 for a null pointer,
// an empty plaintext, or a text longer than uResBuffSize (the buffer then holds nothing
// usable).
int encryptPlain(const char* pchPlain, char* pchCipher, const unsigned int uResBuffSize);

#endif
