// The driver's additions to the image reader: its storage, its first-error state, the loading
// entry points it adds, and the identity its file opens run under.
#pragma once

#include "image_types.h"
#include "platform/kernel/kernel.h"

#include <cstdint>
#include <string>

namespace zovmount::drv {

using zovimg::_STORAGE_DATA_;

// The one storage of the driver.
_STORAGE_DATA_* Storage();

// First-error state: flag 0 clear, 1 an error was recorded, 2 the buffer was not available.
int FirstErrorFlag();
void ClearFirstErrorFlag();
// The buffer's text ("" when there is no buffer).
std::u16string FirstErrorText();
bool HasFirstErrorBuffer();
void FreeFirstErrorBuffer();
// The most recent report.
std::u16string LastReport();
// The first report since the window opened (so a failed read can be traced with its own cause,
// whatever the first-error buffer holds).
void OpenReportWindow();
std::u16string CloseReportWindow();

// While one lives, the reports of its thread are dropped: read-ahead reads on a copy of the set and
// its failures are not the caller's (the caller's own read reports them when it fails too).
class QuietReports {
public:
    QuietReports();
    ~QuietReports();
    QuietReports(const QuietReports&) = delete;
    QuietReports& operator=(const QuietReports&) = delete;
};

// Every file open of the reader runs under this identity (the client that mounted).
void SetOpenIdentity(const platform::kernel::ClientIdentity& who);

// Clears the flag, takes the buffer with its greeting, resets the storage to folder and base name.
int init_image_data(_STORAGE_DATA_* s, const std::u16string& folder, const std::u16string& base);
// Loads the snapshots of volumes first..last that exist, then the read buffers.
int zov_load_image3(_STORAGE_DATA_* s, const std::u16string& folder, const std::u16string& base,
                    uint32_t first, uint32_t last);
// The read buffers and the 4-slot cache; clears the flag so that probe reports do not outlive a load.
int load_image_init(_STORAGE_DATA_* s);
// Unloads the storage and frees the first-error buffer (flag cleared).
void unload_storage(_STORAGE_DATA_* s);

}  // namespace zovmount::drv
