// The key search behind the insert-key dialog of one key request (event 1).
//
// TokenSearchHandle is the token library's reader search of that request,
// shared by the event handler (which asks it once without waiting, to learn
// whether a dialog is needed at all, and reads the key it found) and by the
// search threads the dialog starts. KeySearchThread is one search run: it
// waits for the current key to go when the front end asked for another key,
// then for a key to turn up (up to the scaled 60 s), and ends the dialog with
// 1 (found) or -1 (gave up). TaskInsertTokenDialog is the insert-key dialog
// of a task: every showing of its window starts a new search thread.
#ifndef VXTOKEN_GUI_EVENTS_KEYSEARCH_H
#define VXTOKEN_GUI_EVENTS_KEYSEARCH_H

#include <atomic>
#include <memory>
#include <mutex>

#include "dialogs/InsertTokenDialog.h"
#include "threads/pthread/Runnable.h"
#include "vxtoken.h"

namespace VEXLOR {

// How long a search waits for a key before the dialog gives up (scaled like
// the dialogs' time-outs), and the step of the wait for a key's removal.
inline constexpr unsigned kKeySearchTimeoutMs = 60000;
inline constexpr long kRemovalStepMs = 2500;
// How long the event handler and the dialog wait for a search thread to end.
inline constexpr unsigned kKeySearchStopMs = 3000;

class TokenSearchHandle {
public:
    // Holds a reference on the context while it lives.
    explicit TokenSearchHandle(VXTokenContext context);
    ~TokenSearchHandle();
    TokenSearchHandle(const TokenSearchHandle &) = delete;
    TokenSearchHandle &operator=(const TokenSearchHandle &) = delete;

    // Opens the reader search unless it is open; false when it cannot be.
    bool open();
    // The next key the search has not reported, within ms (the library waits
    // at least 200 ms); NULL when none or cancelled. The info belongs to the
    // search and is remembered as found().
    TokenInfo *findNext(long ms);
    // Makes a running findNext return soon; from any thread.
    void cancel();
    // The last key findNext returned (valid while this handle lives).
    TokenInfo *found();
    VXTokenContext context() const { return ctx; }

private:
    VXTokenContext ctx;
    bool holdsContext = false;
    std::mutex lock;
    void *search = nullptr;
    std::atomic<TokenInfo *> lastFound{nullptr};
};

// The insert-key dialog's way to be ended by a search thread; cut when the
// dialog goes away, so a search that ends late reaches nothing.
class InsertDialogLink {
public:
    explicit InsertDialogLink(InsertTokenDialog *dialog) : dialog(dialog) {}
    void closeDialog(int value)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (dialog)
            dialog->closeDialog(value);
    }
    void cut()
    {
        std::lock_guard<std::mutex> guard(lock);
        dialog = nullptr;
    }

private:
    std::mutex lock;
    InsertTokenDialog *dialog;
};

class KeySearchThread : public Runnable {
public:
    KeySearchThread(std::shared_ptr<TokenSearchHandle> search, std::shared_ptr<InsertDialogLink> link);
    ~KeySearchThread() override;
    void run() override;
    // Ends the search soon without ending the dialog.
    void cancel() override;
    // 0 while searching, 1 a key was found, -1 the search gave up.
    int outcome() const { return result.load(); }

private:
    std::shared_ptr<TokenSearchHandle> search;
    std::shared_ptr<InsertDialogLink> link;
    std::atomic<bool> cancelled{false};
    std::atomic<int> result{0};
};

class TaskInsertTokenDialog : public InsertTokenDialog {
public:
    TaskInsertTokenDialog(VXTokenContext context, std::shared_ptr<TokenSearchHandle> search);
    ~TaskInsertTokenDialog() override;

    // Whether the user must be asked: always while the front end asks for
    // another key; otherwise only when no usable key is in a reader right
    // now. A usable key found here becomes the context's key (parameter 3).
    // On the task's thread.
    bool isDialogNeeded();

    // Stops the running search (up to ms) and starts no new one.
    void endSearch(unsigned ms);

protected:
    void startKeySearch() override;

private:
    std::shared_ptr<TokenSearchHandle> search;
    std::shared_ptr<InsertDialogLink> link;
    std::mutex threadLock;
    std::shared_ptr<KeySearchThread> current;
    bool searchEnded = false;
};

}  // namespace VEXLOR

#endif
