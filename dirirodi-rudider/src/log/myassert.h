// The dashboard's assertion: a false condition is a critical error.
#ifndef DASHBOARD_MYASSERT_H
#define DASHBOARD_MYASSERT_H

#include "log/log.h"

#define MY_ASSERT(condition)                                                                                           \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            criticalMessage(QString("ASSERTION FAILED AT %1:%2").arg(__FILE__).arg(__LINE__));                         \
    } while (0)

#endif
