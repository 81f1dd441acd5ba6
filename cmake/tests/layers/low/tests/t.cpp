#include "root/high/a.h"
