/*
 * Defines the shared control interface pointer, which starts out null.
 */
#include "zovpub2/zovctrl.h"

IZovCtrl* g_pCtrl = nullptr;
