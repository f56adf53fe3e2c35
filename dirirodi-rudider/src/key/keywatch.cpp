#include "key/keywatch.h"

// Looks only among the window's direct children.
KeyWatch *KeyWatch::of(const QObject *window)
{
    return window ? window->findChild<KeyWatch *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}
