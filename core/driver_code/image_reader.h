// Functions of one build of the image reader. Include the build's zov_reader_config.h first: it names
// the namespace (ZOV_READER_NS) that keeps this build's symbols apart from any other build's. The file
// holds declarations only and may be included once per build in one translation unit.

#include "image_types.h"

#include <string>
#include <string_view>

namespace ZOV_READER_NS {

using namespace ::zovimg;

// First-error report: "%s(%d)-%s." with source file, line and function, then the message.
void ReportError(const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Loading (image_init).
void ResetStorage(_STORAGE_DATA_* s, std::u16string_view folder, std::u16string_view base);
int load_image2(_STORAGE_DATA_* s, const char16_t* folder, const char16_t* base, int first_only);
int load_specified_range_snaps(_STORAGE_DATA_* s, const char16_t* folder, const char16_t* base,
                               uint32_t first, uint32_t last);
int load_image_init(_STORAGE_DATA_* s);
void unload_image(_STORAGE_DATA_* s);
void close_all_image_file(_STORAGE_DATA_* s);
SNAP_DATA* find_last_snap(_STORAGE_DATA_* s, uint32_t signature, uint32_t inner_seq, int64_t time,
                          uint32_t* index);
IMAGE_PART* get_part_from_signature(IMAGE_DISK* first, uint32_t signature);
int32_t get_max_inner_snap_seq(_STORAGE_DATA_* s);
SNAP_DATA* get_part_snap(IMAGE_PART* part);
int image_open_image_file(_STORAGE_DATA_* s, int32_t vol);

// Disk list walking and building.
IMAGE_PART* zov_disk_next_partition(IMAGE_DISK* disk, IMAGE_PART* prev);
IMAGE_PART* zov_part_add(IMAGE_DISK* disk, std::unique_ptr<IMAGE_PART> part);

// Read path (image).
extern const IMAGE_PART_OPS image_part_ops;
int zov_start_read_part(IMAGE_PART* part);
int zov_stop_read_part(IMAGE_PART* part);
int64_t image_part_read_sectors(IMAGE_PART* part, uint64_t sector, uint32_t count, void* buffer);
int64_t image_part_pos_read(IMAGE_PART* part, uint64_t offset, uint32_t bytes, void* buffer);

// Names and single volumes (image_misc).
// The volume's file name, or an empty string when the arguments are refused or the name is too long.
std::u16string create_image_name(std::u16string_view folder, std::u16string_view base, int32_t vol);
int parse_image_pathfilename(std::u16string_view path, std::u16string* file, std::u16string* folder,
                             std::u16string* base);
int is_image_file(const char16_t* name);
int my_strnicmp(const char16_t* a, const char16_t* b, size_t n);
int get_image_header(std::u16string_view path, uint8_t* header610);
int zov_get_image_tailer(uint8_t* tailer601, std::u16string_view path);
int32_t zov_get_image_vol(std::u16string_view path);
int ZovIsDiskVol(std::u16string_view path, uint32_t* major, uint32_t* minor);
int get_imagefile_info(std::u16string_view path, IMAGEFILE_INFO* info, bool want_names, bool want_comment);
int get_imagefile_range(_STORAGE_DATA_* s, uint32_t* last, uint32_t* first);
IMAGE_PART* zov_match_part_from_storage(const LIVE_PART_KEY& live, _STORAGE_DATA_* s, int mode,
                                        IMAGE_PART* const* taken, size_t taken_count);
uint32_t calc_struct_sum32(const void* rec, uint32_t len);
int check_struct_sum32(const void* rec, uint32_t len, const void* sum_field);
void dword_convert_systime(uint32_t packed, uint8_t* out8);

// Header and tailer checks shared by loading and the single-volume queries. The message tells why
// a header was refused; the tailer gives none.
int read_image_header(int fd, const std::string& name, uint8_t* buf);
int read_image_tailer(int fd, uint8_t* buf);
std::u16string read_comment(int fd, uint64_t offset, uint32_t bytes, uint32_t major, uint32_t minor);

}  // namespace ZOV_READER_NS
