// Device: the device record with its active rules and JSON forms; includes
// DeviceRecord.h, ActiveRules.h and DeviceJson.h.
//
// Thread-safety: see the included headers.
#pragma once

#include "db/ActiveRules.h"
#include "db/DeviceJson.h"
#include "db/DeviceRecord.h"
