/*
 * Holds the one state object, built on the first call and shared by all callers.
 */
#include "zovwin/mainstate.h"

MainState& ZovWinState() {
    static MainState state;
    return state;
}
