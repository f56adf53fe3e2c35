// Menus and panels in the live window tests: an item found by its title,
// the menu the local pane opens on a right click, and the open panel's answer.
#ifndef TARVO_LIVE_MENUS_H
#define TARVO_LIVE_MENUS_H

#include "LeftOutlineViewController.h"
#include "live_pump.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QTreeView>

#include <string>

namespace tarvolive {

// The item of that title in the menu or in one of its submenus.
inline QAction *actionTitled(QMenu *menu, const QString &title)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == title && !a->menu())
            return a;
        if (a->menu())
            if (QAction *inner = actionTitled(a->menu(), title))
                return inner;
    }
    return nullptr;
}

// The local pane's row of a path below the shown folder, -1 when none shows it.
inline int localRow(const LeftOutlineViewController &local, const std::string &path)
{
    const auto nodes = local.visibleNodes();
    for (size_t row = 0; row < nodes.size(); ++row)
        if (nodes[row]->fileObject() && nodes[row]->fileObject()->path() == path)
            return int(row);
    return -1;
}

// Right-clicks the local pane's outline at a point as the user does; the
// menu that shows and its enabled item of that title.
inline void openLocalMenu(QTreeView *view, const QPoint &at, const QString &title, QMenu *&menu, QAction *&item)
{
    menu = nullptr;
    item = nullptr;
    emit view->customContextMenuRequested(at);
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (QMenu *m : view->findChildren<QMenu *>())
                if (m->isVisible())
                    menu = m;
            return menu != nullptr;
        },
        5000))
        << "no menu showed";
    item = actionTitled(menu, title);
    ASSERT_TRUE(item) << "no item " << title.toStdString();
    ASSERT_TRUE(item->isEnabled()) << title.toStdString();
}

// Chooses the entries in the open panel that shows (names in its folder)
// and presses its accept button; what the acceptance starts is left to the
// caller to wait for.
inline bool answerPanel(const std::string &folder, const QStringList &names)
{
    QFileDialog *panel = pumpUntilShown<QFileDialog>();
    if (!panel) {
        ADD_FAILURE() << "no open panel showed";
        return false;
    }
    panel->setDirectory(QString::fromStdString(folder));
    auto *field = panel->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!field) {
        ADD_FAILURE() << "the open panel has no name field";
        return false;
    }
    QStringList quoted;
    for (const QString &n : names)
        quoted << (names.size() == 1 ? n : QLatin1Char('"') + n + QLatin1Char('"'));
    field->setText(quoted.join(QLatin1Char(' ')));
    // As its accept button does.
    QMetaObject::invokeMethod(panel, "accept");
    return true;
}

}  // namespace tarvolive

#endif
