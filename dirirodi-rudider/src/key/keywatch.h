// The signal that the key was taken away, for the questions about the key
// that must close with it. The main window keeps one among its children and
// relays its own noToken() to it, so code that knows the window only as a
// parent widget can still listen.
#ifndef DASHBOARD_KEYWATCH_H
#define DASHBOARD_KEYWATCH_H

#include <QObject>

class KeyWatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The watch that window keeps as a direct child; null when it keeps
    // none (or window is null).
    static KeyWatch *of(const QObject *window);

signals:
    void noToken();
};

#endif
