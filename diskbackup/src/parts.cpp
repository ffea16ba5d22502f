// Per-partition work of a backup: matching each partition to its base in the loaded image set,
// building its run vector (used sectors, minus the page and hibernation files, against the base),
// and backing it up from start to end.
#include "backup_job.h"

#include "seams.h"
#include "sibling.h"

#include "platform/win32/format.h"
#include "platform/win32/sync.h"

#include "zovpub/runs.h"

#include <cstdlib>
#include <memory>

namespace zovbak {
namespace {

void MakeChainStart(ZOV_PART_HEAD& h, uint32_t signature) {
    h.chain_start = 1;
    h.signature = signature;
    h.parent_seq = 0;
    h.parent_time = 0;
    h.parent_first_vol = 0;
    h.parent_first_vol2 = 0;
}

// Sectors of the runs that are stored or compared (not those only the base has).
uint64_t Total(const std::vector<Run>& runs) {
    uint64_t n = 0;
    for (const Run& r : runs)
        if (r.type != kRunBaseOnly)
            n += r.count;
    return n;
}

// A vector of the core's run library, released with its runs.
struct VectorRelease {
    void operator()(IMAGE_RUN_VECTOR* v) const { libzovpub_release_image_run_vector(v); }
};
using RunVector = std::unique_ptr<IMAGE_RUN_VECTOR, VectorRelease>;

// The runs as a run vector of one type (touching runs merge); null when memory is short.
RunVector ToVector(const std::vector<Run>& runs, int32_t type) {
    RunVector v(libzovpub_create_empty_image_run_vector());
    for (const Run& r : runs) {
        if (!v || !r.count)
            continue;
        IMAGE_RUN run{uint32_t(r.start), uint32_t(r.count), type, 0, nullptr, nullptr};
        if (!libzovpub_append_image_run(v.get(), &run))
            return nullptr;
    }
    return v;
}

// The run types of the library are those of the input runs: 1 compare, 2 base only, 3 read.
std::vector<Run> FromVector(const IMAGE_RUN_VECTOR* v, int normal_type) {
    std::vector<Run> out;
    for (uint32_t i = 0; v && i < v->count; ++i) {
        const IMAGE_RUN* r = v->items[i];
        if (r->length)
            out.push_back({r->start, r->length, r->type == IMAGE_RUN_NORMAL ? normal_type : int(r->type)});
    }
    return out;
}

// The used runs against the base's (libzovpub_diff_vector of base and used): type 1 where both have
// the sector, 2 where only the base has it, 3 where only the partition has it. False when memory is
// short.
bool Difference(const std::vector<Run>& base, const std::vector<Run>& used, std::vector<Run>& out) {
    RunVector b = ToVector(base, IMAGE_RUN_NORMAL), u = ToVector(used, IMAGE_RUN_NORMAL);
    RunVector d(b && u ? libzovpub_diff_vector(b.get(), u.get()) : nullptr);
    if (!d)
        return false;
    out = FromVector(d.get(), kRunRead);
    return true;
}

bool UsedRuns(BackupJob& job, PartWork& w, std::vector<Run>& runs) {
    BACKUP_PARTITION_INFO* part = w.part;
    if (part->head.protected_disk) {
        uint64_t used = 0;
        return SiblingUsedRuns(part, static_cast<const uint8_t*>(job.param.sibling_record), job.rep, runs,
                               used);
    }
    const ZOV_FS_OPERATIONS* ops = part->file_system ? part->file_system->ops : nullptr;
    if (!ops || !ops->used_runs) {
        // A file system nobody can read is stored whole, never as nothing.
        for (uint64_t s = 0; s < part->length; s += 0x40000000)
            runs.push_back({s, std::min<uint64_t>(0x40000000, part->length - s), kRunRead});
        return true;
    }
    ZOV_RUN_LIST list;
    if (ops->used_runs(part, list) != 0) {
        ZOVBAK_FAIL(job.rep, u"getting the used runs of the partition failed!");
        return false;
    }
    for (const ZOV_RUN& r : list)
        if (r.count)
            runs.push_back({r.start, r.count, kRunRead});
    return true;
}

bool get_part_run_list(BackupJob& job, PartWork& w) {
    BACKUP_PARTITION_INFO* part = w.part;
    ZOV_PART_HEAD& h = part->head;
    w.weight = 1.0;
    w.run_index = 0;
    w.progress = 0;
    w.stored.clear();
    w.runs.clear();
    std::vector<Run> used;
    if (!UsedRuns(job, w, used))
        return false;
    const uint64_t used_total = Total(used);
    LeaveOutPagingFiles(part, part->file_system, used);
    const uint64_t remaining = Total(used);
    const uint64_t excluded = used_total > remaining ? used_total - remaining : 0;
    h.excluded_sectors = excluded > h.used_sectors ? 0 : uint32_t(std::min<uint64_t>(excluded, 0xFFFFFFFF));
    bool have_base = false;
    if (w.base) {
        // Through the base's own method table: closed and opened again to load its stored runs.
        w.base->ops->stop_read(w.base);
        if (w.base->ops->start_read(w.base) == 0 && w.base->data) {
            std::vector<Run> base;
            for (const auto& m : w.base->data->merged)
                if (m.length) {
                    if (!base.empty() && base.back().start + base.back().count == m.start)
                        base.back().count += m.length;
                    else
                        base.push_back({m.start, m.length, kRunCompare});
                }
            have_base = Difference(base, used, w.runs);
        }
        if (!have_base) {
            // A base that cannot be read, or compared with, must not be named: the partition starts a
            // chain of its own.
            w.base->ops->stop_read(w.base);
            w.base = nullptr;
            part->match = nullptr;
            MakeChainStart(h, uint32_t(job.Now()) + uint32_t(std::rand() & 0xFFFF) + 1);
        }
    }
    if (!have_base)
        w.runs = used;
    if (h.protected_disk) {
        h.sectors_per_cluster = 32;
        std::memset(h.fs_bytes, 0, sizeof h.fs_bytes);
        h.fs_float = 0;
    }
    if (!have_base && !job.writer->WriteRunTable(w, w.runs))
        return false;
    uint64_t stored_candidates = Total(w.runs);
    if (stored_candidates != 0 && stored_candidates < h.used_sectors)
        w.weight = double(h.used_sectors) / double(stored_candidates);
    return true;
}

// The volumes go to the disk being backed up: the base is then read in large sweeps.
bool SameDisk(const BackupJob& job, const PartWork& w) {
    switch (TestHooks().readahead_mode.load()) {
        case 1:
            return false;
        case 2:
            return true;
        default:
            break;
    }
    BACKUP_PARTITION_INFO* dest = zov_path_to_part(job.param.folder.c_str());
    return dest && dest->disk && dest->disk == w.part->disk;
}

WString WithLetter(const char* key, uint8_t letter) {
    return platform::win32::Format(WStringView(Text(key)), char16_t(letter ? letter : u'?'));
}

}  // namespace

void LeaveOutPagingFiles(BACKUP_PARTITION_INFO* part, ZOV_FILE_SYSTEM* fs, std::vector<Run>& runs) {
    if (part->head.protected_disk || !fs || !fs->ops || !fs->ops->file_runs)
        return;
    // The runs of both files, merged, are subtracted; when that cannot be done the runs stay whole.
    RunVector skip;
    for (const char* name : {"/pagefile.sys", "/hiberfil.sys"}) {
        ZOV_RUN_LIST list;
        if (fs->ops->file_runs(part, name, list) != 0)
            continue;
        RunVector file(libzovpub_create_empty_image_run_vector());
        int32_t hint = -1;
        for (const ZOV_RUN& r : list) {
            IMAGE_RUN run{r.start, r.count, IMAGE_RUN_NORMAL, 0, nullptr, nullptr};
            if (file && r.count && !libzovpub_addrun_to_vector(file.get(), &run, &hint))
                return;
        }
        skip.reset(skip ? libzovpub_overlap_vector(skip.get(), file.get()) : file.release());
        if (!skip)
            return;
    }
    RunVector used = ToVector(runs, IMAGE_RUN_NORMAL);
    if (!skip || !used || !libzovpub_minus_vector(used.get(), skip.get()))
        return;
    runs = FromVector(used.get(), kRunRead);
}

bool MatchPartitions(BackupJob& j) {
    const uint32_t t = uint32_t(j.Now());
    uint32_t rank = 0;
    std::vector<IMAGE_PART*> taken;
    uint32_t disk_index = 0;
    _DISK_INFOMATION* last_disk = nullptr;
    bool loaded = j.storage && !j.storage->snaps.empty();
    for (PartWork& w : j.parts) {
        if (last_disk && w.disk != last_disk)
            ++disk_index;
        last_disk = w.disk;
        ZOV_PART_HEAD& h = w.part->head;
        w.part->match = nullptr;
        w.part->match_state = 0;
        w.base = nullptr;
        IMAGE_PART* base = nullptr;
        if (j.kind != ZOV_BACKUP_FULL && loaded) {
            LIVE_PART_KEY key;
            key.start = w.part->start;
            key.length = w.part->length;
            // The probed kind matches a stored partition's probed kind (GPT's 0xEE type byte says
            // nothing); a partition the model could not probe falls back to its type byte.
            key.fs_kind = (w.part->file_system && w.part->file_system->kind)
                              ? w.part->file_system->kind
                              : libzovdisk_file_system_type_get(h.type)->kind;
            key.disk_index = disk_index;
            key.disk_signature = w.disk->boot_sectors ? zir::Get32(w.disk->boot_sectors + 440) : 0;
            base = zov_match_part_from_storage(w.disk, &key, j.storage, j.kind, taken.data(), taken.size());
        }
        SNAP_DATA* snap = base ? libzovimg_get_part_snap(base) : nullptr;
        if (base && snap) {
            h.chain_start = 0;
            h.signature = base->rec.signature;
            h.parent_seq = snap->inner_seq;
            h.parent_time = uint32_t(snap->time);
            h.parent_first_vol = snap->first_vol;
            h.parent_first_vol2 = snap->first_vol;
            w.base = base;
            w.part->match_state = 1;
            taken.push_back(base);
        } else {
            MakeChainStart(h, t + ++rank);
        }
    }
    return true;
}

bool backup_one_part(BackupJob& j, PartWork& w) {
    Reporter& rep = j.rep;
    THREAD_GUI_DATA* g = rep.gui();
    BACKUP_PARTITION_INFO* part = w.part;
    if (!part->ops)
        part->ops = zov_get_part_operation();
    const uint8_t letter = part->head.drive_letter;
    rep.Prompt(WithLetter("STR_BAK_LOCK_INFO", letter));
    rep.Info(WithLetter("STR_BAK_LOCK_INFO", letter) + u"\r\n");
    rep.PostProgress();
    bool ok = true, opened = false, vss = false;
    bool runs_done = false;
    // Tuning switch, off by default: runs taken from the live partition and data from the shadow
    // copy can disagree (blocks allocated in between are not stored).
    if (j.settings.runs_before_vss) {
        ok = part->ops->open(part) == 0;
        opened = ok;
        if (!ok)
            ZOVBAK_FAIL(rep, u"open partition failed!");
        ok = ok && get_part_run_list(j, w);
        runs_done = true;
    }
    if (ok && !j.param.no_shadow_copy) {
        if (zov_vss_part_init(part) != 0) {
            ZOVBAK_FAIL(rep, u"creating the shadow copy of the partition failed!");
            ok = false;
        } else {
            vss = true;
        }
    }
    if (ok) {
        rep.Prompt(WithLetter("STR_BAK_PROMPT", letter));
        rep.Info(WithLetter("STR_BAK_PROMPT", letter) + u"\r\n");
        rep.PostProgress();
    }
    if (ok && !opened) {
        ok = part->ops->open(part) == 0;
        opened = ok;
        if (!ok)
            ZOVBAK_FAIL(rep, u"open partition failed!");
    }
    if (ok && !runs_done)
        ok = get_part_run_list(j, w);
    if (ok) {
        j.writer->StartPartition(w);
        g->ops->set_sub_progress_total(g, part->head.used_sectors, w.weight);
        if (j.settings.speed_read && w.base &&
            !j.readahead.imagefile_read_init(w.base, w.runs, j.packages, SameDisk(j, w)))
            ok = false;
        ok = ok && j.pipeline->Run(w, *j.writer, j.readahead) && !rep.Halted();
        j.readahead.Stop();
    }
    if (ok) {
        ok = j.writer->EndPartition(w);
        if (w.progress)
            g->ops->sub_progress_update(g, INT(w.progress));
        w.progress = 0;
        if (ok && w.base)
            ok = j.writer->WriteRunTable(w, w.stored);
        if (ok) {
            // Sectors of type-2 runs were never passed over: the step ends full all the same.
            platform::win32::MutexLock lock(g->hStringsMutex);
            g->subDone = g->subTotal;
            g->subPercent = 100;
        }
    }
    if (ok) {
        rep.Info(WString(Text("STR_DONE")) + u"\r\n");
    } else {
        rep.Info(WString(g->stop.load() ? Text("STR_CANCELED") : Text("STR_FAILED")) + u"\r\n");
    }
    rep.PostProgress();
    if (w.base)
        w.base->ops->stop_read(w.base);
    if (opened)
        part->ops->close(part);
    if (vss)
        zov_vss_part_uninit(part);
    rep.Prompt(WithLetter("STR_BAK_UNLOCK_INFO", letter));
    rep.Info(WithLetter("STR_BAK_UNLOCK_INFO", letter) + u"\r\n");
    return ok && !rep.Halted();
}

}  // namespace zovbak
