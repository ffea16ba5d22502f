// The main state together with the file engine's declarations: both name a work type
// ZOV_WORK_VALIDATE (the engine's work object 2, the wizard's work type 3). Here the wizard's is
// ZOV_WIZ_VALIDATE.
#pragma once

#include "zovfile/zovfile.h"

#define ZOV_WORK_VALIDATE ZOV_WIZ_VALIDATE
#include "zovwin/mainstate.h"
#undef ZOV_WORK_VALIDATE
