/*
 * Builds a plain-text mail and delivers it over SMTP with libcurl. Send makes the message once and
 * runs up to three attempts against one common deadline, changing the login mechanism or the
 * encryption when an attempt asks for it. An attempt drives the transfer in short turns, so that
 * service requests are still taken meanwhile, and judges the outcome from libcurl's result, the
 * last server reply and what the trace callback saw of the dialogue. The outcome stays in the
 * object's flags and error numbers.
 */
#include "zd_sendmail.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service_runtime.h"
#include "service_text.h"

namespace {

// The longest pause between two looks at the service requests and the deadline while the network
// is quiet.
constexpr int kPollMs = 10;

struct Upload {
    const std::string* text;
    size_t offset;
};

// libcurl calls this until it has the whole message. The offset carries the position from call to
// call, and 0 is returned once nothing is left, which ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const size_t room = size * count;
    const size_t left = upload->text->size() - upload->offset;
    const size_t n = left < room ? left : room;
    std::memcpy(buffer, upload->text->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Whether the connection is encrypted now: a TLS session is in place on it.
bool TlsInPlace(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
           info->backend != CURLSSLBACKEND_NONE && info->internals != nullptr;
}

// Follows the dialogue through libcurl's trace: which mechanisms the server offers, whether
// it offers STARTTLS, and whether an authentication left over a connection that was not
// encrypted at that moment.  Credentials pass through here too; nothing of them is kept.
int TraceDialogue(CURL* easy, curl_infotype type, char* data, size_t size, void* user) {
    auto* trace = static_cast<ZDSendMail::Trace*>(user);
    // libcurl's data has no terminating null, so the length must come from size.
    const std::string_view line(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        // A new EHLO, such as the one after STARTTLS, brings a new list of offers, so the old one
        // must not linger. startTls is kept, since it tells what was sent.
        if (StartsWithNoCase(line, "EHLO")) trace->offersLogin = trace->offersPlain = trace->offersStartTls = false;
        if (StartsWithNoCase(line, "STARTTLS")) trace->startTls = true;
        if (StartsWithNoCase(line, "AUTH ") && !TlsInPlace(easy)) trace->authSentInClear = true;
    } else if (type == CURLINFO_HEADER_IN && line.size() > 4 && StartsWithNoCase(line.substr(4), "STARTTLS")) {
        trace->offersStartTls = true;
    } else if (type == CURLINFO_HEADER_IN && line.size() > 4 && StartsWithNoCase(line.substr(4), "AUTH")) {
        // Reply lines start with a three-digit code and a blank or dash. "250-AUTH LOGIN PLAIN"
        // leaves " login plain" after eight characters, and the form "250-AUTH=LOGIN" leaves
        // "=login", hence the two spellings below.
        const std::string words = ToLower(line.substr(8));
        for (const std::string& word : Split(Trim(words), ' ')) {
            const std::string mechanism = Trim(word);
            if (mechanism == "login" || mechanism == "=login") trace->offersLogin = true;
            if (mechanism == "plain" || mechanism == "=plain") trace->offersPlain = true;
        }
    }
    return 0;
}

// Header fields take no line breaks and no bytes outside us-ascii.
std::string HeaderText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    }
    return out;
}

// Gives every line the CR LF ending that SMTP asks for: "a\nb" and "a\r\nb" both come out as
// "a\r\nb", and a lone carriage return vanishes.
std::string BodyText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c == '\n')
            out += "\r\n";
        else
            out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
    }
    return out;
}

// Puts the angle brackets of the SMTP commands around a bare address; text that already has a '<'
// passes as it is. Line breaks are removed first, so the value stays within its command.
std::string Address(const std::string& text) {
    const std::string address = HeaderText(text);
    return address.find('<') != std::string::npos ? address : "<" + address + ">";
}

std::string HostPart(const std::string& server) {
    // A colon without brackets is taken for an IPv6 address, which a URL host needs in brackets:
    // "::1" becomes "[::1]".
    if (server.find(':') != std::string::npos && server.find('[') == std::string::npos)
        return "[" + server + "]";
    return server;
}

}  // namespace

