// The three sinks of an event: the log file, the system event log and the alert mail.
#include "app.h"
#include "external_modules.h"
#include "service_helpers.h"
#include "service_runtime.h"
#include "service_text.h"
#include "zd_sendmail.h"

namespace {
// Priority 3 gives 8. A priority outside 0 to 31 gives 0, which matches no mask, so such an event
// reaches the log file only.
uint32_t PriorityBit(const ZDEvent& event) {
    const int p = event.ErrorPriorityInt();
    return p >= 0 && p < 32 ? 1u << p : 0;
}
}  // namespace

// The log file comes first and has no filter, so the event is on record before the slower mail
// step begins.
void App::DeliverEvent(const ZDEvent& event) {
    SendEventToLogFile(event);
    SendEventToEventLog(event);
    SendEventToUser(event);
}

void App::SendEventToLogFile(const ZDEvent& event) {
    DebugMessage(kDebug, "Sending event \"" + event.ErrorDescription() + "\" to the log...");
    MsgToFile(event.ErrorDescription());
}

void App::SendEventToEventLog(const ZDEvent& event) {
    // The default 28 is binary 11100, which lets priorities 2, 3 and 4 through.
    const uint32_t flags = static_cast<uint32_t>(ReadKey("EventLogSignalFlags", 28));
    const uint32_t bit = PriorityBit(event);
    if ((flags & bit) == 0) {
        DebugMessage(kDebug, "EventLog:Priority 0x" + Hex(bit) + " not in 0x" + Hex(flags));
        return;
    }
    DebugMessage(kDebug, "Sending event to the System Event Log...");
    ZD_DLL_ApiWriteErrorLog(event.ErrorNumber, event.Param);
}

// Each condition that rules out a mail ends the method early. The settings are read anew for every
// event, so an edit of the file counts from the next event on.
void App::SendEventToUser(const ZDEvent& event) {
    if (ReadKey("MessagesSuspended", false)) {
        DebugMessage(kDebug, "Messages are suspended, no email sent...");
        return;
    }
    // With the default of 0 no priority matches, so mail goes out only after this setting has been
    // given.
    const uint32_t flags = static_cast<uint32_t>(ReadKey("MailSignalFlags", 0));
    const uint32_t bit = PriorityBit(event);
    if ((flags & bit) == 0) {
        DebugMessage(kDebug, "Email:Priority 0x" + Hex(bit) + " not in 0x" + Hex(flags));
        return;
    }
    DebugMessage(kDebug, "Sending event to a user via email...");
    const std::string server = ReadKey("MailServerName", "");
    if (server.empty()) {
        MsgToFile("No SMTP Mail Server Specified");
        return;
    }
    const std::string recipient = ReadKey("MailUserName", "");
    if (recipient.empty()) {
        MsgToFile("No destination email address specified");
        return;
    }
    const std::string sender = ReadKey("MailFromUserName", "administrator");
    std::string username, password;
    if (ReadKey("MailServerNeedsAuthentication", false)) {
        username = ReadKey("MailServerUsername", "");
        const std::string stored = ReadKey("MailServerPassword", "");
        password = HexToString(stored);
        // HexToString answers an empty string both for empty and for malformed input. The stored
        // text is tested as well, to tell a missing password from a damaged one.
        if (!stored.empty() && password.empty()) {
            // Not the password's stored form: logging in with an empty one only fails later.
            ReportSettings("Mail Error - MailServerPassword in " + OpenDataFile() +
                           " is not hexadecimal (two digits per byte of the password); mail is sent without "
                           "logging in");
            username.clear();
        }
        if (!password.empty() && DataFileReadableByOthers())
            MsgToFile("Warning - " + OpenDataFile() + " holding the mail password is readable by others");
    }
    std::string host;
    // The result is not needed: on failure host stays empty and the mail still goes out, without a
    // name in its subject.
    ZD_DLL_ApiGetSystemName(host);
    const std::string subject = host + " - ZD_CORE Event Message";
    const std::string body = "[" + host + "]" + event.EmailMessage(mClock.Now());
    // The callback gives the mail code a way to take pending stop and pause requests, since the
    // main loop does not run until Send returns.
    ZDSendMail mail(mClock, [this] { TakeRequests(); });
    const int result = mail.Send(server, sender, recipient, subject, body, username, password,
                                 kMailTimeoutSeconds);
    // Asked before the result is looked at, so the warning is logged even when the sending failed.
    if (mail.PasswordSentInClear()) MsgToFile("Mail Warning - password sent without encryption");
    if (result != 1) MailErrorStatus(result);
}

void App::MailErrorStatus(int code) {
    switch (code) {
        case kMailServerDisconnected: MsgToFile("Mail Error - Mail Server disconnected"); break;
        case kMailUnresolvedAddress: MsgToFile("Mail Error - Unable to resolve address"); break;
        case 503:
            MsgToFile("Mail Error - SMTP server requires authentication and none given, or "
                      "incorrect authentication provided.");
            break;
        default:
            // The code is shown in decimal and in hexadecimal. The cast shows a negative code as
            // its 32-bit two's complement pattern.
            MsgToFile("Mail Error - Unknown error status " + std::to_string(code) + "[0x" +
                      Hex(static_cast<uint32_t>(code)) + "]");
            break;
    }
}
