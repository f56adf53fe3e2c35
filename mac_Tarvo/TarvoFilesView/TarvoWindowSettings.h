// The settings the windows read, taken once from the application's
// settings at start (tests fill them directly).
#ifndef TARVO_WINDOW_SETTINGS_H
#define TARVO_WINDOW_SETTINGS_H

#include "TarvoViewStates.h"

#include <QString>
#include <QUrl>

#include <cstdint>

struct TarvoWindowSettings {
    int32_t presentKeyMaxTime = 300;     // seconds to present the key; 0: no limit
    int32_t lostTokenDelayMaxTime = 15;  // grace seconds after a key loss; 0: none
    int32_t authorizationMaxTime = 180;  // seconds the access-code sheet waits
    int32_t showToolBar = 1;
    int32_t showHiddenItems = 0;
    int32_t drawerFolderTreeViewState = 0;
    QString helpURL = QStringLiteral("https://www.vexlor.com/support/documentation");
    TarvoLayoutSettings layout;

    static TarvoWindowSettings fromConfig();
};

// The Help menu's page: only an https address is opened; anything else
// gives the default page.
QUrl TarvoHelpURL(const QString &setting);

#endif
