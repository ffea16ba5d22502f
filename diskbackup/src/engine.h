// Internal state of the disk image engine: the process-wide job state, the reporting path, the
// backup pipeline, the volume writer and the per-partition work. One job at a time per process.
#pragma once

#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/thread_gui.h"
#include "platform/win32/sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zovbak {

constexpr uint32_t kRunChunk = 128;  // flat runs written per chunk (1024 bytes)

// Run types of a partition's input vector.
constexpr int kRunStored = 0;    // in the stored-run vector
constexpr int kRunCompare = 1;   // in base and partition: store the sectors that differ
constexpr int kRunBaseOnly = 2;  // only in the base: not stored
constexpr int kRunRead = 3;      // only in the partition: store as read

struct Run {
    uint64_t start = 0;  // sector relative to the partition
    uint64_t count = 0;
    int type = kRunRead;
};

// Takes the sectors of the page and hibernation files out of a partition's used runs (sorted, without
// overlap); a sibling-protected partition is read whole by its driver and keeps them.
void LeaveOutPagingFiles(BACKUP_PARTITION_INFO* part, ZOV_FILE_SYSTEM* fs, std::vector<Run>& runs);

// ---- reporting ----

// Formats "<source>(<line>)-<function>." + text into the holder's buffer, shows it once while the
// first-error flag is clear, and counts it. A warning is shown (kind 2) but neither counted nor
// allowed to use up the flag.
void Report(const char* source, int line, const char* function, const WString& text);
void Warn(const char* source, int line, const char* function, const WString& text);
#define ZOVBAK_FAIL(text) ::zovbak::Report(".\\backup.cpp", __LINE__, __func__, (text))
#define ZOVBAK_WARN(text) ::zovbak::Warn(".\\backup.cpp", __LINE__, __func__, (text))

WString W8(const std::string& utf8);

// ---- settings and sizing ----

struct Settings {
    int debug = 0;            // BackupInDebug
    int single = 0;           // BackupBySingleThread
    int speed_read = 1;       // SpeedImageRead
    int runs_before_vss = 0;  // GetRunListBeforeVss
};
Settings ReadSettings();
int CompressorsFor(unsigned cpus);
int PackagesFor(uint64_t free_mib);

// ---- the sibling product ----

// What the engine uses of the sibling snapshot product. The product itself does not exist on this
// system: the default finds no folder and answers every query with a failure.
class SiblingProduct {
public:
    virtual ~SiblingProduct() = default;
    // Used-cluster map query (command 56): buffer of 12304 bytes, in and out.
    virtual bool QueryMap(uint8_t* buffer) = 0;
    // Sector read through the product's driver, disk in its own numbering.
    virtual bool ReadSectors(uint8_t disk, uint64_t sector, uint32_t count, void* buffer) = 0;
    // Activation of the product's service object (local server).
    virtual HRESULT Create() { return 0; }  // S_OK
    // The service's query method: command 6 (product type, 4 bytes), 56 (cluster map, 12304 bytes).
    virtual HRESULT Query(uint32_t command, void* buffer, uint32_t size);
};
// Results of the sibling product's interfaces.
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);

// Client of the sibling product's driver "\\.\KYVDravin": information blocks at open, sector
// reads of the disks in the product's numbering. One per process.
class CPyxDevice {
public:
    HRESULT Open();
    // count sectors of 512 bytes from `sector` of the product's disk `disk`.
    HRESULT ReadSectorA(uint8_t disk, uint64_t sector, uint32_t count, void* buffer);
    void Release();  // closes the device and frees the reply buffers
    void Close();
    bool IsOpen();

