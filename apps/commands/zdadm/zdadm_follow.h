// Follow mode: the selected cores polled for their user messages, each event printed,
// handed to the administrator's program and mailed through sendmail.
#ifndef ZDADM_FOLLOW_H
#define ZDADM_FOLLOW_H

#include <cstdint>
#include <string>

#include "zdadm.h"

#define QM_FOLLOW_SETTING_SIZE 255
#define QM_FOLLOW_TEXT_SIZE 256
#define QM_FOLLOW_BODY_SIZE 32767
#define QM_FOLLOW_PARAMETERS 8

// Event priority indexes of the user message line's tag.
enum FollowPriority { QM_PRIORITY_VERY_LOW, QM_PRIORITY_INFORMATIONAL, QM_PRIORITY_WARNING,
                      QM_PRIORITY_CRITICAL, QM_PRIORITY_FATAL, QM_PRIORITY_UNKNOWN };

struct FollowSettings {
    std::string address;    // MAILADDR, -ma
    std::string directory;  // SENDMAIL_PATH, -ms
    std::string program;    // PROGRAM, -p
    std::string sender;     // FROMUSER, -fu
    int delay = 10;         // seconds between passes
    bool testMail = false;
};

// Reads follow mode's words (after its help step) and prints the settings; -1 to go on,
// else the mode's result.
int FollowOptions(int count, char** words, FollowSettings& settings);

// The polling state of one monitoring run.
class FollowMonitor {
public:
    explicit FollowMonitor(const FollowSettings& settings);
    // Asks every selected group for its messages until none is left, prints, starts the
    // program and mails as the settings say; reaps the programs that have ended.
    void Pass();

private:
    void Event(int group, uint32_t number, uint32_t priority, const char* text);
    void SendBody();

    const FollowSettings& settings_;
    bool mail_, screen_;
    std::string subject_, body_;
    uint32_t sequence_[QM_MAX_CORE] = {};
};

// Parses one user message line: 53 (QM_STS_VALID_USER_MESSAGE) with the fields filled, or 0
// after printing why the line is refused.
uint32_t ParseUserMessageLine(const char* line, uint32_t* number, uint32_t* priority, char* text, uint32_t textSize,
                              uint32_t* parameters, uint32_t parameterCount);
// Fetches and parses a core's next user message; the library's status when none came.
uint32_t ReadEvent(QM_Core_Info* core, uint32_t* sequence, uint32_t* number, uint32_t* priority, char* text,
                   uint32_t textSize, uint32_t* parameters, uint32_t parameterCount);
const char* GetPriorityString(uint32_t index);
// Reads "/etc/zdadm.cfg" into the settings (address, directory and program emptied first).
int ReadParamsFromFile(FollowSettings& settings);
int SendMail(const std::string& address, const std::string& sender, const std::string& directory,
             const std::string& subject, const std::string& body);
int CheckMailArguments(const FollowSettings& settings);
// The mail subject: the host name and " - zdadm Event Message".
std::string MailSubject();

#endif
