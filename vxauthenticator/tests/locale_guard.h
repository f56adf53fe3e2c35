// Switches the calling thread's LC_CTYPE for a test; the process-wide
// locale is left alone.
#pragma once

#include <locale.h>

class ThreadLocale {
public:
    explicit ThreadLocale(const char *name)
        : locale_(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))),
          previous_(locale_ ? uselocale(locale_) : static_cast<locale_t>(0))
    {}
    ~ThreadLocale()
    {
        if (locale_) {
            uselocale(previous_);
            freelocale(locale_);
        }
    }
    bool ok() const { return locale_ != static_cast<locale_t>(0); }

private:
    locale_t locale_;
    locale_t previous_;
};
