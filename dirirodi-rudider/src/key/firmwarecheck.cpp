/*
 * Decides whether the key's firmware is current and, if the user agrees, updates it. The published
 * sefw and mcfw versions must already be in their fields, read by run() in fetch mode on this
 * object's thread; NeedUpdateToken returns at once while either is empty. On the GUI thread,
 * NeedUpdateToken finds the first key and compares the key's status record with those versions. It
 * then asks the user, opens the key and restarts the thread in update mode while a box without
 * buttons waits. The worker's updateFinished closes that box, so the check returns only after the
 * update has ended.
 */
#include "key/firmwarecheck.h"

#include <QApplication>
#include <QMessageBox>

#include "common/service_addresses.h"
#include "log/log.h"
#include "web/webaccess.h"

namespace {

// Shown both under the update question and in the wait box.
const char kInformativeText[] =
    "Update procedure can take about 5-15 minutes. \nPlease do not remove your key untill end of operation";

}  // namespace

TokenUpdateKeyApi TokenUpdateKeyApi::system()
{
    return TokenUpdateKeyApi{&vxtoken_initSearch,     &vxtoken_findNextToken, &vxtoken_destroySearch,
                             &vxtoken_getTokenStatus, &vxtoken_openToken,     &vxtoken_closeToken,
                             &vxtoken_getContext,     &vxtoken_setParam,      &vxtoken_vadidiOperation,
                             &vxtoken_freeResult,     &vxtoken_releaseContext};
}

// The first field always prints at least one byte, so an info10Length of 0 still gives info10[0],
// e.g. "2". Both lengths are capped at their arrays. With info18Length 0 the build is 0, giving
// "2.0". Each byte shifts the earlier ones up by eight bits, so a fifth byte pushes the first one
// out of the 32 bits.
QString keySefwVersion(const VXTokenStatus &status)
{
    // The first byte is always part of the version, even of an empty field.
    const size_t firstLength = std::min<size_t>(std::max<size_t>(status.info10Length, 1), sizeof status.info10);
    QStringList parts;
    for (size_t i = 0; i < firstLength; ++i)
        parts << QString::number(status.info10[i]);
    quint32 build = 0;
    const size_t secondLength = std::min<size_t>(status.info18Length, sizeof status.info18);
    for (size_t i = 0; i < secondLength; ++i)
        build = (build << 8) | status.info18[i];
    return parts.join('.') + "." + QString::number(build);
}

QString keyMcfwVersion(const VXTokenStatus &status)
{
    // qstrnlen stops at the array's end when the text has no terminating zero.
    return QString::fromUtf8(status.extraText, static_cast<int>(qstrnlen(status.extraText, sizeof status.extraText)));
}

TokenUpdate::TokenUpdate(QObject *parent) : TokenUpdate(parent, TokenUpdateKeyApi::system()) {}

TokenUpdate::TokenUpdate(QObject *parent, const TokenUpdateKeyApi &keyApi)
    : QThread(parent), apiBase(vexlor_api), api(keyApi)
{
    // The default question is a modal OK/Cancel box, and only OK counts as consent. askUpdate is a
    // public function object, so a caller can put its own question in its place.
    askUpdate = [](QWidget *parent) {
        QMessageBox box(parent);
        box.setWindowTitle(tr("%1: Update VEXLOR Key").arg("Vexlor Dashboard"));
        box.setText("Your Key is outdated. Do you want to update your Key?");
        box.setInformativeText(kInformativeText);
        box.setStandardButtons(QMessageBox::Cancel | QMessageBox::Ok);
        return box.exec() == QMessageBox::Ok;
    };
}

// Blocks until a running fetch or update has ended, so the thread object is never destroyed while
// it runs.
TokenUpdate::~TokenUpdate() { wait(); }

