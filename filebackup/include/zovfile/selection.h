// The selection file: UTF-16LE with a byte-order mark, root element ZovFile, one d element (attribute
// n) per folder, a folder's chosen files as text "|a|b|", an empty d for a folder chosen whole.
// Characters that cannot stand in a name here ('<', '>', '&', '"', '\'', '|' and control characters)
// are written as character references, so a file name never changes the selection's structure.
#pragma once

#include "zovfile/zovfile.h"

#include <string>
#include <vector>

struct ZovSelNode {
    WString tag;   // element name; readers accept only "d" below the root
    WString name;  // attribute n, decoded
    std::vector<ZovSelNode> children;
    std::vector<WString> files;  // non-empty pieces of the element's text, decoded
    bool HasText() const { return !files.empty() || hasText; }
    bool Whole() const { return children.empty() && !HasText(); }
    bool hasText = false;
};

// Loads a selection file; the root element must be ZovFile. false with ERROR_INVALID_DATA otherwise.
ZOVFILE_API BOOL ZovLoadSelection(const std::string& path, ZovSelNode& root);
ZOVFILE_API BOOL ZovParseSelection(const std::string& bytes, ZovSelNode& root);
// The file's bytes (BOM + UTF-16LE) for a tree whose root stands for ZovFile.
ZOVFILE_API std::string ZovSaveSelection(const ZovSelNode& root);
