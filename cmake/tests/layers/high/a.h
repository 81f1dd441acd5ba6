#include "root/low/b.h"
#include "root/gone/e.h"
