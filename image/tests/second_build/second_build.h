// The second reader build's storage and first-error state, for tests.
#pragma once

#include "image_types.h"

#include <string>

namespace zovimg::second {

_STORAGE_DATA_* Storage();
// The first report since the last clear; later ones do not replace it.
const std::u16string& FirstError();
void ClearFirstError();

}  // namespace zovimg::second
