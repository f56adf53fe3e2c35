/*
 * Runs the update check on the object's own thread. Check() starts run(), and checkNow() fetches
 * "version;address" from the API, compares that version with the running one and, for a newer one,
 * fetches the change log before emitting HVUpdatesChecked. The results sit in public fields that
 * the window reads after the signal. busy and showDialog, both guarded by flagMutex, are shared
 * between the requesting thread and the run, and they merge overlapping requests into one check.
 */
#include "web/check_updates.h"

#include <QMutexLocker>
#include <QStringList>

#include "common/platform_identity.h"
#include "common/service_addresses.h"
#include "log/log.h"
#include "web/webaccess.h"

Check_Updates::Check_Updates(QObject *parent)
    : QThread(parent), apiBase(vexlor_api), changeLogUrl_(changeLogUrl()), ownVersion(dashboardVersion)
{}

Check_Updates::~Check_Updates()
{
    // A check in progress ends within the web access's time limits.
    wait();
}

void Check_Updates::setServices(const QString &api, const QString &changeLog)
{
    apiBase = api;
    changeLogUrl_ = changeLog;
}

void Check_Updates::Check(bool show)
{
    Log::print(Log::Debug, "Check_Updates::Check");
    {
        QMutexLocker lock(&flagMutex);
        // A request to report only ever sets the flag, so Check(false) during a pending
        // Check(true) keeps the report.
        if (!showDialog)
            showDialog = show;
        // Decided under the lock: a run reads and clears the flag under the
        // same lock, so a request is either merged into the running check or
        // starts a new one, never lost.
        if (busy) {
            Log::print(Log::Debug, "Cannot start Check HV Updates. Already running!");
            return;
        }
        busy = true;
    }
    Log::print(Log::Debug, "Starting Check HV Updates");
    // busy is cleared before the signal is emitted, so a new request can arrive while the old run
    // is still finishing. start() does nothing on a running thread, hence the wait.
    wait();  // a run that has just reported ends at once
    start(QThread::InheritPriority);
}

void Check_Updates::run() { checkNow(); }

void Check_Updates::checkNow()
{
    getHVUpdateUrl();
    if (updateAvailable)
        getHVReadme();
    bool report;
    {
        QMutexLocker lock(&flagMutex);
        // The flag is read and cleared under the same lock as busy, so a report requested during
        // the run is delivered by this run.
        report = showDialog;
        showDialog = false;
        busy = false;
    }
    emit HVUpdatesChecked(report);
}

bool Check_Updates::isNewer(const QString &server, const QString &own)
{
    const QStringList a = server.split('.');
    const QStringList b = own.split('.');
    if (a.size() < 3 || b.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        const int x = a[i].toInt();  // not a number: 0
        const int y = b[i].toInt();
        if (x > y)
            return true;
        if (x < y)
            return false;
    }
    return false;
}

bool Check_Updates::getHVUpdateUrl()
{
    Log::print(Log::Debug, "Check HV version and updates");
    // Both flags are reset first so an earlier check's verdict never survives this one.
    updateAvailable = false;
    checkFailed = false;
    const QString url = apiBase + "version.txt?type=soft&platform=" + getApiPlatformName() + "&package=pack";
    QString version, downloadUrl;
    if (!getUpdateInfo(url, version, downloadUrl)) {
        Log::print(Log::Debug, "getHVUpdateUrl error, cannot get version info from API");
        checkFailed = true;
        return false;
    }
    if (version.split('.').size() < 3) {
        Log::print(Log::Debug, "getHVUpdateUrl error, invalid version format");
        checkFailed = true;
        return false;
    }
    if (ownVersion.split('.').size() < 3) {
        Log::print(Log::Debug, "getHVUpdateUrl error, invalid HV version");
        checkFailed = true;
        return false;
    }
    // newVersion and updateUrl are set even when the version is not newer.
    newVersion = version;
    updateUrl = downloadUrl;
    updateAvailable = isNewer(version, ownVersion);
    Log::print(Log::Debug, "Check HV version and updates finished");
    return updateAvailable;
}

bool Check_Updates::getUpdateInfo(const QString &url, QString &version, QString &downloadUrl)
{
    Log::print(Log::Debug, "getUpdateInfo from URL: " + url);
    WebAccess web;
    const QString reply = web.syncGet(url);
    Log::print(Log::Debug, "result = " + Log::capped(reply));
    if (reply.isEmpty()) {
        Log::print(Log::Debug, "getUpdateInfo error, cannot get info from API");
        return false;
    }
    // The reply must be exactly "version;address". Any further ';', including one inside the
    // address, rejects it.
    const QStringList parts = reply.split(';');
    if (parts.size() != 2) {
        Log::print(Log::Debug, "getUpdateInfo error, invalid reply format");
        return false;
    }
    version = parts[0];
    downloadUrl = parts[1];
    return true;
}

void Check_Updates::getHVReadme()
{
    WebAccess web;
    const QString text = web.syncGet(changeLogUrl_);
    // A fetch that yields a null string leaves an empty readme.
    readme = text.isNull() ? QString("") : text;
}
