// Digests from the coreutils tools, outside references for the client's own MD5 and SHA-256.
#ifndef ROVOZIZI_TEST_TESTDIGEST_H
#define ROVOZIZI_TEST_TESTDIGEST_H

#include <string>

// md5sum's digest of the file at sPath, in upper case as the client writes it.
std::string md5sumOfFile(const std::string& sPath);
// md5sum's digest of sBytes (given on its standard input), in upper case.
std::string md5sumOfBytes(const std::string& sBytes);
// sha256sum's digest of sBytes, in lower case as a signed manifest's SHA0 holds it.
std::string sha256sumOfBytes(const std::string& sBytes);

#endif
