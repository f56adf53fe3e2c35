// Test helper: finds a widget of a window or dialog the way a user does,
// by the object name its form gives it.
#ifndef DASHBOARD_TEST_NAMED_H
#define DASHBOARD_TEST_NAMED_H

#include <QObject>
#include <QString>

#include <stdexcept>
#include <string>

namespace dashboard::test {

// The object of class T named so among root's children (a widget of a
// window's form, found by the object name the form gives it). A name that
// no such object carries ends the test, naming what was looked for.
template <class T> T *named(const QObject &root, const QString &name)
{
    if (T *found = root.findChild<T *>(name))
        return found;
    throw std::runtime_error(std::string("no ") + T::staticMetaObject.className() + " named \"" + name.toStdString() +
                             "\" in " + root.objectName().toStdString());
}

}  // namespace dashboard::test

#endif
