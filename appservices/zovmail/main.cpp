// ZovMail: sends one report handed over by ZovSendMail. argv[1] is the number of an inherited
// mapping that holds the MAILMSG settings and the UTF-8 body. The mail goes out over SMTP with
// libcurl: implicit TLS for security 1, STARTTLS required for 2, and STARTTLS whenever the server
// offers it for 0; the server's certificate is always verified (Settings.ini [Mail] CAFile adds a CA
// file to the system's). The password goes to libcurl only. Exit code 0: the server accepted the mail.
#include "zovpub2/mailmsg.h"

#include "platform/win32/filemap.h"
#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/trace.h"
#include "zovpub/util.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Sends one mail per run and tells the caller the outcome through the exit code, so these numbers
// are a contract with whoever starts the program. ReadHandOff copies the settings and body out of
// the shared mapping into a Mail; main checks them, builds the whole message in memory and lets
// libcurl pull it through ReadUpload. ExitFor then turns libcurl's result and the server's last
// reply into one of the codes. The checks must stay ahead of Message and the URL, which insert the
// addresses and host name without escaping them.
enum Exit : int {
    kSent = 0,
    kBadHandOff = 1,
    kBadSettings = 3,
    // Also covers a timeout, a certificate that fails the check and a server without the required
    // TLS.
    kConnectFailed = 4,
    kLoginRefused = 5,
    kMailRefused = 6,
    // What fits no other code, such as libcurl failing to start or a temporary 4xx reply.
    kFailed = 7,
};

// A macro so that __func__ and __LINE__ are those of the place that traces.
#define MTRACE(level, ...) ZovTrace((level), 0, __func__, u"ZovMail", __LINE__, __VA_ARGS__)

// Port 0 stands for the default port of the security setting, which main fills in.
struct Mail {
    std::string server, account, password, recipients;
    long port = 0;
    long security = 0;
    std::string body;
};

// The writes go through a volatile pointer so that the compiler can't drop them as dead stores.
// They come before clear(), after which the size would be 0 and nothing would be overwritten.
void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

bool ReadHandOff(const char* arg, Mail& mail) {
    char* end = nullptr;
    long fd = arg ? std::strtol(arg, &end, 10) : -1;
    // The null test comes first, because end is set only when strtol ran. "12x" fails on the
    // left-over x; an empty argument parses as 0 and fails the lower bound, which keeps the
    // standard streams out.
    if (!arg || *end || fd < 3 || fd > 65535)
        return false;
    platform::win32::FileMapping map;
    // There must be room for the header and at least the terminating zero of an empty body.
    if (!map.Open(int(fd)) || map.Size() < ZOV_MAIL_HEADER_SIZE + 1)
        return false;
    auto* bytes = static_cast<char*>(map.Data());
    // The body is read below as a zero-terminated string; a zero in the last byte keeps that read
    // inside the mapping.
    if (bytes[map.Size() - 1] != '\0')
        return false;
    auto* msg = reinterpret_cast<MAILMSG*>(bytes);
    mail.server = ZovMailGetField(msg->szSmtpServer);
    mail.port = msg->nSmtpPort;
    mail.security = msg->nSecType;
    mail.account = ZovMailGetField(msg->szAccount);
    mail.password = ZovMailGetField(msg->szPassword);
    mail.recipients = ZovMailGetField(msg->szMailAddr);
    // No copy of the password stays in the shared pages.
    std::memset(msg->szPassword, 0, sizeof msg->szPassword);
    // Copies up to the first zero byte, at the latest the one checked above.
    mail.body.assign(bytes + ZOV_MAIL_HEADER_SIZE);
    return true;
}

// The bytes are taken as unsigned so that UTF-8 passes: é is C3 A9, which as signed chars would be
// negative and count as below 0x20.
bool HasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The name goes into the URL as it is, so characters with a meaning there, such as / @ ? and #,
// are refused. Colons and brackets pass for the sake of IPv6 addresses.
bool ValidHost(const std::string& h) {
    if (h.empty() || h.size() > 253)
        return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_'))
            return false;
    return true;
}

