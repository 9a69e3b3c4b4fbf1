#include "testcipher.h"

#include <gtest/gtest.h>

#include "confrw.h"
#include "tea.h"

std::string encipherConf(const std::string& sText)
{
    unsigned char* pby = nullptr;
    int iLen = static_cast<int>(sText.size());
    CTea::Encrypt(reinterpret_cast<const unsigned char*>(sText.data()), pby, iLen);
    std::string s(reinterpret_cast<char*>(pby), static_cast<size_t>(iLen));
    delete[] pby;
    return s;
}

std::string encipherManifest(const std::string& sPlain)
{
    // Room for the padding block and base64's four characters for every three bytes.
    std::string sOut(2 * sPlain.size() + 64, '\0');
    const int iLen = encryptPlain(sPlain.c_str(), &sOut[0], static_cast<unsigned int>(sOut.size()));
    EXPECT_GT(iLen, 0);
    sOut.resize(iLen > 0 ? static_cast<size_t>(iLen) : 0);
    return sOut;
}
