// Every header of the UI library.
#pragma once

#include "zovui/base.h"
#include "zovui/buttons.h"
#include "zovui/checktree.h"
#include "zovui/flat.h"
#include "zovui/menu.h"
#include "zovui/msgbox.h"
#include "zovui/notify.h"
#include "zovui/panel.h"
#include "zovui/resize.h"
#include "zovui/shelltree.h"
#include "zovui/skin.h"
#include "zovui/splitter.h"
#include "zovui/winpe.h"
#include "zovui/zovui.h"
