// Test code may use any layer.
#include "hi/b.h"
#include "lo/tests/t.h"
