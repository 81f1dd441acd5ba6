// Product code reaching into test code.
#include "lo/tests/t.h"
