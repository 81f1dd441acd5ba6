// The driver interface is header-only; this unit keeps it compiled on its own.
#include "runner/drivers/driver.h"