    static constexpr uint32_t kControlCode = 0x96102014;
    static constexpr uint32_t kInfo1 = 0xA0000, kInfo2 = 0xA0001, kInfo3 = 0xA0002, kRead = 0xC0001;
    static constexpr uint32_t kMarker = 0x55AA55AA;
    static constexpr uint32_t kHeader = 32, kReadHeader = 48;
    // Sectors per read packet: 128 by the product's layout, one fewer so that the packet fits the
    // 64 KiB a control request may carry here.
    static constexpr uint32_t kReadSectors = 127;

private:
    HRESULT Send(uint8_t* packet, uint32_t size);
    HRESULT Info(uint32_t command, uint32_t size, std::vector<uint8_t>& reply);

    std::mutex lock_;
    std::unique_ptr<struct PyxHandle> handle_;
    std::vector<uint8_t> info2_, info3_, info1_;
};
CPyxDevice& PyxDevice();

// Installs the product the engine talks to (null: the absent product).
void SetSiblingProduct(SiblingProduct* product);
SiblingProduct* Sibling();
// The product's folder from its registry values, empty when none.
WString FindSiblingProductFolder();
// Puts the boot code the product replaced back into the saved first sector of a disk.
void RepairProtectedDiskMbr(_DISK_INFOMATION* disk, uint8_t* saved_mbr);
// Used sectors and runs of a partition on the product's disk (its cluster map).
bool SiblingUsedRuns(BACKUP_PARTITION_INFO* part, std::vector<Run>& runs, uint64_t& used);
void SiblingReset();
// Debugger output (stderr when $ZOV_DEBUG_OUTPUT is set); texts go out as they stand.
void SiblingDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- the sibling product's client, as the main program uses it ----

constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr uint32_t kPyxRecordBytes = 2048;
constexpr uint32_t kPyxMaxProtectedParts = 34;  // 48-byte entries from offset 416 fill the record

// Letter of the drive holding the system folder: the file system at "/", which is C:.
WCHAR SystemDriveLetter();
// Sector of the product's protected-system record on the system disk, 0 when there is none. Also
// finds the system disk's number in the product's numbering (PyxSystemDiskNumber).
uint32_t GetProtectSystemData();
uint32_t GetProtectSystemData(_DISK_INFOMATION* model, WCHAR system_letter);
uint8_t PyxSystemDiskNumber();
// Reads the protected-system record into the process-wide buffer: 1 when a copy passed its test.
BOOL GetProtectedDiskPartInfo();
BOOL GetProtectedDiskPartInfo(_DISK_INFOMATION* model, WCHAR system_letter);
uint8_t* PyxSystemRecord();  // 2048 bytes once made, else null
void PyxFreeSystemRecord();
// Size, marker and zero-sum test of a protected-system record, with its counts inside the record.
bool PyxRecordValid(const uint8_t* record);
// The product's service object: created with retries (5, PyxRetryDelay apart), released at the end.
HRESULT PyxOpen();
void PyxRelease();
bool PyxIsOpen();
void SetPyxRetryDelay(DWORD ms);
// Product type (bits 8 to 15 of command 6's answer), asked once per process; 1 without an answer.
DWORD PyxGetProductType();
void PyxForgetProductType();
// Registers the product's proxy library with regsvr32: Windows only, so 0 here.
BOOL RegisterPyxServPsDll();
// Identifier of a disk: CRC-32 of the GPT disk GUID on a GPT disk, else the MBR disk signature.
bool GetDiskIdentifier(_DISK_INFOMATION* disk, uint32_t& id);
// Writes the system's version fields to the debug output; 0 when they cannot be had.
BOOL PyxReportOs();

// ---- test seams (tests and the benchmark only) ----

struct Hooks {
    std::function<int64_t()> now;  // seconds since the epoch (local time is taken from it)
    int packages = 0;              // overrides the sizing when nonzero
    int compressors = 0;
    std::atomic<int64_t> fail_read_unit{-1};        // the fill of this unit fails
    std::atomic<int64_t> stop_at_unit{-1};          // the fill of this unit sets the stop flag
    std::atomic<int64_t> fail_write_at_volume{-1};  // writes into this volume fail
    std::atomic<int> fail_reopen_first{0};
    std::atomic<int> corrupt_compression{0};  // debug mode: every compressed unit fails its check
    std::atomic<uint64_t> peak_pool_bytes{0};
    std::atomic<int> readahead_mode{0};  // 0 as the disks say, 1 threaded, 2 cache
};
Hooks& TestHooks();
int64_t Now();

