// "Original location" is offered, and stays ticked, only for file archives.
#include "zovwin/resdest.h"

#include <gtest/gtest.h>

TEST(OriginChoice, TickedOnlyWhereItApplies) {
    // Kind 2 is the only one here that enables the choice, and origin then follows want. For kinds
    // 3 and 0 origin is false even when it was wanted.
    const struct {
        int kind;
        bool want, enabled, origin;
    } rows[] = {
        {2, true, true, true},    {2, false, true, false}, {3, true, false, false},
        {3, false, false, false}, {0, true, false, false},
    };
    for (const auto& r : rows) {
        const OriginChoice c = ZovOriginChoice(r.kind, r.want);
        EXPECT_EQ(c.enabled, r.enabled) << r.kind << r.want;
        EXPECT_EQ(c.origin, r.origin) << r.kind << r.want;
    }
}
