#include "smartphonetoken.h"
