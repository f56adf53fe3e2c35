// The suite update check: asks the maker's reporting API whether a newer
// package than the running dashboard exists and, when one does, fetches its
// change log. The network work runs on the object's own thread.
#ifndef DASHBOARD_CHECK_UPDATES_H
#define DASHBOARD_CHECK_UPDATES_H

#include <QMutex>
#include <QString>
#include <QThread>

class Check_Updates : public QThread {
    Q_OBJECT
public:
    // How often the window asks for an automatic check.
    static constexpr int kCheckIntervalMs = 86400000;

    explicit Check_Updates(QObject *parent = nullptr);
    ~Check_Updates() override;

    // Starts a check unless one runs; a request to report (showDialog) is
    // merged into a running check and never withdrawn by a later automatic
    // one.
    void Check(bool showDialog);

    // Read by the window after HVUpdatesChecked.
    QString updateUrl;
    QString newVersion;
    QString readme;
    bool updateAvailable = false;
    bool showDialog = false;
    // Set when the last check could not reach a verdict (network failure,
    // a reply of the wrong form): a check the user asked for tells the user
    // so instead of "up to date".
    bool checkFailed = false;

    // The services asked; the maker's by default.
    void setServices(const QString &apiBase, const QString &changeLog);
    // The version compared against; the dashboard's own by default.
    void setOwnVersion(const QString &version) { ownVersion = version; }

    // One check, on the calling thread (run() calls it).
    void checkNow();
    bool getHVUpdateUrl();
    bool getUpdateInfo(const QString &url, QString &version, QString &downloadUrl);
    void getHVReadme();

    // Whether the server's version is newer than own, comparing the first
    // three dot-separated parts as numbers (a part that is no number counts
    // as 0); false when either has fewer than three parts.
    static bool isNewer(const QString &server, const QString &own);

signals:
    void HVUpdatesChecked(bool showDialog);

protected:
    void run() override;

private:
    // Guards showDialog between the window's requests and the end of a run.
    QMutex flagMutex;
    bool busy = false;
    QString apiBase;
    QString changeLogUrl_;
    QString ownVersion;
};

#endif
