// The parts of the files view beside the storage pane: the local pane in
// the split's left half, the footer, the network-operations drawer, the
// navigation history behind Back and Forward, the context-menu commands,
// the confirmations they ask and the information popover.
#ifndef TARVO_FILES_VIEW_PARTS_H
#define TARVO_FILES_VIEW_PARTS_H

#include <QObject>

#include <memory>

class TarvoCommandOperations;

class AppDelegate;
class FilesViewController;
class LeftOutlineViewController;
class NetworkOperationsViewController;
class QVBoxLayout;
class TarvoCommandActions;
class TarvoConfirmations;
class TarvoFooter;
class TarvoInfoPopover;
class TarvoNavigation;

class TarvoFilesViewParts : public QObject {
    Q_OBJECT
public:
    // Builds the parts into the files view's layout (the footer at its end);
    // their storage work goes through operations, the storage pane's too.
    TarvoFilesViewParts(FilesViewController &files, AppDelegate &delegate, QVBoxLayout *layout,
                        TarvoCommandOperations &operations);
    ~TarvoFilesViewParts() override;

    TarvoNavigation &navigation() { return *navigation_; }
    TarvoCommandActions &commands() { return *commands_; }
    TarvoConfirmations &confirmations() { return *confirmations_; }
    TarvoFooter &footer() { return *footer_; }
    LeftOutlineViewController &localPane() { return *localPane_; }
    NetworkOperationsViewController &networkDrawer() { return *drawer_; }
    TarvoInfoPopover &infoPopover() { return *popover_; }

private:
    std::unique_ptr<TarvoNavigation> navigation_;
    std::unique_ptr<TarvoConfirmations> confirmations_;
    std::unique_ptr<TarvoCommandActions> commands_;
    std::unique_ptr<TarvoInfoPopover> popover_;
    std::unique_ptr<LeftOutlineViewController> localPane_;
    std::unique_ptr<NetworkOperationsViewController> drawer_;
    TarvoFooter *footer_ = nullptr;
};

#endif
