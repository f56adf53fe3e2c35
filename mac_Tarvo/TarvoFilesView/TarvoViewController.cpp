/*
 * Creates a controller's view lazily through loadView, puts it into a container's layout and takes
 * it out again. A container without a layout gets a zero-margin vertical one. The destructor
 * deletes the view only when no parent widget owns it. The files controller adds a set-up flag
 * guarded by its mutex.
 */
#include "TarvoViewController.h"
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"

#include <QLayout>
#include <QVBoxLayout>

// QPointer reads null once the widget is destroyed elsewhere, so an already-deleted view is not
// deleted twice; a parented view is left for its parent to destroy.
TarvoViewController::~TarvoViewController()
{
    // A view that sits in no container is ours to delete.
    if (view_ && !view_->parentWidget())
        delete view_.data();
}

QWidget *TarvoViewController::view()
{
    if (!view_)
        view_ = loadView();
    return view_;
}

void TarvoViewController::addToSuperview(QWidget *container)
{
    QWidget *v = view();
    if (!container) {
        v->setParent(nullptr);
        v->setGeometry(QRect());
        return;
    }
    QLayout *layout = container->layout();
    // An existing layout is reused, so the view joins whatever widgets the container already
    // holds.
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(v);
    // The geometry is matched to the container at once, before the layout next runs.
    v->setGeometry(container->rect());
    v->show();
}

void TarvoViewController::removeFromSuperview(QWidget *)
{
    if (!view_)
        return;
    // After this the view is a hidden top-level widget, which the destructor above will delete.
    if (QWidget *parent = view_->parentWidget(); parent && parent->layout())
        parent->layout()->removeWidget(view_);
    view_->hide();
    view_->setParent(nullptr);
}

TarvoTreeNodePtr TarvoViewController::root() { return TarvoWindowsCoreShared().tarvoRoot(); }

TarvoFilesController::TarvoFilesController(FilesViewController *owner, QObject *parent)
    : TarvoViewController(parent), filesViewController_(owner)
{}

bool TarvoFilesController::initialized() const
{
    // The mutex is recursive, so a setUpOnce callback may call initialized or setInitialized on
    // the same thread without deadlock.
    std::lock_guard lock(setUpMutex_);
    return initialized_;
}

void TarvoFilesController::setInitialized(bool flag)
{
    std::lock_guard lock(setUpMutex_);
    initialized_ = flag;
}
