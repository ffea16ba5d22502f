// CZovXml: the system's own small UTF-16 XML reader and writer, with a cursor (the current element).
//
// It reads exactly the subset its writer produces: elements with attributes and text, and a
// declaration. Characters that would break that subset ('<', '"', tab, CR, LF, and in names also
// blanks, '=', '/', '?' and '>') are written as numeric character references "&#N;", and "&#N;" is
// decoded on reading; a '&' is written as "&#38;" only where "&#" would follow. Files without such
// characters are byte for byte what the plain writer made.
#pragma once

#include "platform/win32/types.h"

#include <memory>
#include <vector>

struct CXMLAttr {
    WString name;
    WString value;
};

class CXMLElement {
public:
    CXMLElement() = default;
    // Frees the subtree without recursion, so that a deep tree cannot exhaust the stack.
    ~CXMLElement();
    CXMLElement(const CXMLElement&) = delete;
    CXMLElement& operator=(const CXMLElement&) = delete;

    WString m_strName;
    WString m_strText;
    // Characters of all attribute names and values ever added; never decreased.
    DWORD m_dwAttrLen = 0;
    CXMLElement* m_pParent = nullptr;
    std::vector<std::unique_ptr<CXMLAttr>> m_attrs;
    std::vector<std::unique_ptr<CXMLElement>> m_children;
};

class CZovXml {
public:
    // Nesting deeper than this is refused by Load and Save.
    static constexpr int kMaxDepth = 4096;

    explicit CZovXml(BOOL bEscape = FALSE);
    ~CZovXml();
    CZovXml(const CZovXml&) = delete;
    CZovXml& operator=(const CZovXml&) = delete;

    // Removes all children and attributes of the root; the cursor goes to the root.
    void Clear();

    // 0 success, 2 mismatched closing tag (or nesting too deep), 3 cannot open or read, or empty.
    int Load(const WCHAR* path);
    // UTF-16 text in memory; size in bytes, counting a leading byte-order mark. 0, 1 (no buffer or
    // size below 2) or 2.
    int Load(const void* buffer, DWORD size);
    // Replaces the file whole: temporary file beside it, checked writes, fsync, rename. 0, or 3 with the
    // old file untouched. A new file gets newFileMode; an existing file keeps its mode.
    int Save(const WCHAR* path, unsigned newFileMode = 0644);

    CXMLElement* GetCurElem() const { return m_pCurElem; }
    CXMLElement* GetRoot() const { return m_pRoot.get(); }
    CXMLElement* GetChildElem(int index, CXMLElement* elem = nullptr) const;
    int GeElementCount(CXMLElement* elem = nullptr) const;
    int GetElementCount(CXMLElement* elem = nullptr) const { return GeElementCount(elem); }

    CXMLElement* EnterElement(const WCHAR* name, CXMLElement* elem = nullptr);
    CXMLElement* EnterElement(int index, CXMLElement* elem = nullptr);
    BOOL LeaveElement();

    // Texts returned as pointers stay valid until the element or attribute changes.
    const WCHAR* GetAttrValue(const WCHAR* name, CXMLElement* elem = nullptr) const;
    BOOL GetAttrValue(const WCHAR* name, int32_t& value) const;
    BOOL GetAttrValue(const WCHAR* name, int64_t& value) const;
    BOOL GetAttrValue(const WCHAR* name, double& value) const;

    const WCHAR* GetElementName(CXMLElement* elem = nullptr) const;
    void SetElementData(const WCHAR* text, CXMLElement* elem = nullptr);
    const WCHAR* GetElementData(CXMLElement* elem = nullptr) const;
    int32_t GetElementDataInt() const;
    int64_t GetElementDataInt64() const;
    double GetElementDataDouble() const;

    const WCHAR* GetChildElemData(int index) const;
    const WCHAR* GetChildElemData(const WCHAR* name) const;
    BOOL GetChildElemData(const WCHAR* name, int32_t& value) const;
    BOOL GetChildElemData(const WCHAR* name, int64_t& value) const;
    BOOL GetChildElemData(const WCHAR* name, double& value) const;

    BOOL AddElement(const WCHAR* name, const WCHAR* text, BOOL bEnter = FALSE);
    BOOL AddElement(const WCHAR* name, int32_t value, BOOL bEnter = FALSE);
    BOOL AddElement(const WCHAR* name, int64_t value, BOOL bEnter = FALSE);
    BOOL AddElement(const WCHAR* name, double value, BOOL bEnter = FALSE);
    // Null removes all children of the current element.
    BOOL DelElement(const WCHAR* name);

    BOOL AddAttr(const WCHAR* name, const WCHAR* value);
    BOOL AddAttr(const WCHAR* name, int32_t value);
    BOOL AddAttr(const WCHAR* name, int64_t value);
    BOOL AddAttr(const WCHAR* name, double value);
    // Null removes all attributes of the current element.
    BOOL DelAttr(const WCHAR* name);

    // The writer's encodings, for code that writes this format by itself.
    static WString EscapeText(WStringView text);
    static WString EscapeAttrValue(WStringView value);
    static WString EscapeName(WStringView name);

private:
    struct Parser;
    int Parse(Parser& p);
    CXMLElement* Elem(CXMLElement* elem) const { return elem ? elem : m_pCurElem; }

    BOOL m_bEscape;
    std::unique_ptr<CXMLElement> m_pRoot;
    CXMLElement* m_pCurElem;
};
