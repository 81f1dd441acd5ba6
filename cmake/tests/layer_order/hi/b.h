#pragma once
#include "lo/a.h"
