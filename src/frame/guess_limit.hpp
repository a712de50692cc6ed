#pragma once

// Limits on guessing secrets (passwords, withdrawal PINs) and on sending codes, kept in Redis so that
// they hold across instances. Keys are the prefix followed by the subject's exact bytes; every count and
// its limit test run in one script, and every key expires on its own.
//
// A secret check first takes one of the subject's free places: places = failures counted in the window
// + checks under way. With `limit` failures the subject is locked until the window ends. While all free
// places are held by checks under way, the attempt waits for one (a right password among simultaneous
// logins is never refused as locked), so no more than `limit` wrong secrets are ever checked per window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

struct GuessRule {
  std::string_view failPrefix;     // failures in the window, a decimal number
  std::string_view pendingPrefix;  // checks under way: a sorted set of attempt ids by lease end
  int64_t limit;
};

inline constexpr GuessRule kAdminLoginGuesses{"admin:login:fail:", "admin:login:pending:", 5};
inline constexpr GuessRule kMemberLoginGuesses{"member:login:fail:", "member:login:pending:", 5};
inline constexpr GuessRule kWithdrawalPinGuesses{"member:withdrawal:fail:", "member:withdrawal:pending:", 5};

// The window of the guessing limits: GUESS_WINDOW_SECONDS, 900 by default. The failure count lapses
// this long after the last failure, so a locked subject stays locked this long after its last failure.
int64_t guessWindowSeconds();
// The time between two codes to one address or phone: CODE_INTERVAL_SECONDS, 60 by default.
int64_t codeIntervalSeconds();
// "请 N 分钟后再试" with the window in whole minutes, rounded up.
std::string retryAfterText();

inline constexpr int64_t kEmailCodesPerDay = 10;
inline constexpr int64_t kCodeDaySeconds = 86400;

// One check of a subject's secret.
class GuessAttempt {
 public:
  enum class State {
    Open,        // a place is held: check the secret, then call failed() or succeeded()
    Locked,      // too many failures: refuse without checking
    Unavailable  // Redis could not be read or written, or no place came free in time: refuse (8000)
  };

  GuessAttempt(const GuessRule& rule, std::string subject);
  GuessAttempt(const GuessAttempt&) = delete;
  GuessAttempt& operator=(const GuessAttempt&) = delete;
  // Gives the place back when the attempt neither failed nor succeeded (a closed account, an error).
  ~GuessAttempt();

  State state() const { return state_; }
  // Redis's clock when the place was taken, in microseconds (for logins: see storeSession).
  std::optional<int64_t> startedMicros() const { return started_; }

  // The secret was wrong: the failure is counted and the window restarts.
  void failed();
  // The secret was right: the failures are forgotten.
  void succeeded();

 private:
  void finish(std::string_view script, bool withWindow);

  std::string failKey_;
  std::string pendingKey_;
  std::string attemptId_;
  int64_t limit_;
  State state_ = State::Unavailable;
  std::optional<int64_t> started_;
  bool held_ = false;
};

// Counts a failure of a check that ran without a place (a second check of a secret that changed meanwhile).
void countGuessFailure(const GuessRule& rule, const std::string& subject);

enum class SendPermit { Granted, TooSoon, Unavailable };

// E-mail codes: one per address and type per interval, kEmailCodesPerDay per day. The address is
// compared without regard to case, as the codes are.
SendPermit takeEmailSendPermit(std::string_view type, std::string_view address);
// Phone codes: one per phone (exact bytes) per interval.
SendPermit takePhoneSendPermit(std::string_view phone);

}  // namespace vemo
