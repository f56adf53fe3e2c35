// A text that a history record carries only now and then (what a pending-
// operation name or an id prefix decodes to). It reads like an optional
// string, but an unset text is a single null pointer: a history holds many
// thousands of records, most of which set none of these texts, and every
// byte of a record is written for each of them as the history is loaded.
#ifndef TARVO_OPTIONAL_TEXT_H
#define TARVO_OPTIONAL_TEXT_H

#include <string>

#include "TarvoBoxedOptional.h"

namespace halvane::history {

using TarvoOptionalText = TarvoBoxedOptional<std::string>;

}  // namespace halvane::history

#endif