// Trims spaces and drops empty entries: " a@x ; ;b@y," gives "a@x" and "b@y". Other blanks, such
// as a tab, stay in the entry and make ValidAddress refuse it.
std::vector<std::string> SplitRecipients(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        size_t a = cur.find_first_not_of(' '), b = cur.find_last_not_of(' ');
        if (a != std::string::npos)
            out.push_back(cur.substr(a, b - a + 1));
        cur.clear();
    };
    for (char c : list) {
        if (c == ';' || c == ',')
            flush();
        else
            cur += c;
    }
    // The last entry has no separator after it, so it is stored here.
    flush();
    return out;
}

// Needs text on both sides of the first @. The characters refused at the end would break the <...>
// of the SMTP commands or the address lists in the headers.
bool ValidAddress(const std::string& a) {
    size_t at = a.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= a.size() || HasControl(a))
        return false;
    return a.find_first_of(" <>()\",;:\\[]") == std::string::npos;
}

// A lineLength of 0 gives one unbroken line. Three bytes become four characters, with = for the
// missing ones: "Hi" is 48 69, v becomes 0x486900 and the result is "SGk=".
std::string Base64(const std::string& in, size_t lineLength) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            v |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size())
            v |= uint8_t(in[i + 2]);
        out += kChars[(v >> 18) & 63];
        out += kChars[(v >> 12) & 63];
        out += i + 1 < in.size() ? kChars[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kChars[v & 63] : '=';
        col += 4;
        // Breaks only when more input follows, so the text never ends in a line break. At 76, 57
        // bytes fill one line exactly and get no break; the 58th starts a second line.
        if (lineLength && col >= lineLength && i + 3 < in.size()) {
            out += "\r\n";
            col = 0;
        }
    }
    return out;
}

// Line ends as CR LF, whatever the body used.
std::string CrLf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise count as a second line end.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Subject(const std::string& body) {
    size_t a = body.find_first_not_of(" \t\r\n");
    // Takes the first line that isn't blank. Without a line end find_first_of gives npos, and the
    // length is still large enough for substr to take the rest.
    std::string line = a == std::string::npos ? "" : body.substr(a, body.find_first_of("\r\n", a) - a);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty())
        line = "Backup report";
    if (line.size() > 150) {
        // line[n] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
        // moves back, so no character is split: with an é in bytes 149 and 150, n goes from 150 to
        // 149 and the é is dropped whole.
        size_t n = 150;
        while (n > 0 && (uint8_t(line[n]) & 0xC0) == 0x80) --n;
        line.resize(n);
    }
    bool ascii = true;
    for (unsigned char c : line) ascii = ascii && c >= 0x20 && c < 0x7F;
    // Control characters such as a tab also lead to the encoded form. It is made with line length
    // 0, because a line break would end the header.
    return ascii ? line : "=?UTF-8?B?" + Base64(line, 0) + "?=";
}

std::string Message(const std::string& from, const std::vector<std::string>& to, const std::string& body) {
    char date[64];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    std::random_device rd;
    char id[96];
    // The sender's domain follows the @; main has made sure by now that there is one.
    std::snprintf(id, sizeof id, "<%lx.%x%x@%s>", long(now), rd(), rd(),
                  from.substr(from.find('@') + 1).c_str());
    std::string toList;
    for (const auto& r : to) toList += (toList.empty() ? "" : ", ") + r;
    std::string m;
    m += "Date: " + std::string(date) + "\r\n";
    m += "From: " + from + "\r\n";
    m += "To: " + toList + "\r\n";
    m += "Subject: " + Subject(body) + "\r\n";
    m += "Message-ID: " + std::string(id) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    // Base64 has no dot in its alphabet, so no body line can be mistaken for the end of the
    // message, and long or non-ASCII lines travel as short ASCII ones.
    m += Base64(CrLf(body), 76) + "\r\n";
    return m;
}

// Borrows the message, which must outlive the transfer; at is the offset of the next byte to hand
// out.
struct Upload {
    const std::string* data;
    size_t at = 0;
};

// libcurl calls this until it returns 0, which marks the end of the mail. With a 16384-byte
// buffer, a 40000-byte message goes out as 16384, 16384, 7232 and then 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    size_t n = std::min(size * count, u->data->size() - u->at);
    std::memcpy(buffer, u->data->data() + u->at, n);
    u->at += n;
    return n;
}

// Set by main before the transfer starts; the callback below reads it from here and not from its
// user pointer.
std::string g_extraCa;

