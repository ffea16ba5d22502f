// A list of equal-sized images, cut from a bitmap strip with one colour transparent.
#pragma once

#include <QIcon>
#include <QPixmap>

#include <vector>

#include "platform/mfc/dc.h"

namespace platform::mfc {

class CImageList {
public:
    BOOL Create(int cx, int cy);
    // Cuts strip into images of the list's size, left to right; returns the index of the first one
    // added, or -1.
    int Add(const QPixmap& strip, COLORREF mask);
    int Add(const QIcon& icon);
    int GetImageCount() const { return int(images_.size()); }
    CSize GetImageSize() const { return {cx_, cy_}; }
    BOOL Draw(CDC* dc, int index, CPoint pt) const;
    QPixmap GetPixmap(int index) const;
    QIcon ExtractIcon(int index) const;
    void DeleteImageList() { images_.clear(); }
    bool IsValid() const { return cx_ > 0 && cy_ > 0; }

private:
    int cx_ = 0, cy_ = 0;
    std::vector<QPixmap> images_;
};

}  // namespace platform::mfc
