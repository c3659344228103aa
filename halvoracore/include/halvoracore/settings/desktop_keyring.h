#pragma once
// The desktop keyring (the Secret Service over D-Bus) as the credential store
// uses it: one item per home holding the store's text. Every call waits at
// most wait_ms: a desktop without a keyring, or one that never answers, must
// not hold the studio up.
#include <QString>
#include <optional>

namespace halvoracore {
namespace desktop_keyring {

struct Answer {
    bool answered = false;         // the keyring did what was asked
    std::optional<QString> value;  // what a lookup found
    QString why;                   // when not answered
    bool gone = false;             // the bus or the keyring's daemon went away
    bool timed_out = false;        // no answer within wait_ms
    bool locked = false;           // its default collection is locked
};

// Answered when the Secret Service is reachable and its default collection
// exists and is unlocked, so storing needs no prompt.
Answer probe(int wait_ms);
// The home's item is found in whichever collection holds it; store writes
// into that very item, and makes one in the default collection only when
// there is none. An item in a locked collection is refused as locked.
Answer lookup(const QString& home, int wait_ms);
Answer store(const QString& home, const QString& text, int wait_ms);
Answer clear(const QString& home, int wait_ms);

}  // namespace desktop_keyring
}  // namespace halvoracore
