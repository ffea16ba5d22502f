// The main state together with the file engine's declarations.
#pragma once

#include "zovfile/zovfile.h"
#include "zovwin/mainstate.h"
