// Sends one alert mail through libcurl's SMTP client and waits for its outcome, letting the
// service take its stop, pause and continue requests between the client's steps.
#ifndef ZD_SENDMAIL_H
#define ZD_SENDMAIL_H

#include <cstdint>
#include <functional>
#include <string>

class ServiceClock;

// Outcomes of a connection that are not a server's reply code.
constexpr int kMailServerDisconnected = 102;
constexpr int kMailUnresolvedAddress = 103;

class ZDSendMail {
public:
    // takeRequests is called between the client's steps.
    ZDSendMail(ServiceClock& clock, std::function<void()> takeRequests);

    // 1 when the mail was sent.  Otherwise: the client's connection error (102 the server
    // closed the connection, 103 its name could not be resolved, any other value a libcurl
    // error number, all below 100) when mError is set; the server's reply code when
    // mbServerError is set; 0 when the deadline of timeout seconds passed (0: none).
    int Send(const std::string& server, const std::string& from, const std::string& to,
             const std::string& subject, const std::string& body, const std::string& username,
             const std::string& password, int timeout);

    // Set when an authentication was sent over a connection that was not encrypted.
    bool PasswordSentInClear() const { return mPasswordInClear; }

    bool mMailSent = false;
    bool mError = false;
    bool mbServerError = false;
    int mServerErrorID = 0;
    int mConnectionError = 0;

    // What the dialogue showed: the mechanisms and the STARTTLS offer of the last EHLO
    // answer, whether STARTTLS was sent, whether an AUTH left over a connection without TLS.
    // Filled by libcurl's trace.
    struct Trace {
        bool offersLogin = false;
        bool offersPlain = false;
        bool offersStartTls = false;
        bool startTls = false;
        bool authSentInClear = false;
    };

private:
    enum class Attempt { Done, RetryWithPlain, RetryInClear };
    Attempt SendOnce(const std::string& server, const std::string& from, const std::string& to,
                     const std::string& message, const std::string& username,
                     const std::string& password, const char* mechanism, long useSsl,
                     int64_t deadline);

    ServiceClock& mClock;
    std::function<void()> mTakeRequests;
    bool mPasswordInClear = false;
    bool mDeadlinePassed = false;
};

// The message as sent: Date, From, To, Subject, MIME-Version and a plain us-ascii part.
std::string BuildMailMessage(time_t date, const std::string& from, const std::string& to,
                             const std::string& subject, const std::string& body);

#endif
