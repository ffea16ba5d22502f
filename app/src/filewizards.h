// The archive, date, file, option and restore pages for a wizard's page sequence.
#pragma once

#include <memory>

#include "zovui/base.h"
#include "zovwin/wizflow.h"

// The page for a place in a work type's sequence; null for the pages built elsewhere.
std::unique_ptr<CZovPage> ZovWinMakeArchivePage(int workType, WizPage page, BOOL task = FALSE);
