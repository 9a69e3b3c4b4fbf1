#include "namelookup.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <system_error>
#include <thread>

namespace {
// Appends what getaddrinfo gives; true when that is at least one address.
bool lookUpNow(const char* pchHost, int iPort, int iFlags, std::vector<PeerAddress>* pvOut)
{
    struct addrinfo tHints;
    memset(&tHints, 0, sizeof(tHints));
    tHints.ai_family = AF_UNSPEC;
    tHints.ai_socktype = SOCK_STREAM;
    tHints.ai_flags = iFlags | AI_NUMERICSERV;
    const std::string sPort = std::to_string(static_cast<unsigned int>(iPort) & 0xFFFFu);
    struct addrinfo* pResult = nullptr;
    if (getaddrinfo(pchHost, sPort.c_str(), &tHints, &pResult) != 0)
        return false;
    const size_t uBefore = pvOut->size();
    for (const struct addrinfo* p = pResult; p; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        PeerAddress tPeer;
        memset(&tPeer, 0, sizeof(tPeer));
        memcpy(&tPeer.tAddr, p->ai_addr, p->ai_addrlen);
        tPeer.uLen = p->ai_addrlen;
        pvOut->push_back(tPeer);
    }
    freeaddrinfo(pResult);
    return pvOut->size() > uBefore;
}

// Shared by the caller and the lookup's thread, which may outlive the call.
struct LookupJob {
    std::string sHost;
    int iPort = 0;
    int iFlags = 0;
    std::mutex tMutex;
    std::condition_variable tDone;
    bool bDone = false;
    std::vector<PeerAddress> vFound;
};
}  // namespace

eLookup lookUpAddresses(const char* pchHost, int iPort, int iFlags, int iTimeoutMs, std::vector<PeerAddress>* pvOut)
{
    if (iTimeoutMs <= 0 || (iFlags & AI_NUMERICHOST))
        return lookUpNow(pchHost, iPort, iFlags, pvOut) ? eLookup::kFound : eLookup::kNone;
    auto pJob = std::make_shared<LookupJob>();
    pJob->sHost = pchHost;
    pJob->iPort = iPort;
    pJob->iFlags = iFlags;
    try {
        std::thread([pJob] {
            std::vector<PeerAddress> vFound;
            lookUpNow(pJob->sHost.c_str(), pJob->iPort, pJob->iFlags, &vFound);
            std::lock_guard<std::mutex> tLock(pJob->tMutex);
            pJob->vFound = std::move(vFound);
            pJob->bDone = true;
            pJob->tDone.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lookup is still worth making, unbounded.
        return lookUpNow(pchHost, iPort, iFlags, pvOut) ? eLookup::kFound : eLookup::kNone;
    }
    std::unique_lock<std::mutex> tLock(pJob->tMutex);
    if (!pJob->tDone.wait_for(tLock, std::chrono::milliseconds(iTimeoutMs), [&] { return pJob->bDone; }))
        return eLookup::kTimedOut;
    pvOut->insert(pvOut->end(), pJob->vFound.begin(), pJob->vFound.end());
    return pJob->vFound.empty() ? eLookup::kNone : eLookup::kFound;
}
