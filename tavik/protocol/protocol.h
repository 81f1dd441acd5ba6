#pragma once
// The wire protocol: messages, events, machine descriptions, their records and helpers.
#include "tavik/protocol/event.h"
#include "tavik/protocol/machine.h"
#include "tavik/protocol/records.h"
#include "tavik/protocol/split.h"
#include "tavik/protocol/wire.h"
