// The restore destination's choice of "Original location": offered for file archives only. Where it
// cannot apply, it is neither enabled nor left ticked, so that a restore out of a disk image always
// goes to a folder the user names.
#pragma once

struct OriginChoice {
    bool enabled = false;
    bool origin = false;  // "Original location" ticked; otherwise "New location"
};

// archiveKind: 2 file archive, 3 disk image; wantOrigin: what the user ticked last.
OriginChoice ZovOriginChoice(int archiveKind, bool wantOrigin);
