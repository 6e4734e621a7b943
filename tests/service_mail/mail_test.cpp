// Alert mail against aiosmtpd on 127.0.0.1:25.  The process runs itself in a network namespace
// of its own with nothing but the loopback, so no mail, name lookup or connection leaves it.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "zd/service_fixture.h"
#include "zd/smtp_peer.h"

namespace {

using zd::FakeServiceClock;
using zd::FakeServiceLibrary;
using zd::ServiceRoot;

// The raw event line and the text it becomes in the log. Code 01015, the CR severity and the first
// argument, 2, come from the line. The controller group does not: it is the core number that
// Deliver sets on the parsed event.
const char kLine[] = "00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)\n";
const char kEventText[] = "[Controller Group 1] Array 2 has gone critical.";

// Made on first use, removed when the process ends its tests.
std::string gCertificates;

std::string Certificates() {
    std::string& dir = gCertificates;
    if (!dir.empty()) return dir;
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zd-mail-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "";
    dir = pattern;
    for (const char* name : {"server", "stranger"}) {
        const std::string command = std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                                "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 ") +
                                    "-keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem 2>/dev/null";
        if (std::system(command.c_str()) != 0) return "";
    }
    return dir;
}

// The SMTP server of one test, with the test certificates.
class Peer : public zd::SmtpPeer {
public:
    // The certificate options are passed in every mode, including those in which no TLS is
    // offered.
    Peer(const std::string& mode, const std::string& dir)
        : zd::SmtpPeer(SMTP_PEER, mode, dir,
                       {"--cert", Certificates() + "/server.pem", "--key", Certificates() + "/server.key"}) {}
};

// A test writes its settings, starts a peer, delivers one event and then compares what the peer
// saw with what the service logged. The clock stands at a fixed time, so dates in the mail and the
// log can be compared literally.
class Mail : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Certificates().empty()) << "openssl could not make the test certificates"; }
    // The environment belongs to the whole process, so a certificate trusted by one test would
    // otherwise still be trusted in the next.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // The settings of the acceptance case; lines given first take precedence.
    void Configure(const std::string& first = "", mode_t mode = 0600) {
        // The first occurrence of a key wins, even when its value is empty, so "MailServerName=\n"
        // given first hides the name further down. The password is stored as hexadecimal, two
        // digits per byte.
        root.WriteConfig("[QMConfigFile]\n" + first +
                             "MailSignalFlags=31\nMailUserName=admin@x.test\nMailFromUserName=zd@x.test\n"
                             "MailServerNeedsAuthentication=True\nMailServerUsername=zduser\n"
                             "MailServerPassword=736563726574\nMailServerName=127.0.0.1\n",
                         mode);
    }
    // Without an App each delivery uses a new one and carries nothing over. Tests pass their own
    // when state must last across deliveries, as for an error that is told once, or when they look
    // at the App afterwards.
    void Deliver(App* app = nullptr) {
        App local(clock);
        ZDEvent event;
        ASSERT_TRUE(ParseData(kLine, event));
        // The line does not say which core it came from. This number becomes "[Controller Group
        // 1]" in the text.
        event.Core = 1;
        (app != nullptr ? *app : local).DeliverEvent(event);
    }
    std::vector<std::string> Log() { return root.LogTexts(); }
    // The event is logged before its mail is attempted, so its text leads and the results of the
    // mail follow.
    std::vector<std::string> Logged(std::initializer_list<std::string> after) {
        std::vector<std::string> lines{kEventText};
        lines.insert(lines.end(), after.begin(), after.end());
        return lines;
    }

    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 10, 10, 30)};
};