// ---- per-partition work ----

struct PartWork {
    BACKUP_PARTITION_INFO* part = nullptr;
    _DISK_INFOMATION* disk = nullptr;
    IMAGE_PART* base = nullptr;  // matched base partition of the loaded storage
    bool sibling = false;        // read through the sibling product's driver
    std::vector<Run> runs;       // input runs (types 1, 2, 3)
    size_t run_index = 0;
    std::vector<Run> stored;  // sectors actually stored, in stream order
    double weight = 1.0;
    uint64_t progress = 0;
};

// ---- the writer ----

class Writer {
public:
    bool Begin();  // header, first volume; false after a reported failure
    bool OpenVolume();
    bool WriteRunTable(PartWork& w, const std::vector<Run>& runs);
    void StartPartition(PartWork& w);
    bool WriteUnit(const uint8_t* frame, uint32_t length, uint32_t unit);
    bool EndPartition(PartWork& w);
    bool Finish();  // last volume ended, first volume completed
    void Abort();   // closes and deletes every volume of this backup
    uint32_t FirstVolume() const { return first_vol_; }
    uint32_t CurrentVolume() const { return vol_; }
    uint32_t next_write_unit = 0;

private:
    bool Split(uint64_t n);
    bool EndVolume(bool last);
    bool FlushBuffer();
    bool CheckFrame(const uint8_t* frame, uint32_t length);
    bool WriteAt(const void* data, size_t size);
    bool WriteDiskArea(bool final_pass, uint64_t& disk_table_offset);
    void CloseEntry();
    WString VolumePath(uint32_t vol) const;

    zir::ZIR_IMAGE_HEADER header_{};
    uint32_t first_vol_ = 0, vol_ = 0;
    int fd_ = -1;
    uint64_t pos_ = 0;  // file position where the write buffer lands
    uint64_t data_start_ = 0;
    uint64_t first_disks_pos_ = 0;
    uint64_t disk_bytes_ = 0;
    std::vector<uint64_t> locations_;
    std::vector<zir::ZIR_UNIT_INFO> infos_;
    bool entry_open_ = false;
    zir::ZIR_UNIT_INFO entry_{};
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    std::u16string comment_;
    std::vector<WString> created_;
    PartWork* current_ = nullptr;
};

// ---- base-image read-ahead ----

class ReadAhead {
public:
    ~ReadAhead() { Stop(); }
    // Starts reading the type-1 runs of `runs` from the base; false after a reported failure.
    // same_disk: the volumes are written to the disk being backed up (cache mode).
    bool Start(IMAGE_PART* base, const std::vector<Run>& runs, int packages, bool same_disk = false);
    // The base's sectors, requested in ascending order, at most one unit at a time.
    bool Read(uint64_t sector, uint32_t count, uint8_t* out);
    void Stop();
    bool Active() const { return active_; }
    bool CacheMode() const { return cache_mode_; }

private:
    struct Piece {
        uint8_t* data = nullptr;
        uint64_t start = 0;
        uint32_t count = 0;
    };
    void Produce();
    bool ThreadRead(uint64_t sector, uint32_t count, uint8_t* out);
    bool ReadIntoCache(uint64_t sector, uint32_t count);
    bool CacheRead(uint64_t sector, uint32_t count, uint8_t* out);

