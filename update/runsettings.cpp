/*
 * Builds the run's settings record from the build constants and keeps one process-wide copy of it.
 * That copy is made from defaultRunSettings() on the first call to currentRunSettings() or
 * setRunSettings(). setRunSettings() overwrites it by assignment, so references handed out earlier
 * see the new values.
 */
#include "runsettings.h"

#include "build_settings.h"

RunSettings defaultRunSettings()
{
    RunSettings tSettings;
    tSettings.sConfFile = ROVOZIZI_CONF_FILE;
    tSettings.sLogFile = ROVOZIZI_LOG_FILE;
    tSettings.sIssueFile = ROVOZIZI_ISSUE_FILE;
    tSettings.sLockFile = ROVOZIZI_LOCK_FILE;
    tSettings.sUpdateScheme = ROVOZIZI_UPDATE_SCHEME;
    tSettings.sUpdateHost = ROVOZIZI_UPDATE_HOST;
    tSettings.iUpdatePort = ROVOZIZI_UPDATE_PORT;
    tSettings.sUpdateAddr = ROVOZIZI_UPDATE_ADDR;
    tSettings.sUpdateHost2 = ROVOZIZI_UPDATE_HOST2;
    tSettings.sUpdateAddr2 = ROVOZIZI_UPDATE_ADDR2;
    tSettings.iNetTimeout = ROVOZIZI_NET_TIMEOUT;
    tSettings.ullMaxDownload = ROVOZIZI_MAX_DOWNLOAD;
    tSettings.iMinRate = ROVOZIZI_MIN_RATE;
    tSettings.iInstallTimeout = ROVOZIZI_INSTALL_TIMEOUT;
    // The grace period comes from the constant in runsettings.h, not from the build settings.
    tSettings.iInstallGrace = kInstallGraceSec;
    tSettings.sSigningKeys = ROVOZIZI_SIGNING_PUBKEY;
    tSettings.sCaFile = ROVOZIZI_CA_FILE;
    return tSettings;
}

namespace {
RunSettings& settingsSlot()
{
    // A function-local static, so the defaults are built on first use rather than at program
    // start.
    static RunSettings s_tSettings = defaultRunSettings();
    return s_tSettings;
}
}  // namespace

const RunSettings& currentRunSettings()
{
    return settingsSlot();
}

void setRunSettings(const RunSettings& tSettings)
{
    settingsSlot() = tSettings;
}