TEST_F(Mail, DeliveredWithLoginAuthentication) {
    Configure();
    Peer peer("normal", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    const std::vector<std::string> events = peer.Events();
    // The first dialogue learns that STARTTLS is not offered; only then do the credentials go
    // out in clear, on a second one.
    EXPECT_EQ(events, (std::vector<std::string>{"ehlo tls=0", "ehlo tls=0",
                                                "auth mechanism=LOGIN login=zduser accepted=1 tls=0",
                                                "mail sender=zd@x.test recipients=admin@x.test tls=0 authenticated=1"}));
    // The mail is compared byte for byte, with its CRLF line ends. The Date header and the time in
    // the body both come from the fake clock.
    EXPECT_EQ(peer.Message(1),
              "Date: Sun, 10 Mar 2024 10:30:00 +0000\r\n"
              "From: zd@x.test\r\n"
              "To: admin@x.test\r\n"
              "Subject: testhost - ZD_CORE Event Message\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "[testhost][1015] [CRITICAL][2024-03-10] [10:30:00] [Controller Group 1] Array 2 has gone critical.\r\n");
    EXPECT_EQ(Log(), Logged({"Mail Warning - password sent without encryption"}));
    // The time stamp and its separator take 22 characters: 10 for the date, a blank, 8 for the
    // time and 3 for " - ". LogTexts gives the lines without them.
    EXPECT_EQ(root.ReadLog().substr(0, 22), "2024-03-10 10:30:00 - ");
}

TEST_F(Mail, PlainWhenLoginIsNotOffered) {
    Configure();
    Peer peer("plain-only", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    // The first dialogue learns that STARTTLS is not offered, the second that LOGIN is not;
    // the third uses PLAIN.
    EXPECT_EQ(peer.Events(), (std::vector<std::string>{
                                 "ehlo tls=0", "ehlo tls=0", "ehlo tls=0",
                                 "auth mechanism=PLAIN login=zduser accepted=1 tls=0",
                                 "mail sender=zd@x.test recipients=admin@x.test tls=0 authenticated=1"}));
    EXPECT_EQ(Log(), Logged({"Mail Warning - password sent without encryption"}));
}

TEST_F(Mail, NoAuthenticationWhenItIsOff) {
    // This line stands before the True of the common settings and so overrides it. With no login
    // to protect, one dialogue is enough and no password warning is logged.
    Configure("MailServerNeedsAuthentication=False\n");
    Peer peer("normal", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    EXPECT_EQ(peer.Events(), (std::vector<std::string>{
                                 "ehlo tls=0", "mail sender=zd@x.test recipients=admin@x.test tls=0 authenticated=0"}));
    EXPECT_EQ(Log(), Logged({}));
}

TEST_F(Mail, EncryptedBeforeAuthenticationWhenOffered) {
    // The server's certificate is self-signed, so it has to be its own trust anchor. The second
    // EHLO is the one sent again inside TLS, and because the login follows it, the warning about
    // an unencrypted password does not appear.
    setenv("SSL_CERT_FILE", (Certificates() + "/server.pem").c_str(), 1);
    Configure();
    Peer peer("starttls", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    EXPECT_EQ(peer.Events(), (std::vector<std::string>{
                                 "ehlo tls=0", "ehlo tls=1", "auth mechanism=LOGIN login=zduser accepted=1 tls=1",
                                 "mail sender=zd@x.test recipients=admin@x.test tls=1 authenticated=1"}));
    EXPECT_EQ(Log(), Logged({}));
}

TEST_F(Mail, CertificateThatDoesNotCheckOutStopsTheMail) {
    // The trusted certificate carries the same address but another key, so trust is the only thing
    // that fails. 60 is libcurl's code for a peer certificate that failed verification. The single
    // EHLO shows that the service does not fall back to a dialogue in clear.
    setenv("SSL_CERT_FILE", (Certificates() + "/stranger.pem").c_str(), 1);
    Configure();
    Peer peer("starttls", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    EXPECT_EQ(peer.Events(), std::vector<std::string>{"ehlo tls=0"});
    EXPECT_EQ(Log(), Logged({"Mail Error - Unknown error status 60[0x3C]"}));
}

TEST_F(Mail, RefusedStartTlsEndsTheMailWithoutCredentials) {
    Configure();
    Peer peer("starttls-454", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    const std::vector<std::string> events = peer.Events();
    // The size is asserted first because the range below takes three elements from the start. In
    // this mode the peer reports connections and single commands, so the refused STARTTLS itself
    // can be seen.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"connect", "command verb=EHLO", "command verb=STARTTLS"}));
    for (const std::string& event : events) {
        EXPECT_NE(event.substr(0, 4), "auth") << "the credentials reached a server that refused TLS";
        EXPECT_NE(event, "command verb=MAIL");
    }
    // The number here is the server's SMTP reply, 454 or 0x1C6, and not a libcurl code as in the
    // certificate test.
    EXPECT_EQ(Log(), Logged({"Mail Error - Unknown error status 454[0x1C6]"}));
}

TEST_F(Mail, PasswordThatIsNotHexIsToldOnceAndNoLoginIsTried) {
    Configure("MailServerPassword=S3cretPass!\n");
    Peer peer("normal", root.Path());
    ASSERT_TRUE(peer.Ready());
    App app(clock);
    // Both deliveries share one App, which remembers that the bad password has been reported. The
    // log therefore holds the event, the error and the second event, while the mail still goes out
    // without a login.
    Deliver(&app);
    Deliver(&app);
    // The file named is the one read: the one under the root.
    const std::string told = "Mail Error - MailServerPassword in " + root.ConfigPath() +
                             " is not hexadecimal (two digits per byte of the password); mail is sent without logging in";
    EXPECT_EQ(Log(), (std::vector<std::string>{kEventText, told, kEventText}));
    for (const std::string& event : peer.Events()) EXPECT_NE(event.substr(0, 4), "auth") << event;
    EXPECT_EQ(peer.Events().back(), "mail sender=zd@x.test recipients=admin@x.test tls=0 authenticated=0");
}

// One row of the failure table. The settings are placed before the common ones, so a row states
// only what differs. An empty string leaves the common settings as they are.
struct FailureCase {
    const char* name;
    const char* mode;       // nullptr: no server
    const char* settings;   // given first
    const char* logLine;
};

// Joins the mail fixture with a parameter, so each row gets its own root, clock and, where it has
// a mode, its own server.
class MailFailure : public Mail, public testing::WithParamInterface<FailureCase> {};

TEST_P(MailFailure, Logged) {
    const FailureCase& c = GetParam();
    Configure(c.settings);
    std::unique_ptr<Peer> peer;
    if (c.mode != nullptr) {
        peer = std::make_unique<Peer>(c.mode, root.Path());
        ASSERT_TRUE(peer->Ready());
    }
    Deliver();
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    // Only the first and last lines are compared, since a password warning may stand between them.
    // Where the row expects the event text itself as the last line, the check means that nothing
    // was logged after it.
    EXPECT_EQ(log.front(), kEventText);
    EXPECT_EQ(log.back(), c.logLine);
    if (peer) {
        // Whatever the reason for the failure, no message may have been accepted by the peer.
        for (const std::string& event : peer->Events()) EXPECT_NE(event.substr(0, 4), "mail") << event;
    }
}

// The logged number has two sources. 7, 35 and 60 are libcurl's codes for no connection, a failed
// TLS handshake and an untrusted certificate, while 535 is the reply of the SMTP server. Names
// under .invalid are reserved and never resolve. The rows for a missing recipient, suspended mail
// and zero flags run a working server, so a mail sent by mistake would be seen.
INSTANTIATE_TEST_SUITE_P(
    Table, MailFailure,
    testing::Values(
        FailureCase{"mail_refused_503", "mail503", "",
                    "Mail Error - SMTP server requires authentication and none given, or incorrect authentication "
                    "provided."},
        FailureCase{"login_refused_535", "reject-auth", "", "Mail Error - Unknown error status 535[0x217]"},
        FailureCase{"unresolvable_name", nullptr, "MailServerName=nohost.invalid\n",
                    "Mail Error - Unable to resolve address"},
        FailureCase{"greeting_then_close", "close-after-greeting", "", "Mail Error - Mail Server disconnected"},
        FailureCase{"nothing_listening", nullptr, "", "Mail Error - Unknown error status 7[0x7]"},
        FailureCase{"tls_handshake_fails", "starttls-garbage", "", "Mail Error - Unknown error status 35[0x23]"},
        // Without a login too, a server certificate the machine does not trust stops the mail.
        FailureCase{"untrusted_certificate_without_login", "starttls", "MailServerNeedsAuthentication=False\n",
                    "Mail Error - Unknown error status 60[0x3C]"},
        FailureCase{"no_server", nullptr, "MailServerName=\n", "No SMTP Mail Server Specified"},
        FailureCase{"no_recipient", "normal", "MailUserName=\n", "No destination email address specified"},
        FailureCase{"suspended", "normal", "MessagesSuspended=True\n", kEventText},
        FailureCase{"flags_zero", "normal", "MailSignalFlags=0\n", kEventText}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Mail, SuspendedOrUnselectedMailNeverConnects) {
    // The common flags are 31, binary 11111, and let this critical event through. 7 is 00111 and
    // does not, so the event depends on one of the two higher bits.
    for (const char* settings : {"MessagesSuspended=True\n", "MailSignalFlags=7\n"}) {
        Configure(settings);
        Peer peer("normal", root.Path());
        ASSERT_TRUE(peer.Ready());
        Deliver();
        // This asks for more than the failure table does: not even an EHLO may arrive. The peer
        // ends with each round, so the next one can listen on the same port.
        EXPECT_TRUE(peer.Events().empty()) << settings;
    }
}

TEST_F(Mail, SilentServerMeetsTheDeadlineAndRequestsAreTaken) {
    Configure();
    Peer peer("silent", root.Path());
    ASSERT_TRUE(peer.Ready());
    // Each read of the clock moves it 7 seconds on, so a 60 second deadline is reached after about
    // nine reads (9 x 7 = 63) with little real waiting. The upper bound of 90 seconds leaves room
    // for a few further reads.
    clock.msPerRead = 7000;
    // Due at 1 ms, the stop is already pending when the delivery waits for the silent server. The
    // loop of the service is not run here, so only the delivery itself can take the request and
    // set mDone.
    clock.Request(1, SIGTERM);
    App app(clock);
    Deliver(&app);
    EXPECT_EQ(Log(), Logged({"Mail Error - Unknown error status 0[0x0]"}));
    EXPECT_GE(clock.ElapsedMs(), 60000);
    EXPECT_LT(clock.ElapsedMs(), 90000);
    // The stop request that came while the mail waited is taken.
    EXPECT_TRUE(app.mDone);
}

TEST_F(Mail, PasswordFileReadableByOthersIsReported) {
    // Mode 0644 lets group and others read the file, where the default 0600 of Configure does not.
    // The warning comes before the mail is sent and does not hold it back.
    Configure("", 0644);
    Peer peer("normal", root.Path());
    ASSERT_TRUE(peer.Ready());
    Deliver();
    EXPECT_EQ(Log(), Logged({"Warning - " + root.ConfigPath() + " holding the mail password is readable by others",
                             "Mail Warning - password sent without encryption"}));
}

}  // namespace

int main(int argc, char** argv) {
    // This has to come first: InitGoogleTest removes its own flags from argv, and the process that
    // is started again in the new namespace still needs them.
    if (!zd::InOwnNetwork(argc, argv, "ZD_MAIL_NETNS")) return 1;
    testing::InitGoogleTest(&argc, argv);
    // libcurl's global state is set up once, before any test can use it, and released after the
    // last one.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    std::error_code ignored;
    // The error_code form does not throw, so a directory that cannot be removed leaves the test
    // result unchanged. The name is empty if no test asked for certificates.
    if (!gCertificates.empty()) std::filesystem::remove_all(gCertificates, ignored);
    return result;
}
