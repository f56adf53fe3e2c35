// Menus in the live window tests: an item found by its title, and the menu
// the local pane opens on a right click.
#ifndef TARVO_LIVE_MENUS_H
#define TARVO_LIVE_MENUS_H

#include "LeftOutlineViewController.h"
#include "live_pump.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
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

}  // namespace tarvolive

#endif
