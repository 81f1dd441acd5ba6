// A relative path that climbs into a later layer.
#include "../hi/b.h"
// One within its own folder is fine.
#include "a.h"
