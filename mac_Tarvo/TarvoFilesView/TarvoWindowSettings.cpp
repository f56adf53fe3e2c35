#include "TarvoWindowSettings.h"

#include "TarvoConfig.h"

// Fills the window settings from the shared configuration by key and checks the help address.
TarvoWindowSettings TarvoWindowSettings::fromConfig()
{
    const TarvoConfig &c = TarvoConfig::sharedInstance();
    TarvoWindowSettings s;
    // Every integer field is overwritten here, so the struct's defaults stand only when settings
    // are built directly.
    s.presentKeyMaxTime = c.intForKey("presentKeyMaxTime");
    s.lostTokenDelayMaxTime = c.intForKey("lostTokenDelayMaxTime");
    s.authorizationMaxTime = c.intForKey("authorizationMaxTime");
    s.showToolBar = c.intForKey("showToolBar");
    s.showHiddenItems = c.intForKey("showHiddenItems");
    s.drawerFolderTreeViewState = c.intForKey("drawerFolderTreeViewState");
    // The default help address is used when the key has no string value.
    s.helpURL = QString::fromStdString(c.stringForKey("helpURL").value_or(TarvoConfig::kDefaultHelpURL));
    s.layout.defaulWindowWidth = c.intForKey("defaulWindowWidth");
    s.layout.defaulWindowHeight = c.intForKey("defaulWindowHeight");
    s.layout.drawerFolderTreeViewMinSize = c.intForKey("drawerFolderTreeViewMinSize");
    s.layout.drawerFolderTreeViewSize = c.intForKey("drawerFolderTreeViewSize");
    s.layout.drawerNetworkOperationsSize = c.intForKey("drawerNetworkOperationsSize");
    return s;
}

QUrl TarvoHelpURL(const QString &setting)
{
    // The string is trimmed of surrounding whitespace. StrictMode leaves a malformed string
    // invalid rather than repaired. Anything but https with a non-empty host, such as an http
    // address, falls back to the default.
    const QUrl url(setting.trimmed(), QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return url;
    return QUrl(QString::fromLatin1(TarvoConfig::kDefaultHelpURL));
}
