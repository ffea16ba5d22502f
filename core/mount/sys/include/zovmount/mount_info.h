// The mount driver's interface: its names, control codes, the 2048-byte mount record, and the disk
// records of the standard disk requests it answers. Shared by the driver, its host and the client.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

namespace zovmount {

// Kernel names.
inline constexpr char kDirectoryName[] = "\\Device\\Zovmount";
inline constexpr char kUnitNamePrefix[] = "\\Device\\Zovmount\\Zovmount";  // + unit number
inline constexpr char kDosDeviceName[] = "Zovmount";                       // "\DosDevices\Zovmount"
inline constexpr char kControlDeviceName[] = "\\\\.\\Zovmount";
inline constexpr uint32_t kDriverVersion = 5000;
inline constexpr uint32_t kUnitCount = 2;
inline constexpr uint32_t kDiskUnit = 1;

// Private control codes: device type 0x8000, functions 0x800.., buffered, read access.
constexpr uint32_t IOCTL_ZOV_PART_OPEN = 0x80006000;
constexpr uint32_t IOCTL_ZOV_PART_CLOSE = 0x80006004;
constexpr uint32_t IOCTL_ZOV_PART_QUERY = 0x80006008;
constexpr uint32_t IOCTL_ZOV_GET_VERSION = 0x8000600C;
constexpr uint32_t IOCTL_ZOV_GET_OPEN_COUNTS = 0x80006010;
constexpr uint32_t IOCTL_ZOV_GET_MOUNT_COUNT = 0x80006014;

// Standard disk requests.
constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr uint32_t IOCTL_CDROM_GET_DRIVE_GEOMETRY = 0x2404C;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x74004;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048;
constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr uint32_t IOCTL_DISK_IS_WRITABLE = 0x70024;
constexpr uint32_t IOCTL_DISK_VERIFY = 0x70014;
constexpr uint32_t IOCTL_DISK_SET_PARTITION_INFO = 0x7C008;
constexpr uint32_t IOCTL_DISK_CHECK_VERIFY = 0x74800;
constexpr uint32_t IOCTL_DISK_MEDIA_REMOVAL = 0x74804;
constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x2D0800;
constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY2 = 0x2D4800;
constexpr uint32_t IOCTL_STORAGE_MEDIA_REMOVAL = 0x2D4804;

// Result word of the mount record.
constexpr uint32_t kMountResultOk = 0;
constexpr uint32_t kMountResultError = 1;
constexpr uint32_t kMountResultNoBuffer = 2;

#pragma pack(push, 1)
struct _MOUNT_INFORMATION {
    char16_t drive_letter;
    uint32_t result;
    uint32_t inner_seq;
    uint64_t snap_time;  // packed time widened to 64 bits
    uint32_t signature;
    uint32_t first_vol;
    uint32_t last_vol;
    uint16_t folder_bytes;
    uint16_t base_bytes;
    // In: folder (kernel path) then base name, UTF-16 without terminators. Out of mount and unmount:
    // the first-error text, terminated. Out of a query: folder and base name of the mount.
    char16_t data[1007];
};
#pragma pack(pop)
static_assert(sizeof(_MOUNT_INFORMATION) == 2048);
static_assert(offsetof(_MOUNT_INFORMATION, result) == 2);
static_assert(offsetof(_MOUNT_INFORMATION, inner_seq) == 6);
static_assert(offsetof(_MOUNT_INFORMATION, snap_time) == 10);
static_assert(offsetof(_MOUNT_INFORMATION, signature) == 18);
static_assert(offsetof(_MOUNT_INFORMATION, first_vol) == 22);
static_assert(offsetof(_MOUNT_INFORMATION, last_vol) == 26);
static_assert(offsetof(_MOUNT_INFORMATION, folder_bytes) == 30);
static_assert(offsetof(_MOUNT_INFORMATION, base_bytes) == 32);
static_assert(offsetof(_MOUNT_INFORMATION, data) == 34);
constexpr uint32_t kMountInfoHead = 34;
constexpr uint32_t kMountInfoSize = 2048;
constexpr uint32_t kMountTextChars = 1005;  // longest first-error text returned, terminator aside

#pragma pack(push, 1)
struct DISK_GEOMETRY {
    int64_t cylinders;
    uint32_t media_type;
    uint32_t tracks_per_cylinder;
    uint32_t sectors_per_track;
    uint32_t bytes_per_sector;
};
struct PARTITION_INFORMATION {
    int64_t starting_offset;
    int64_t partition_length;
    uint32_t hidden_sectors;
    uint32_t partition_number;
    uint8_t partition_type;
    uint8_t boot_indicator;
    uint8_t recognized_partition;
    uint8_t rewrite_partition;
    uint8_t pad[4];
};
struct PARTITION_INFORMATION_EX {
    uint32_t partition_style;  // 0 MBR
    uint32_t pad0;
    int64_t starting_offset;
    int64_t partition_length;
    uint32_t partition_number;
    uint8_t rewrite_partition;
    uint8_t pad1[3];
    uint8_t mbr_partition_type;
    uint8_t mbr_boot_indicator;
    uint8_t mbr_recognized_partition;
    uint8_t pad2;
    uint32_t mbr_hidden_sectors;
    uint8_t rest[104];
};
struct GET_LENGTH_INFORMATION {
    int64_t length;
};
struct VERIFY_INFORMATION {
    int64_t starting_offset;
    uint32_t length;
    uint32_t pad;
};
#pragma pack(pop)
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, mbr_partition_type) == 32);
static_assert(offsetof(PARTITION_INFORMATION_EX, mbr_hidden_sectors) == 36);
static_assert(sizeof(VERIFY_INFORMATION) == 16);
constexpr uint32_t kMediaFixed = 11;

}  // namespace zovmount
