// A pairing thread of the dashboard's smartphone key support; declared for
// its signals only.
#ifndef DASHBOARD_SMARTPHONETOKEN_H
#define DASHBOARD_SMARTPHONETOKEN_H

#include <QThread>

class SmartphoneToken : public QThread {
    Q_OBJECT
signals:
    void donePairing();
    void pairingError();
};

#endif
