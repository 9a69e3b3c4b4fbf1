// MD5 digests from the md5sum tool, an outside reference for the client's own MD5 code.
#ifndef ROVOZIZI_TEST_TESTDIGEST_H
#define ROVOZIZI_TEST_TESTDIGEST_H

#include <string>

// md5sum's digest of the file at sPath, in upper case as the client writes it.
std::string md5sumOfFile(const std::string& sPath);
// md5sum's digest of sBytes (given on its standard input), in upper case.
std::string md5sumOfBytes(const std::string& sBytes);

#endif
