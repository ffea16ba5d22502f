/*
 * Offers the origin option for archive kind 2 alone and drops the wish for it otherwise.
 */
#include "zovwin/resdest.h"

OriginChoice ZovOriginChoice(int archiveKind, bool wantOrigin) {
    OriginChoice c;
    c.enabled = archiveKind == 2;
    c.origin = c.enabled && wantOrigin;
    return c;
}
