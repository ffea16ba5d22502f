// Read-only views beside the wizard pages: the disk view (a disk's geometry and a partition's place)
// and the partition map picture (one disk as a row of blocks; a click selects a partition and tells
// the parent).
#pragma once

#include <QImage>

#include "panels.h"
#include "platform/mfc/controls.h"
#include "zovwin/inforows.h"
#include "zovwin/partmap.h"

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;

// A time of the archives' records (a FILETIME in one number) as the program shows times.
WString ZovFormatFileTime(ULONGLONG filetime);

// A file or folder inside an archive: its name, type, CRC and size (files) and times.
InfoFill ZovEntryFill(const tagZOVFINDDATA& entry);

class CDiskView : public platform::mfc::CGenericWnd {
public:
    BOOL Create(const platform::mfc::CRect& rect, platform::mfc::CWnd* parent, UINT id);
    void ShowDisk(const _DISK_INFOMATION* disk);
    void ShowPartition(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part);
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;

    platform::mfc::CStatic m_title[2];
    CReportList m_list[2];
};

// Icon, title, description, name and value rows and a hint beside the wizard pages.
class CInfoView : public platform::mfc::CGenericWnd {
public:
    BOOL Create(const platform::mfc::CRect& rect, platform::mfc::CWnd* parent, UINT id);
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    // The text of a UI string index as the hint.
    void SetHint(int index);
    void Show(const InfoFill& fill, const QIcon& shellIcon = QIcon());
    // Row heights that fit each value wrapped at the value column's width.
    void FitRows();
    void ShowPath(const WString& path);
    // A ".zir" file is described as a file archive or else as a disk-image volume (TRUE); otherwise
    // the path (FALSE).
    BOOL ShowPathWithImageCheck(const WString& path);
    void ShowArchive(const BAKFILE_INFO& info, const WString& path);
    void ShowEntry(const tagZOVFINDDATA& entry);
    void ShowDisk(const _DISK_INFOMATION* disk, bool withProtected = false);
    void ShowPartition(const BACKUP_PARTITION_INFO* part, bool imagePart, bool withProtected = false);

    platform::mfc::CStatic m_text[5];
    CReportList m_list;
    InfoFill m_fill;
    QIcon m_shellIcon;
};

class CPartitionPic : public platform::mfc::CGenericWnd {
public:
    BOOL Create(const platform::mfc::CRect& rect, platform::mfc::CWnd* parent, UINT id);
    void ShowDisk(_DISK_INFOMATION* disk);
    void Redraw();
    void SelectPartition(BACKUP_PARTITION_INFO* part);
    void OnLButtonDown(UINT flags, platform::mfc::CPoint point) override;
    void OnPaint() override;
    void OnSize(UINT type, int cx, int cy) override;
    const PartitionMapModel& model() const { return m_model; }

private:
    void Draw();
    PartitionMapModel m_model;
    QImage m_surface;
};
