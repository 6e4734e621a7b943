// Follow mode's mail as it reaches an SMTP server: the tool hands it to sendmail (here a
// script running msmtp), which delivers it to aiosmtpd on the loopback of the test's own
// network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scripted_machine.h"
#include "zd/smtp_peer.h"
#include "zdadm_follow.h"

namespace {

using namespace zdtest;

// Sends follow mode's mail all the way to an SMTP peer: a stub sendmail script in the scratch root
// runs msmtp against port 25 on loopback, and the peer records the session and the message. Two
// tests start the peer and wait for it to be ready before anything is mailed; the last starts
// none, so delivery has to fail. The port is fixed in the script, which is why main moves into a
// private network namespace before the tests run.
class FollowMail : public ScriptedMachine {
protected:
    void SetUp() override {
        ScriptedMachine::SetUp();
        dir = Root() + "/mailer";
        std::filesystem::create_directories(dir);
        std::ofstream script(dir + "/sendmail");
        // "$@" hands the tool's sendmail arguments on unchanged, and exec makes msmtp's exit
        // status the script's own, so a failed delivery reaches the caller.
        script << "#!/bin/sh\nexec msmtp --host=127.0.0.1 --port=25 --auth=off --tls=off \"$@\"\n";
        // Flushes the text and gives up the write handle; running a script that is still open for
        // writing can fail with ETXTBSY.
        script.close();
        ::chmod((dir + "/sendmail").c_str(), 0755);
    }
    // The options of a monitoring run that mails to root@x.test from zd@x.test.
    FollowSettings Options() {
        std::vector<std::string> words = {"-d", "1", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"};
        std::vector<char*> p = Pointers(words);
        FollowSettings s;
        ClearTokensSeen();
        testing::internal::CaptureStdout();
        // -1 is the answer for options that lead on to monitoring. EXPECT is used because ASSERT
        // does not compile in a function that returns a value.
        EXPECT_EQ(FollowOptions(static_cast<int>(words.size()), p.data(), s), -1);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MAILADDR:   root@x.test\nMAILSERVER: " + dir + "\nFROMUSER:   zd@x.test\n");
        return s;
    }
    static std::string Host() {
        char host[256] = "";
        ::gethostname(host, sizeof host);
        return host;
    }
    std::string dir;
};

// Message 1015 is still in the list during the second pass, so the exact event list with one mail
// shows both that 1030 is not mailed and that 1015 is not mailed twice.
TEST_F(FollowMail, ACriticalEventIsMailedAndAnInformationalOneIsNot) {
    zd::SmtpPeer peer(SMTP_PEER, "normal", Root());
    ASSERT_TRUE(peer.Ready());
    const FollowSettings s = Options();
    FollowMonitor monitor(s);
    messages = {{1015, {2}}};
    monitor.Pass();
    messages.push_back({1030, {2}});
    monitor.Pass();
    EXPECT_EQ(peer.Events(), (std::vector<std::string>{
                                 "ehlo tls=0", "mail sender=zd@x.test recipients=root@x.test tls=0 authenticated=0"}));
    const std::string mail = peer.Message(1);
    // The empty line right after the subject shows that it is the last header.
    EXPECT_NE(mail.find("Subject: " + Host() + " - zdadm Event Message\r\n\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find(" - - Array 2 has gone critical\r\n"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("Task Priority"), std::string::npos);
}

TEST_F(FollowMail, TestMail) {
    zd::SmtpPeer peer(SMTP_PEER, "normal", Root());
    ASSERT_TRUE(peer.Ready());
    const Run r = Mode(Follow, {"-tm", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.out.find("test message sent\n"), std::string::npos) << r.out;
    EXPECT_EQ(peer.Events(), (std::vector<std::string>{
                                 "ehlo tls=0", "mail sender=zd@x.test recipients=root@x.test tls=0 authenticated=0"}));
    EXPECT_NE(peer.Message(1).find(" Mail test from zdadm\r\n"), std::string::npos) << peer.Message(1);
}

// No peer is started, so nothing listens on port 25. Result 0 is the failure here, where TestMail
// expects 1.
TEST_F(FollowMail, AServerThatIsGoneFailsTheMail) {
    const Run r = Mode(Follow, {"-tm", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.out.find("error sending test mail\n"), std::string::npos) << r.out;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before InitGoogleTest, which removes its own flags from argv, so this call gets the
    // command line as it was given.
    if (!zd::InOwnNetwork(argc, argv, "ZD_MAIL_NETNS")) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
