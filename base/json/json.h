#pragma once
// The JSON kit: member tables, typed reading, compact / value / pretty writing.
#include "base/json/depth.h"
#include "base/json/error.h"
#include "base/json/read.h"
#include "base/json/schema.h"
#include "base/json/write.h"
