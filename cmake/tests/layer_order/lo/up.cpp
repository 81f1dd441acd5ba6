// A lower layer reaching up.
#include "hi/b.h"