std::string BuildMailMessage(time_t date, const std::string& from, const std::string& to,
                             const std::string& subject, const std::string& body) {
    struct tm parts {};
    localtime_r(&date, &parts);
    char dateText[64];
    strftime(dateText, sizeof dateText, "%a, %d %b %Y %H:%M:%S %z", &parts);
    // The empty line after the last field separates the header from the body. The fields are
    // cleaned one by one, since each may come from settings or event text.
    return std::string("Date: ") + dateText + "\r\n" + "From: " + HeaderText(from) + "\r\n" +
           "To: " + HeaderText(to) + "\r\n" + "Subject: " + HeaderText(subject) + "\r\n" +
           "MIME-Version: 1.0\r\n" + "Content-Type: text/plain; charset=us-ascii\r\n" +
           "Content-Transfer-Encoding: 7bit\r\n" + "\r\n" + BodyText(body) + "\r\n";
}

ZDSendMail::ZDSendMail(ServiceClock& clock, std::function<void()> takeRequests)
    : mClock(clock), mTakeRequests(std::move(takeRequests)) {}

int ZDSendMail::Send(const std::string& server, const std::string& from, const std::string& to,
                     const std::string& subject, const std::string& body,
                     const std::string& username, const std::string& password, int timeout) {
    // SendOnce clears the first three again for each attempt; mPasswordInClear and mDeadlinePassed
    // are cleared just here and so speak for the whole send.
    mMailSent = mError = mbServerError = mPasswordInClear = mDeadlinePassed = false;
    mServerErrorID = mConnectionError = 0;
    const std::string message = BuildMailMessage(mClock.Now(), from, to, subject, body);
    // -1 stands for no limit, which a timeout of zero or less selects. The monotonic clock keeps a
    // change of the calendar time from moving the deadline.
    const int64_t deadline = timeout > 0 ? mClock.MonotonicMs() + int64_t{timeout} * 1000 : -1;
    // LOGIN is the mechanism of choice; PLAIN serves servers that do not offer it.  With
    // credentials, a server that offers STARTTLS gets them only once TLS is in place (a
    // refused or failed STARTTLS ends the mail); only a server that offers no STARTTLS at
    // all is logged in to in clear.  Without credentials encryption is taken when it works.
    const char* mechanism = "LOGIN";
    long useSsl = username.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL;
    // Three passes suffice because each switch happens at most once: with credentials, LOGIN under
    // required TLS may lead to LOGIN in clear, and that to PLAIN in clear.
    for (int pass = 0; pass < 3; pass++) {
        const Attempt attempt =
            SendOnce(server, from, to, message, username, password, mechanism, useSsl, deadline);
        if (attempt == Attempt::RetryWithPlain)
            mechanism = "PLAIN";
        else if (attempt == Attempt::RetryInClear)
            useSsl = CURLUSESSL_NONE;
        else
            break;
    }
    // A connection error comes before a server reply such as 550; 0 is left for a mail that was
    // not sent without either, as when the deadline passed.
    if (mError) return mConnectionError;
    if (mbServerError) return mServerErrorID;
    return mMailSent ? 1 : 0;
}

