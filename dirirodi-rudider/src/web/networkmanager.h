// The user's proxy setting (stored by the network session layer, where the
// token library's own connections read it) applied to the dashboard's
// network access as the application-wide proxy.
#ifndef DASHBOARD_NETWORKMANAGER_H
#define DASHBOARD_NETWORKMANAGER_H

#include <QNetworkAccessManager>
#include <QString>

struct ProxyConfig {
    QString host;
    QString port;
    bool enabled = false;
};

class DashboardNetworkManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit DashboardNetworkManager(QObject *parent = nullptr);

    static ProxyConfig readProxySettings();
    // "host:port", or "[address]:port" for an IPv6 address; the port is the
    // text after the last colon. false (config untouched) without a colon.
    static bool parseSettings(ProxyConfig *config, QString text, unsigned enabled);
    // Stores the setting as the session layer keeps it; false when it could
    // not be stored.
    static bool writeProxySettings(const ProxyConfig &config);
    // Applies the setting to the whole process: an HTTP proxy when enabled
    // with a host and a port from 1 to 65535, else none.
    static void SetupProxy(ProxyConfig config);
    // The port as a number, 0 when the text is not a port number.
    static quint16 portNumber(const QString &port);
    void UpdateProxy();
};

ProxyConfig PAC();

#endif