QString TokenUpdate::fetchVersion(const QString &package)
{
    WebAccess web;
    // A blocking request on the calling thread. The version is the text before the first ';', or
    // the whole reply when there is none. An empty reply gives an empty version, which
    // NeedUpdateToken treats as unknown.
    const QString text = web.syncGet(apiBase + "version.txt?package=" + package + "&platform=hard");
    return text.section(';', 0, 0);
}

void TokenUpdate::run()
{
    // Fetch mode only fills the two version fields. Any mode other than fetch or update does
    // nothing.
    if (mode == kModeFetch) {
        sefwVersion = fetchVersion("sefw");
        mcfwVersion = fetchVersion("mcfw");
        return;
    }
    if (mode != kModeUpdate)
        return;
    Log::print(Log::Debug, "Update Token");
    VXTokenContext context = api.getContext();
    api.setParam(context, VXTOKEN_PARAM_TOKEN_HANDLE, tokenHandle);
    // The library runs the upgrade on the key whose handle was set on this context just above.
    VXTokenResult result = api.vadidiOperation(context, "upgradecode", nullptr);
    // The message is copied before freeResult releases the result; a null message becomes empty.
    const QString message = QString::fromUtf8(result.message ? result.message : "");
    Log::print(Log::Debug, QString("Update Token result: %1 %2").arg(result.status).arg(message));
    // updateFinished comes first because it is what closes the wait box in NeedUpdateToken. The
    // box lives in the GUI thread, so the signal reaches it queued.
    emit updateFinished();
    emit updateResult(result.status, message);
    api.freeResult(result);
    api.releaseContext(context);
    // The key that NeedUpdateToken opened is closed here, and the handle is cleared.
    api.closeToken(tokenHandle);
    tokenHandle = nullptr;
}

bool TokenUpdate::NeedUpdateToken()
{
    void *search = api.initSearch();
    Log::print(Log::Debug, "checkTokenUpdate vxtoken_findNextToken");
    TokenInfo *info = api.findNextToken(search, kSearchTimeoutMs);
    Log::print(Log::Debug, "checkTokenUpdate vxtoken_findNextToken -- END");
    // Every exit goes through end, which frees the search and returns false, so the search is
    // destroyed exactly once on each path.
    const auto end = [&] {
        api.destroySearch(search);
        return false;
    };
    if (!info)
        return end();
    // Without the published versions nothing says the key is outdated; a
    // lengthy firmware update is never proposed on a failed fetch.
    if (sefwVersion.isEmpty() || mcfwVersion.isEmpty()) {
        Log::print(Log::Debug, "checkTokenUpdate: published firmware versions unknown");
        return end();
    }
    const VXTokenStatus status = api.getTokenStatus(info, nullptr, nullptr);
    if (keySefwVersion(status) == sefwVersion && keyMcfwVersion(status) == mcfwVersion)
        return end();
    if (!askUpdate || !askUpdate(nullptr))
        return end();
    Log::print(Log::Debug, "Starting token update procedure");
    // A thread that is still running, from a fetch or an earlier update, cannot be started again.
    if (isRunning()) {
        Log::print(Log::Error, "Can't start token upgrade process already running");
        return end();
    }
    tokenHandle = api.openToken(info);
    if (!tokenHandle) {
        // Without the key the operation would run on no key at all.
        Log::print(Log::Error, "checkTokenUpdate: the key cannot be opened");
        return end();
    }
    QMessageBox box;
    box.setStandardButtons(QMessageBox::NoButton);
    // Rejecting the box ends box.exec below. The box has no buttons, so normally only this signal
    // closes it.
    connect(this, &TokenUpdate::updateFinished, &box, &QMessageBox::reject);
    box.setWindowTitle(tr("Vexlor Dashboard"));
    box.setText("Updating token. Please wait");
    box.setInformativeText(kInformativeText);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The mode is set before start so that run() takes the update branch.
    mode = kModeUpdate;
    start(QThread::InheritPriority);
    box.exec();
    QApplication::restoreOverrideCursor();
    return end();
}
