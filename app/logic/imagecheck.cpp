/*
 * Checks that the volumes of an image are present and readable, and that a partition's snapshot
 * can be traced back to the start of its chain. The range checks collect the bad volumes, show
 * them as one list and test again for as long as the user agrees. The chain check follows the
 * parent named in each partition record, loads a parent that is not yet in memory, and can check
 * its volumes on the way. FALSE means that the user gave up or that the chain is broken.
 */
#include "zovwin/imagecheck.h"

#include <set>

#include "zovimg/zovimg.h"
#include "zovpub/util.h"
#include "zovwin/strtable.h"

namespace {

constexpr int kDialogInfo = 0;
constexpr int kAnswerOk = 8;

WString VolumeName(const WString& folder, const WString& base, DWORD vol) {
    // The library allocates the name, so it is copied and given back here; a null name becomes an
    // empty string.
    WCHAR* name = libzovimg_create_image_name(folder.c_str(), base.c_str(), INT(vol));
    WString out = name ? WString(name) : WString();
    libzovimg_free(name);
    return out;
}

template <typename Bad>
BOOL CheckRange(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last,
                const WString& text, Bad bad) {
    // Each round tests the full range again, since files may have come or gone while the prompt
    // was open. It ends when no volume is bad or the user declines.
    for (;;) {
        std::vector<WString> missing;
        for (DWORD v = first; v <= last; ++v) {
            WString name = VolumeName(folder, base, v);
            if (bad(name))
                missing.push_back(name);
            // With last at UINT32_MAX the increment would wrap to 0 and the loop condition would
            // stay true forever.
            if (v == UINT32_MAX)
                break;
        }
        if (missing.empty())
            return TRUE;
        if (!ui.PromptList(text, missing))
            return FALSE;
    }
}

void Message(IPrompter& ui, const char16_t* text) {
    ui.MsgBox(text, kDialogInfo, kAnswerOk);
}

BOOL CheckVolumes(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last) {
    // Existence comes first, so the read check starts only once the files have been found.
    return image_files_exist(ui, folder, base, first, last) &&
           image_files_valid(ui, folder, base, first, last);
}

}  // namespace

BOOL image_files_exist(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last) {
    return CheckRange(ui, folder, base, first, last,
                      FormatUIString(ZovWinStringIndex(u"STR_FILE_NOTEXIST"), folder),
                      [](const WString& name) { return !ZovIsFile(name.c_str()); });
}

BOOL image_files_valid(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last) {
    return CheckRange(ui, folder, base, first, last, GetUIString(ZovWinStringIndex(u"STR_FILE_CANNOTREAD")),
                      [](const WString& name) {
                          BYTE header[610];
                          // Only the result counts: a nonzero return marks the volume as bad, and
                          // the header bytes are dropped.
                          return libzovimg_get_image_header(name.c_str(), header) != 0;
                      });
}

BOOL part_all_snap_files_exist(IPrompter& ui, BACKUP_PARTITION_INFO* part, const WString& folder,
                               const WString& base, BOOL skip_file_checks) {
    IMAGE_PART* p = part ? libzovimg_model_part_image(part) : nullptr;
    SNAP_DATA* snap = part ? libzovimg_get_model_part_snap(part) : nullptr;
    if (!p || !snap) {
        Message(
            ui,
            u"imgpart all snap files exist: != ZOV_PART_PRIVATE_IMAGE || !part_data || !part_data->psnap");
        return FALSE;
    }
    // The signature is the key that finds this same partition in each parent snapshot further
    // down.
    const DWORD signature = p->rec.signature;
    if (signature == 0) {
        Message(ui, u"imgpart all snap files exist: signature == 0");
        return FALSE;
    }
    if (!snap->from_first) {
        Message(ui, u"imgpart all snap files exist: !part_data->psnap->bMetaInfo");
        return FALSE;
    }
    // First volume 3 with a total of 2 checks volumes 3 to 4. A total of 0 is skipped, because
    // first + 0 - 1 would lie before the first volume.
    if (!skip_file_checks && snap->total_vol &&
        !CheckVolumes(ui, folder, base, snap->first_vol, snap->first_vol + snap->total_vol - 1))
        return FALSE;
    // A full snapshot or the start of a chain needs no parent.
    if (snap->kind == zir::kSnapFull || p->rec.chain_start)
        return TRUE;

    // Each snapshot is visited once: a chain that comes back to a snapshot it has passed is broken.
    std::set<SNAP_DATA*> visited{snap};
    IMAGE_PART* q = p;
    _STORAGE_DATA_* storage = snap->storage;
    for (;;) {
        const DWORD seq = q->rec.parent_seq;
        // The 32-bit time is sign-extended to 64 bits before the comparison: 0x80000000 becomes
        // 0xFFFFFFFF80000000.
        const UINT64 time = UINT64(int64_t(int32_t(q->rec.parent_time)));
        const DWORD parent_vol = q->rec.parent_first_vol;
        SNAP_DATA* parent = libzovimg_find_last_snap(storage, 0, seq, time, nullptr);
        // A parent that is unknown, or known without from_first, is loaded from its first volume
        // and looked up once more. That volume is checked even with skip_file_checks set, because
        // it is about to be read.
        if (!parent || !parent->from_first) {
            if (!CheckVolumes(ui, folder, base, parent_vol, parent_vol))
                return FALSE;
            libzovimg_load_specified_range_snaps(libzovimg_get_storage_data(), folder.c_str(), base.c_str(),
                                                 parent_vol, parent_vol);
            parent = libzovimg_find_last_snap(storage, 0, seq, time, nullptr);
            if (!parent || !parent->from_first) {
                Message(ui, u"imgpart all snap files exist: !parent snap");
                return FALSE;
            }
        }
        if (!visited.insert(parent).second) {
            Message(ui, u"imgpart all snap files exist: the snapshot chain loops");
            return FALSE;
        }
        if (!skip_file_checks && parent->total_vol &&
            !CheckVolumes(ui, folder, base, parent->first_vol, parent->first_vol + parent->total_vol - 1))
            return FALSE;
        // Moves to the same partition as recorded in the parent, so the next round reads the
        // parent's own parent fields.
        q = libzovimg_get_part_from_signature(libzovimg_get_image_disks_list(parent), signature);
        if (!q) {
            Message(ui, u"imgpart all snap files exist: !temp");
            return FALSE;
        }
        if (q->rec.chain_start)
            return TRUE;
    }
}
