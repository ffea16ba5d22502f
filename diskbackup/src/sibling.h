// The sibling snapshot product as the engine meets it: its boot code in a disk's first sector, the
// used-cluster map and driver reads of the partitions it protects, and its client as the main program
// uses it. The product itself does not exist on this system; tests install a double.
#pragma once

#include "report.h"
#include "runs.h"

#include "platform/win32/types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zovbak {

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
// Puts the boot code the product replaced back into the saved first sector of a disk, once per disk
// of a job; `record` is the job's protected-system record.
void zov_normal_backup_change_protected_disk_mbr(_DISK_INFOMATION* disk, uint8_t* saved_mbr,
                                                 const uint8_t* record);
// Used sectors and runs of a partition on the product's disk (its cluster map).
bool SiblingUsedRuns(BACKUP_PARTITION_INFO* part, const uint8_t* record, Reporter& rep,
                     std::vector<Run>& runs, uint64_t& used);
void SiblingReset();
// Debugger output (stderr when $ZOV_DEBUG_OUTPUT is set); texts go out as they stand.
void SiblingDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The sibling product's client, as the main program uses it.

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

}  // namespace zovbak
