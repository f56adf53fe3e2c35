/*
 * Reads, stores and applies the proxy setting that the session layer keeps as one "host:port" text
 * with a separate enabled flag. readProxySettings fetches the text with vexlorpc_get_proxy and
 * splits it with parseSettings. writeProxySettings builds the same text back, bracketing an IPv6
 * host so parseSettings can split it again. SetupProxy sets the process-wide application proxy and
 * UpdateProxy sets this manager's own; both use the proxy only when usable() holds, and otherwise
 * none.
 */
#include "web/networkmanager.h"

#include <stdlib.h>

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrl>

#include "log/log.h"
#include "vexlorns_proxy.h"

namespace {

bool usable(const ProxyConfig &config)
{
    // Port "0" or "8080x" makes the setting unusable, which means no proxy is used even when it is
    // enabled.
    return config.enabled && !config.host.isEmpty() && DashboardNetworkManager::portNumber(config.port) != 0;
}

}  // namespace

DashboardNetworkManager::DashboardNetworkManager(QObject *parent) : QNetworkAccessManager(parent) {}

quint16 DashboardNetworkManager::portNumber(const QString &port)
{
    bool ok = false;
    const uint value = port.toUInt(&ok, 10);
    // Digits only: no sign, no blanks; a number beyond 65535 is no port.
    for (QChar c : port) {
        if (!c.isDigit())
            return 0;
    }
    return ok && value >= 1 && value <= 65535 ? static_cast<quint16>(value) : 0;
}

ProxyConfig DashboardNetworkManager::readProxySettings()
{
    Log::print(Log::Debug, "Read proxy settings");
    ProxyConfig result;
    QString text;
    char *stored = nullptr;
    int flag = 0;
    // A return of 0 counts as success, and the returned text is released with free(). On failure
    // text stays empty, parseSettings finds no colon, and the default disabled config is returned.
    if (vexlorpc_get_proxy(0, &stored, &flag) == 0) {
        text = QString::fromUtf8(stored);
        free(stored);
        Log::print(Log::Debug, tr("Proxy config string user: %1").arg(text));
    }
    if (!parseSettings(&result, text, static_cast<unsigned>(flag)))
        Log::print(Log::Debug, "Cannot read proxy settings");
    return result;
}

bool DashboardNetworkManager::parseSettings(ProxyConfig *config, QString text, unsigned enabled)
{
    QString host, port;
    if (text.startsWith('[')) {
        const int close = text.indexOf("]:");
        if (close < 0)
            return false;
        // For "[::1]:8080", close is 4, so host is "::1" and port is "8080"; an address in
        // brackets may hold colons of its own.
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        // The last colon splits the text: "proxy:3128" gives "proxy" and "3128".
        const int colon = text.lastIndexOf(':');
        if (colon < 0)
            return false;
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    config->enabled = enabled != 0;
    config->port = port;
    config->host = host;
    return true;
}

bool DashboardNetworkManager::writeProxySettings(const ProxyConfig &config)
{
    // A host with a colon gets brackets so the stored text reads back through the bracket branch
    // of parseSettings.
    const QString host = config.host.contains(':') ? "[" + config.host + "]" : config.host;
    const QByteArray text = QString("%1:%2").arg(host, config.port).toUtf8();
    return vexlorpc_set_proxy(1, text.constData(), config.enabled ? 1 : 0) == 0;
}

void DashboardNetworkManager::SetupProxy(ProxyConfig config)
{
    if (usable(config)) {
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, config.host, portNumber(config.port)));
        return;
    }
    // A usable setting has returned above. Here an enabled but unusable one is logged, and every
    // connection goes direct.
    if (config.enabled)
        Log::print(Log::Debug, QString("Proxy not used: \"%1\" is not a port number").arg(config.port));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void DashboardNetworkManager::UpdateProxy()
{
    const ProxyConfig config = readProxySettings();
    if (usable(config)) {
        Log::print(Log::Debug,
                   QString("Created QNetworkAccessManager using proxy %1:%2").arg(config.host, config.port));
        // Sets only this manager's proxy, from a fresh read of the stored setting; SetupProxy sets
        // the proxy for the whole application.
        setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy, config.host, portNumber(config.port)));
    } else {
        setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

ProxyConfig PAC()
{
    (void)QNetworkProxyFactory::systemProxyForQuery(
        QNetworkProxyQuery(QUrl("https://www.vexlor.com/"), QNetworkProxyQuery::UrlRequest));
    ProxyConfig result;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(
        QNetworkProxyQuery(QUrl("vadidi.vexlor.com"), QNetworkProxyQuery::UrlRequest));
    // The system proxies found for the host are only logged; result keeps its defaults.
    for (const QNetworkProxy &proxy : proxies)
        Log::print(Log::Debug, QString("PAC Proxy: %1:%2").arg(proxy.hostName()).arg(proxy.port()));
    return result;
}
