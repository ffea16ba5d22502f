// The text fields of the e-mail settings record.
#include "zovpub2/mailmsg.h"

#include <cstring>

void ZovMailSetField(char (&field)[ZOV_MAIL_FIELD], const char* text) {
    std::memset(field, 0, sizeof field);
    if (!text)
        return;
    size_t n = ::strnlen(text, ZOV_MAIL_FIELD * 4);
    if (n > ZOV_MAIL_FIELD - 1) {
        n = ZOV_MAIL_FIELD - 1;
        // Back off continuation bytes so that no character is split.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text, n);
}

std::string ZovMailGetField(const char (&field)[ZOV_MAIL_FIELD]) {
    return std::string(field, ::strnlen(field, ZOV_MAIL_FIELD));
}
