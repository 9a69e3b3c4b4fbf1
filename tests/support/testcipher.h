// Test input enciphered the way the client's files and the update host's answers are.
#ifndef ROVOZIZI_TEST_TESTCIPHER_H
#define ROVOZIZI_TEST_TESTCIPHER_H

#include <string>

// The configuration text enciphered as the configuration file holds it (zero-padded blocks).
std::string encipherConf(const std::string& sText);
// The manifest text enciphered as the update host sends it (one base64 line, no line end).
std::string encipherManifest(const std::string& sPlain);

#endif
