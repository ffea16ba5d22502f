// One disk job at a time per process: backup, restore, clone and validation share this one flag.
#pragma once

namespace zovbak {

// Takes the flag; false while another job holds it.
bool ClaimJob();
void ReleaseJob();
bool JobRunning();

}  // namespace zovbak
