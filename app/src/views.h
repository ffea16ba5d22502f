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
