// The one way the image commands write a message line: the program's name in front, the text as it may be
// shown on a terminal (outside input in it cannot reach the terminal as a control sequence), a line end.
#pragma once
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace cardimages {

/// "carddump: " + `text` (cli::printable) + "\n".
std::string messageLine(std::string_view text);
/// "carddump: warning: " + `text` (cli::printable) + "\n".
std::string warningLine(std::string_view text);

/// A message line put together with <<, written to its stream as one line when it goes out of scope:
///     say(err) << path << ": not a card image";
class Message {
  public:
    Message(std::ostream& to, bool warning) : to_(to), warning_(warning) {}
    ~Message() { to_ << (warning_ ? warningLine(text_.str()) : messageLine(text_.str())); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    template <class T> Message& operator<<(const T& part) {
        text_ << part;
        return *this;
    }

  private:
    std::ostream& to_;
    bool warning_;
    std::ostringstream text_;
};

inline Message say(std::ostream& to) {
    return Message(to, false);
}

inline Message warn(std::ostream& to) {
    return Message(to, true);
}

} // namespace cardimages
