// A stand-in for the sibling snapshot product, which is never installed on this system: its registry
// values, its data file of saved boot sectors, its used-cluster map and its driver's sector reads
// (served from a disk image file).
#pragma once

#include "sibling.h"
#include "platform/kernel/control_device.h"

#include <atomic>
#include <string>
#include <vector>

namespace zovbak::testing {

class SiblingDouble : public SiblingProduct {
public:
    // disk_image: the file whose sectors the driver serves.
    explicit SiblingDouble(std::string disk_image) : image_(std::move(disk_image)) {}
    bool QueryMap(uint8_t* buffer) override;
    bool ReadSectors(uint8_t disk, uint64_t sector, uint32_t count, void* buffer) override;
    HRESULT Create() override;
    HRESULT Query(uint32_t command, void* buffer, uint32_t size) override;

    int failing_creates = 0;      // activations that fail before one succeeds
    int creates = 0;              // activations asked for
    uint32_t type_word = 0x0100;  // command 6's answer (type in bits 8 to 15)
    bool fail_type = false;
    std::vector<uint8_t> used;  // one flag per cluster index (index 16 is the first partition's first)
    bool fail_map = false;
    int map_queries = 0;

private:
    std::string image_;
};

// The product's driver: "\\.\KYVDravin" served through the control device, reading sectors of a disk
// image file for every disk number. Answers the information blocks as the product would.
class PyxDriverDouble {
public:
    explicit PyxDriverDouble(std::string disk_image);
    ~PyxDriverDouble();
    bool Start();  // false when the device cannot be published

    // Images of the product's disks 0, 1, ...; empty: the constructor's image for every number.
    std::vector<std::string> disks;
    bool bad_marker = false;           // the second block lacks its marker
    std::atomic<int> packets{0};       // read packets served
    std::atomic<uint32_t> largest{0};  // sectors in the largest read packet

private:
    platform::kernel::NTSTATUS Control(platform::kernel::Irp& irp);
    std::string image_;
    platform::kernel::DriverObject driver_;
    platform::kernel::DeviceObject device_;
    platform::kernel::ControlServer server_;
};

// Writes the product's uninstall value naming `folder` into the registry store.
bool InstallRegistry(const std::string& folder);
void RemoveRegistry();
// Writes the data file with `sectors` (512 bytes each) at sector `at`.
bool WriteDataFile(const std::string& folder, uint64_t at, const std::vector<uint8_t>& sectors);
// A protected-system record (2048 bytes) listing partitions of the given lengths.
std::vector<uint8_t> MakeRecord(const std::vector<uint64_t>& lengths, uint32_t data_sector);

}  // namespace zovbak::testing