    IMAGE_PART* base_ = nullptr;
    std::vector<Run> runs_;
    size_t run_index_ = 0;  // cache mode: next run to read
    std::vector<uint8_t> store_, window_;
    std::vector<Piece> pieces_;  // cache mode: what the cache holds, in ascending order
    std::mutex lock_;
    std::condition_variable event_;
    std::deque<Piece> free_, ready_;
    bool finished_ = false, exit_ = false, active_ = false, cache_mode_ = false;
    uint64_t window_start_ = 0, window_count_ = 0;
    platform::win32::Thread thread_;
};

// ---- the pipeline ----

struct Package {
    uint32_t unit = 0;
    uint32_t length = 0;
    uint32_t crc32 = 0;
    int state = 3;  // 3 free, 1 filled, 2 compressed
    uint32_t chk_unit = 0;
    uint8_t* chk_buff_p = nullptr;
    Package* chk_pkg_p = nullptr;
    uint8_t* buff = nullptr;
};

struct PackageList {
    std::mutex lock;
    std::condition_variable event;
    std::deque<Package*> items;
};

class Pipeline {
public:
    bool Init(int packages, int compressors, bool single, bool debug, int level);
    void Release();
    // Runs one partition's units through reader, compressors and the writer on this thread.
    bool Run(PartWork& w, Writer& writer);

private:
    bool Fill(Package* p);
    bool Compress(Package* p, std::vector<uint8_t>& copy, std::vector<uint8_t>& out,
                  std::vector<uint8_t>& check);
    void ReaderThread();
    void CompressorThread();
    bool WriterLoop();
    bool Halted() const;
    void WakeAll();
    bool ReadBase(uint64_t sector, uint32_t count, uint8_t* out);

    int packages_ = 0, compressors_ = 1, level_ = 2;
    bool single_ = false, debug_ = false;
    std::vector<uint8_t> pool_;
    std::vector<Package> descs_;
    std::vector<std::unique_ptr<uint8_t[]>> debug_bufs_;
    PackageList read_list_, compress_list_, write_list_;
    std::mutex state_lock_;
    uint32_t next_fill_unit_ = 0;
    bool last_unit_ = false;  // set by the filler once the partition's last unit is filled
    int64_t last_unit_no_ = -1;
    int reader_finished_ = 0;       // under compress_list_.lock
    int compressors_finished_ = 0;  // under write_list_.lock
    int writer_finished_ = 0;       // under read_list_.lock
    std::vector<uint8_t> base_buf_, disk_buf_;
    PartWork* work_ = nullptr;
    Writer* writer_ = nullptr;
};

// ---- the job ----

struct Job {
    THREAD_GUI_DATA* gui = nullptr;
    WCHAR* buffer = nullptr;
    int* flag = nullptr;
    std::mutex report_lock;

    DISK_BACKUP_PARAM* param = nullptr;
    _DISK_INFOMATION* disks = nullptr;
    void* token = nullptr;  // const platform::kernel::ClientIdentity*: the task's user, or null
    Settings settings;
    int compressors = 1;
    int packages = 30;
    int compression = 1;
    INT kind = ZOV_BACKUP_FULL;
    _STORAGE_DATA_* storage = nullptr;  // the loaded image set (bases, signature)
    std::atomic<int> busy{0};

    Pipeline pipeline;
    Writer writer;
    ReadAhead readahead;
    std::vector<PartWork> parts;
};
Job& TheJob();
bool Halted();  // errors counted or a stop asked for

// Selected partitions of a disk, in walk order.
std::vector<BACKUP_PARTITION_INFO*> SelectedParts(_DISK_INFOMATION* disk);
bool PartSelected(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part);

// Partition work (parts.cpp).
bool MatchPartitions();
bool BackupOnePart(PartWork& w);
// First volume number for a base name in a folder; -1 with the reason reported.
int64_t FirstVolumeNumber(const WString& folder, const WString& base);

// Progress helpers over the record's operation table.
void Prompt(const WString& text);
void Info(const WString& text);
void PostProgress();
const WCHAR* Text(const char* key);

}  // namespace zovbak