ZDSendMail::Attempt ZDSendMail::SendOnce(const std::string& server, const std::string& from,
                                         const std::string& to, const std::string& message,
                                         const std::string& username,
                                         const std::string& password, const char* mechanism,
                                         long useSsl, int64_t deadline) {
    mMailSent = mError = mbServerError = false;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    CURLU* url = curl_url();
    curl_slist* recipients = nullptr;
    Trace trace;
    // Every attempt reads the message from its start, so the offset cannot be shared between them.
    Upload upload{&message, 0};
    Attempt attempt = Attempt::Done;
    if (easy == nullptr || multi == nullptr || url == nullptr) {
        mError = true;
        mConnectionError = CURLE_OUT_OF_MEMORY;
    } else if (curl_url_set(url, CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
               curl_url_set(url, CURLUPART_HOST, HostPart(server).c_str(), 0) != CURLUE_OK ||
               curl_url_set(url, CURLUPART_PORT, "25", 0) != CURLUE_OK) {
        // Not a host name or address at all.
        mError = true;
        mConnectionError = kMailUnresolvedAddress;
    } else {
        // libcurl copies the string options, so temporaries will do for them, but neither this
        // list nor the URL handle; both must live until the transfer is over.
        recipients = curl_slist_append(nullptr, Address(to).c_str());
        curl_easy_setopt(easy, CURLOPT_CURLU, url);
        // Keeps libcurl from using signals for its own time-outs, in a process that takes its
        // requests as signals.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_MAIL_FROM, Address(from).c_str());
        curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
        // Encrypt with a certificate that checks out only.
        curl_easy_setopt(easy, CURLOPT_USE_SSL, useSsl);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != 0)
            curl_easy_setopt(easy, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && dir[0] != 0)
            curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
        if (!username.empty()) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, username.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
            // Ties libcurl to the one mechanism of this attempt. Left to choose by itself, it
            // could pick another, and the test for a retry with PLAIN would not hold.
            curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, (std::string("AUTH=") + mechanism).c_str());
        }
        // The trace callback is called only in verbose mode.
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, TraceDialogue);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &trace);
        if (deadline >= 0) {
            const int64_t left = deadline - mClock.MonotonicMs();
            // At least 1, because 0 would mean no time limit to libcurl. An attempt started late
            // gets just the rest: with a 30 s limit and 12 s used, 18000 ms.
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left > 1 ? left : 1));
        }
        curl_multi_add_handle(multi, easy);

        CURLcode code = CURLE_OK;
        bool finished = false;
        for (;;) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    code = msg->data.result;
                    finished = true;
                }
            }
            if (finished) break;
            // Called on every turn without a check, so the constructor must be given a function
            // that can be called.
            mTakeRequests();
            // Tested besides libcurl's own time limit, so the loop also ends when the transfer
            // reports nothing.
            if (deadline >= 0 && mClock.MonotonicMs() >= deadline) break;
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
        if (trace.authSentInClear) mPasswordInClear = true;
        // An abandoned dialogue is closed at once: no QUIT to a server that stopped answering.
        if (!finished) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1L);

        long reply = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
        // After a break at the deadline, code still holds CURLE_OK; testing finished first keeps
        // such a mail from counting as sent.
        if (!finished || code == CURLE_OPERATION_TIMEDOUT) {
            mDeadlinePassed = true;
        } else if (code == CURLE_OK) {
            mMailSent = true;
        } else if (code == CURLE_USE_SSL_FAILED && !trace.startTls && !trace.offersStartTls) {
            attempt = Attempt::RetryInClear;  // no STARTTLS offered: nothing was sent yet
        } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
            mError = true;
            mConnectionError = kMailUnresolvedAddress;
        } else if (reply >= 400) {
            // Stands before the login case, so a login refused with a reply such as 535 is final.
            // PLAIN is tried only when no such reply came and the server offers PLAIN but not
            // LOGIN.
            mbServerError = true;
            mServerErrorID = static_cast<int>(reply);
        } else if (code == CURLE_LOGIN_DENIED && std::strcmp(mechanism, "LOGIN") == 0 &&
                   !trace.offersLogin && trace.offersPlain) {
            attempt = Attempt::RetryWithPlain;
        } else if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                   code == CURLE_GOT_NOTHING || code == CURLE_WEIRD_SERVER_REPLY) {
            mError = true;
            mConnectionError = kMailServerDisconnected;
        } else {
            mError = true;
            mConnectionError = static_cast<int>(code);
        }
        // The easy handle leaves the multi handle before either is cleaned up, and the list and
        // URL are freed only after that. The null checks serve the path where creating a handle
        // failed.
        curl_multi_remove_handle(multi, easy);
    }
    curl_slist_free_all(recipients);
    if (url != nullptr) curl_url_cleanup(url);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    return attempt;
}
