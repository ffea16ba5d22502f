// Every header of the core services library.
#pragma once

#include "zovpub/console_pipe.h"
#include "zovpub/crc32.h"
#include "zovpub/des.h"
#include "zovpub/dump.h"
#include "zovpub/errors.h"
#include "zovpub/heap.h"
#include "zovpub/ini.h"
#include "zovpub/lang.h"
#include "zovpub/runs.h"
#include "zovpub/thread_gui.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"
#include "zovpub/vss.h"
#include "zovpub/xml.h"