// Adds the configured CA file to the verification store libcurl set up.
CURLcode AddExtraCa(CURL*, void* sslctx, void*) {
    if (g_extraCa.empty())
        return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // Adds to the store, so the system's CAs still count. An error returned here makes libcurl
    // give up the connection, and ExitFor reports it as kConnectFailed.
    if (!store || X509_STORE_load_locations(store, g_extraCa.c_str(), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

int ExitFor(CURLcode rc, long response) {
    switch (rc) {
        case CURLE_OK:
            return kSent;
        case CURLE_LOGIN_DENIED:
            return kLoginRefused;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_UPLOAD_FAILED:
            // These results don't say who failed, so the reply decides: 552 gives kMailRefused,
            // while 451 or no reply gives kFailed.
            return response >= 500 ? kMailRefused : kFailed;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return kConnectFailed;
        default:
            return response == 535 ? kLoginRefused : (response >= 500 ? kMailRefused : kFailed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Mail mail;
    if (argc != 2 || !ReadHandOff(argv[1], mail)) {
        MTRACE(ZOV_TRACE_ERROR, u"No mail hand-off in the arguments");
        return kBadHandOff;
    }
    CZovCfg cfg(platform::win32::FromUtf8(ZovProgramFolder() + "Settings.ini"));
    g_extraCa = platform::win32::ToUtf8(cfg.GetStringValue(u"Mail", u"CAFile", u""));
    std::string sender = platform::win32::ToUtf8(cfg.GetStringValue(u"Mail", u"Sender", u""));
    long timeout = cfg.GetInt32Value(u"Mail", u"Timeout", 120);
    // libcurl takes 0 as no time limit at all, so zero and negative values get the default, as
    // does more than an hour.
    if (timeout <= 0 || timeout > 3600)
        timeout = 120;

    std::vector<std::string> to = SplitRecipients(mail.recipients);
    bool ok = ValidHost(mail.server) && mail.port >= 0 && mail.port <= 65535 && mail.security >= 0 &&
              mail.security <= 2 && !to.empty() && !HasControl(mail.account) && !HasControl(mail.password);
    for (const auto& r : to) ok = ok && ValidAddress(r);
    // The Sender setting wins, then an account that is itself an address, then the first
    // recipient. The list may still be empty here, because ok is acted on only further down.
    std::string from = !sender.empty() ? sender
                                       : (ValidAddress(mail.account) ? mail.account
                                          : to.empty()               ? ""
                                                                     : to[0]);
    ok = ok && ValidAddress(from);
    if (!ok) {
        MTRACE(ZOV_TRACE_ERROR, u"Mail settings refused: server '%S', recipients '%S'", mail.server,
               mail.recipients);
        Wipe(mail.password);
        return kBadSettings;
    }
    // Port 0 becomes 465 for implicit TLS, 587 for required STARTTLS and 25 otherwise.
    long port = mail.port ? mail.port : (mail.security == 1 ? 465 : mail.security == 2 ? 587 : 25);
    std::string host = mail.server.find(':') != std::string::npos && mail.server[0] != '['
                           ? "[" + mail.server + "]"
                           : mail.server;
    std::string url = (mail.security == 1 ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
    std::string message = Message(from, to, mail.body);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0)
        return kFailed;
    CURL* curl = curl_easy_init();
    if (!curl)
        return kFailed;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* rcpt = nullptr;
    // curl_slist_append copies the text, so the temporary string may go at once. The list itself
    // is not copied and is freed only after the transfer.
    for (const auto& r : to) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    Upload upload{&message};
    std::string mailFrom = "<" + from + ">";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes into this array during the transfer and does not copy it, so it must live as
    // long as the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    // Security 2 never falls back to plain text; 0 still takes STARTTLS when the server offers it.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(mail.security == 0 ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
    // Without an account no login is set up, and a password that came along is not used.
    if (!mail.account.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, mail.account.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, mail.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    CURLcode rc = curl_easy_perform(curl);
    long response = 0;
    // Read before the cleanup, which destroys the handle. It is the server's last reply code, or 0
    // if none came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    // Comes after the last use of the password; later returns need no wipe of their own.
    Wipe(mail.password);
    int code = ExitFor(rc, response);
    if (code == kSent)
        MTRACE(ZOV_TRACE_INFO, u"Mail to '%S' accepted by %S", mail.recipients, url);
    else
        MTRACE(ZOV_TRACE_ERROR, u"Mail to '%S' through %S failed: %S (reply %d)", mail.recipients, url,
               error[0] ? error : curl_easy_strerror(rc), int(response));
    return code;
}
