#include "common/service_addresses.h"

#include <QUrl>

#include "app/testhooks.h"

namespace {

// A test build's address of a service when it names an https URL with a
// host (tests point the dashboard at simulated services so); otherwise the
// compiled-in one.
QString serviceBase(TestHook hook, const char *builtIn)
{
    const QByteArray value = testHook(hook);
    if (!value.isEmpty()) {
        const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == "https" && !url.host().isEmpty()) {
            QString text = url.toString();
            if (!text.endsWith('/'))
                text += '/';
            return text;
        }
    }
    return QString::fromLatin1(builtIn);
}

}  // namespace

const QString dashboardVersion = "3.4.552";
const QString vexlor_api = serviceBase(TestHook::ApiBase, "https://reports.vexlor.com/api/");
const QString changelog_host = serviceBase(TestHook::ChangelogBase, "https://www.vexlor.com/");
const QString keyservice_host = serviceBase(TestHook::KeyServiceBase, "https://keys.vexlor.com/");
const QString productStr = "Vexlor Halvane";
const QString tarvoGuideLink = "https://www.vexlor.com/documentation/VexlorTarvoStorageMac.pdf";
const QString quilletGuideLink = "https://www.vexlor.com/docs/Quillet/";
const QString HVHelpLink = "https://www.vexlor.com/docs/Halvane/";
