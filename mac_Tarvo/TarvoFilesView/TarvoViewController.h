// Bases of the window controllers: a controller owns one view (a QWidget
// made on first use), puts it into a container that it then fills, and
// takes it out again.
#ifndef TARVO_VIEW_CONTROLLER_H
#define TARVO_VIEW_CONTROLLER_H

#include "TarvoCoreObject.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <mutex>

class FilesViewController;

class TarvoViewController : public QObject {
    Q_OBJECT
public:
    explicit TarvoViewController(QObject *parent = nullptr) : QObject(parent) {}
    ~TarvoViewController() override;

    QWidget *view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // Adds the view to the container, filling it and following its size; a
    // missing container gives the view an empty frame.
    virtual void addToSuperview(QWidget *container);
    // Takes the view out of its container (the argument is not looked at).
    virtual void removeFromSuperview(QWidget *container);
    virtual void controllerWillTerminate() {}
    // The storage root (none before the first authentication).
    virtual TarvoTreeNodePtr root();
    virtual bool isTrashView() { return false; }

protected:
    // Makes the view; called once.
    virtual QWidget *loadView() = 0;

private:
    QPointer<QWidget> view_;
};

// Base of the pane controllers: the files view that made it and the
// one-time set-up flag of their view loading.
class TarvoFilesController : public TarvoViewController {
    Q_OBJECT
public:
    explicit TarvoFilesController(FilesViewController *owner, QObject *parent = nullptr);
    bool initialized() const;
    void setInitialized(bool flag);
    FilesViewController *filesViewController() const { return filesViewController_; }

protected:
    // The pane's set-up runs once, under the controller's lock.
    template <typename F> void setUpOnce(F &&setUp)
    {
        std::lock_guard lock(setUpMutex_);
        if (initialized_)
            return;
        setUp();
        initialized_ = true;
    }

private:
    FilesViewController *filesViewController_;
    mutable std::recursive_mutex setUpMutex_;
    bool initialized_ = false;
};

#endif
