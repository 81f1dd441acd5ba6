#pragma once
// The wire protocol: messages, events, machine descriptions, their records and helpers.
#include "runner/protocol/event.h"
#include "runner/protocol/machine.h"
#include "runner/protocol/records.h"
#include "runner/protocol/split.h"
#include "runner/protocol/wire.h"
