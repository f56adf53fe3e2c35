#include "key/smartphonetoken.h"
