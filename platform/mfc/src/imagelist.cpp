/*
 * Keeps pixmaps cut from strips or made from icons and hands them out by zero-based index; Create
 * must set a valid cell size before either Add succeeds.
 */
#include "platform/mfc/imagelist.h"

namespace platform::mfc {

BOOL CImageList::Create(int cx, int cy) {
    if (cx <= 0 || cy <= 0)
        return FALSE;
    cx_ = cx;
    cy_ = cy;
    // A new cell size drops the old images.
    images_.clear();
    return TRUE;
}

int CImageList::Add(const QPixmap& strip, COLORREF mask) {
    if (!IsValid() || strip.isNull() || strip.width() < cx_)
        return -1;
    const int first = GetImageCount();
    const QPixmap keyed = mask == CLR_NONE ? strip : MaskedPixmap(strip, mask);
    // Only whole cells are taken: a 50-pixel strip with 16-pixel cells gives images at 0, 16 and
    // 32, and the last 2 pixels are dropped.
    for (int x = 0; x + cx_ <= strip.width(); x += cx_) images_.push_back(keyed.copy(x, 0, cx_, cy_));
    return first;
}

int CImageList::Add(const QIcon& icon) {
    if (!IsValid() || icon.isNull())
        return -1;
    images_.push_back(icon.pixmap(cx_, cy_));
    return GetImageCount() - 1;
}

BOOL CImageList::Draw(CDC* dc, int index, CPoint pt) const {
    if (index < 0 || index >= GetImageCount())
        return FALSE;
    dc->Painter()->drawPixmap(pt.ToQt(), images_[size_t(index)]);
    return TRUE;
}

QPixmap CImageList::GetPixmap(int index) const {
    return index >= 0 && index < GetImageCount() ? images_[size_t(index)] : QPixmap();
}

QIcon CImageList::ExtractIcon(int index) const {
    return QIcon(GetPixmap(index));
}

}  // namespace platform::mfc
