// A folder outside every layer.
#include "other/c.h"
// Headers outside the tree are not ours to order.
#include "nowhere/d.h"
#include <vector>
