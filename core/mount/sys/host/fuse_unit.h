// Unit 1 as a read-only file served through FUSE: every read becomes a request on the unit's queue
// and is answered when the unit's worker completes it.
#pragma once

#include <string>

struct fuse_session;

namespace zovmount {

class FuseUnit {
public:
    FuseUnit() = default;
    ~FuseUnit();
    FuseUnit(const FuseUnit&) = delete;
    FuseUnit& operator=(const FuseUnit&) = delete;

    // Mounts the session on folder (made when missing). False when FUSE cannot be had.
    bool Mount(const std::string& folder);
    // Serves with several threads until Exit or a signal.
    int Loop();
    void Exit();
    void Unmount();

private:
    fuse_session* se_ = nullptr;
    bool mounted_ = false;
};

}  // namespace zovmount
