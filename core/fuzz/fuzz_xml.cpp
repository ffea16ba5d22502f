// Parses arbitrary bytes as an XML document; the elements that load must save and load again to the
// same tree (text directly under the hidden root is not part of a saved document).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/win32/text.h"
#include "zovpub/xml.h"

namespace {
bool SameTree(const CXMLElement* a, const CXMLElement* b) {
    if (a->m_strName != b->m_strName || a->m_strText != b->m_strText)
        return false;
    if (a->m_attrs.size() != b->m_attrs.size() || a->m_children.size() != b->m_children.size())
        return false;
    for (size_t i = 0; i < a->m_attrs.size(); ++i)
        if (a->m_attrs[i]->name != b->m_attrs[i]->name || a->m_attrs[i]->value != b->m_attrs[i]->value)
            return false;
    for (size_t i = 0; i < a->m_children.size(); ++i)
        if (!SameTree(a->m_children[i].get(), b->m_children[i].get()))
            return false;
    return true;
}
bool SameChildren(const CXMLElement* a, const CXMLElement* b) {
    if (a->m_children.size() != b->m_children.size())
        return false;
    for (size_t i = 0; i < a->m_children.size(); ++i)
        if (!SameTree(a->m_children[i].get(), b->m_children[i].get()))
            return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CZovXml doc;
    if (doc.Load(data, static_cast<DWORD>(size)) != 0)
        return 0;
    static const std::string path = "/tmp/zov_fuzz_xml_" + std::to_string(getpid()) + ".xml";
    static const WString wpath = platform::win32::FromUtf8(path);
    if (doc.Save(wpath.c_str()) != 0)
        return 0;
    CZovXml again;
    if (again.Load(wpath.c_str()) != 0 || !SameChildren(doc.GetRoot(), again.GetRoot()))
        abort();
    return 0;
}
