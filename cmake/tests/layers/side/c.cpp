#include "root/low/b.h"
#include "root/high/a.h"
