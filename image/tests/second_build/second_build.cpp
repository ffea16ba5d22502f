/*
 * Keeps one process-wide storage object and one error text behind a separate flag, so even an
 * empty report blocks later ones until ClearFirstError reopens it.
 */
#include "second_build.h"

#include "zov_reader_config.h"

namespace zovimg::second {
namespace {
_STORAGE_DATA_ g_storage;
std::u16string g_first;
bool g_set = false;
}  // namespace

_STORAGE_DATA_* Storage() {
    return &g_storage;
}
const std::u16string& FirstError() {
    return g_first;
}
void ClearFirstError() {
    g_first.clear();
    g_set = false;
}

namespace cfg {
void ReportError(const std::u16string& text) {
    if (g_set)
        return;
    g_set = true;
    g_first = text;
}
}  // namespace cfg

}  // namespace zovimg::second
