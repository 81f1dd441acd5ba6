#pragma once
#include "root/high/a.h"
