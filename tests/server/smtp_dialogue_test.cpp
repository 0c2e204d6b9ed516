// The SMTP server's dialogue without sockets: every reply verbatim, the same
// replies and deliveries however the bytes are cut into reads (one at a
// time, in pieces, everything pipelined in one read), the message text with
// its "Received:" line, dots and subject, the 32K limits, the recipient cap,
// a refused delivery, output that waits, and the mail domains.
#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "server/mail/smtp_dialogue.h"
#include "common/smtp_domains.h"

namespace {

using qn::smtp::Dialogue;

// One DeliverMessage call as the fake host records it; the defaulted == lets a whole vector of
// deliveries be checked with one EXPECT_EQ.
struct Delivery {
  std::vector<std::string> recipients;
  std::string sender, subject, text;
  bool operator==(const Delivery&) const = default;
};

// The host the dialogue asks about its name, local domains and recipients, and hands finished
// messages to; it records each recipient it was asked about and each delivery, and `deliver`
// chooses what DeliverMessage reports.
class FakeHost : public qn::smtp::DialogueHost {
 public:
  std::string GetHostName() const override { return "mx.q.example"; }
  bool IsLocalDomain(const std::string& domain) const override {
    return strcasecmp(domain.c_str(), "q.example") == 0 ||
           strcasecmp(domain.c_str(), "mx.q.example") == 0;
  }
  bool VerifyRecipient(const std::string& name) override {
    asked.push_back(name);
    // rfind("m", 0) == 0 is a prefix test: any name starting with "m" exists, so m0 to m100 in
    // HundredRecipientsAtMost all pass, while "ghost" gets 550.
    return name == "ann" || name == "bob" || name.rfind("m", 0) == 0;
  }
  bool DeliverMessage(const std::vector<std::string>& recipients, const std::string& sender,
                      const std::string& subject, const std::string& text) override {
    deliveries.push_back({recipients, sender, subject, text});
    // Returning false here is what turns the end of DATA into "552 Message delivery failed" in
    // RefusedDeliveryKeepsTheConnection.
    return deliver;
  }
  std::vector<std::string> asked;
  std::vector<Delivery> deliveries;
  bool deliver = true;
};

// The whole multi-line HELP reply; its size also bounds how far output may run past the pause mark
// in ReadingWaitsWhileOutputPilesUp.
const std::string kHelp =
    "214-Commands:\r\n214-    HELO    MAIL    RCPT    DATA\r\n"
    "214-    RSET    NOOP    QUIT    HELP\r\n214 End of HELP\r\n";

// Feeds `input` in pieces of `piece` bytes (0: all at once), taking the
// output as a peer that always reads would; what came out.
std::string Drive(Dialogue& dialogue, const std::string& input, size_t piece = 0) {
  std::string out;
  size_t at = 0;
  // Stops at QUIT, so bytes after it are never offered to Feed.
  while (at < input.size() && !dialogue.IsQuit()) {
    // Example: 7 bytes in pieces of 3 are fed as 3, 3 and 1; piece 0 gives one read of everything
    // left.
    const size_t size = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
    size_t used = 0;
    // Feed may take fewer bytes than offered, when output has piled up or QUIT was read, so the
    // rest of the piece is offered again after the output is taken.
    while (used < size && !dialogue.IsQuit()) {
      used += dialogue.Feed(input.data() + at + used, size - used);
      out += dialogue.Output();
      // Clearing is what lets Feed go on reading; without it a paused dialogue would take no more
      // bytes.
      dialogue.Output().clear();
    }
    at += size;
  }
  return out;
}

// A fresh host and dialogue per test; `host` is declared first, so it is constructed before the
// dialogue that is given a reference to it. The peer address shows up in the Hello reply and the
// Received line.
struct Session {
  FakeHost host;
  Dialogue dialogue{host, "192.0.2.7"};
  std::string Send(const std::string& input, size_t piece = 0) { return Drive(dialogue, input, piece); }
};

TEST(SmtpDialogue, EveryReplyVerbatim) {
  const std::string mail = "MAIL From:<a@b.example>\r\n";
  const struct {
    // These run on the same session first, so their replies are discarded, but the state they
    // leave, such as an open MAIL, shapes the reply to `command`.
    std::string before;  // commands whose replies do not count
    std::string command;
    std::string reply;
  } cases[] = {
      {"", "HELO client.example\r\n", "250 mx.q.example Hello [192.0.2.7], pleased to meet you\r\n"},
      {"", "helo\r\n", "250 mx.q.example Hello [192.0.2.7], pleased to meet you\r\n"},
      {"", "MAIL From:<a@b.example>\r\n", "250 <a@b.example>... Sender ok\r\n"},
      {"", "mail from:<>\r\n", "250 <>... Sender ok\r\n"},
      {"", "MAIL From:<a@b.example> SIZE=10\r\n", "250 <a@b.example>... Sender ok\r\n"},
      {mail, mail, "503 Nested MAIL command: MAIL From:<a@b.example>\r\n"},
      {"", "MAIL\r\n", "501 MAIL requires one argument\r\n"},
      {"", "MAIL   \r\n", "501 MAIL requires one argument\r\n"},
      {"", "MAIL FROM: <a@b.example>\r\n", "501 Syntax error in argument, \"FROM:\"\r\n"},
      {"", "MAIL To:<a@b.example>\r\n", "501 Syntax error in argument, \"To:<a@b.example>\"\r\n"},
      {"", "MAIL From:<a@b.example\r\n", "501 Syntax error in argument, \"From:<a@b.example\"\r\n"},
      {"", "MAIL From:<a<b@c>\r\n", "501 Syntax error in argument, \"From:<a<b@c>\"\r\n"},
      {"", "MAIL From:<a>b@c>\r\n", "501 Syntax error in argument, \"From:<a>b@c>\"\r\n"},
      {"", "MAIL From:<a\x01@c>\r\n", "501 Syntax error in argument, \"From:<a\x01@c>\"\r\n"},
      {"", "MAIL From:<a\r@c>\r\n", "501 Syntax error in argument, \"From:<a\"\r\n"},
      {"", "RCPT To:<ann@q.example>\r\n", "503 Need MAIL before RCPT\r\n"},
      {mail, "RCPT\r\n", "501 RCPT requires one argument\r\n"},
      {mail, "RCPT To:<>\r\n", "501 Syntax error in argument, \"To:<>\"\r\n"},
      {mail, "RCPT To: <ann@q.example>\r\n", "501 Syntax error in argument, \"To:\"\r\n"},
      {mail, "RCPT To:<ann@x.example>\r\n", "550 Non-local recipient - cannot forward\r\n"},
      {mail, "RCPT To:<ann>\r\n", "550 Non-local recipient - cannot forward\r\n"},
      {mail, "RCPT To:<@q.example:ann@x.example>\r\n", "550 Non-local recipient - cannot forward\r\n"},
      {mail, "RCPT To:<ann@q.example@x.example>\r\n", "550 Non-local recipient - cannot forward\r\n"},
      {mail, "RCPT To:<ghost@q.example>\r\n", "550 Recipient does not exist on this system\r\n"},
      {mail, "RCPT To:<ann%x.example@q.example>\r\n", "550 Recipient does not exist on this system\r\n"},
      {mail, "RCPT To:<@q.example>\r\n", "550 Recipient does not exist on this system\r\n"},
      {mail, "RCPT To:<ann@Q.Example>\r\n", "250 <ann@Q.Example>... Recipient ok\r\n"},
      {mail, "rcpt to:<bob@mx.q.example>\r\n", "250 <bob@mx.q.example>... Recipient ok\r\n"},
      {mail, "RCPT To:<a\x7f@q.example>\r\n", "501 Syntax error in argument, \"To:<a\x7f@q.example>\"\r\n"},
      {"", "DATA\r\n", "503 Need MAIL command\r\n"},
      {mail, "DATA\r\n", "503 Need RCPT (recipient)\r\n"},
      {mail + "RCPT To:<ghost@q.example>\r\n", "DATA\r\n", "503 Need RCPT (recipient)\r\n"},
      {mail + "RCPT To:<ann@q.example>\r\n", "DATA\r\n",
       "354 Enter mail, end with \".\" on a line by itself\r\n"},
      {mail + "RCPT To:<ann@q.example>\r\nRSET\r\n", "DATA\r\n", "503 Need MAIL command\r\n"},
      {mail, "RSET\r\n", "250 Reset state\r\n"},
      {"", "NOOP\r\n", "250 OK\r\n"},
      {"", "HELP\r\n", kHelp},
      {"", "QUIT\r\n", "221 mx.q.example closing connection\r\n"},
      {"", "HELLO\r\n", "500 Command unrecognized\r\n"},
      {"", "HEL\r\n", "500 Command unrecognized\r\n"},
      {"", "EHLO client.example\r\n", "500 Command unrecognized\r\n"},
      {"", std::string("\x00\x01\xfe\xff\r\n", 6), "500 Command unrecognized\r\n"},
      {"", std::string("QUI\0\r\n", 6), "500 Command unrecognized\r\n"},
      {"", "NOOP\n", ""},  // no line end yet: a lone LF is an ordinary byte
      {"", "   \t\r\n", ""},
      {"", "\r\n", ""},
      {"", "\t noop \r\n", "250 OK\r\n"},
  };
  for (const auto& c : cases) {
    // A new Session per case keeps one case's transaction state out of the next.
    Session s;
    s.Send(c.before);
    // On failure this prints the setup and the command, so the failing case can be identified.
    EXPECT_EQ(s.Send(c.command), c.reply) << c.before << c.command;
  }
}

TEST(SmtpDialogue, GreetingNamesHostVersionAndTime) {
  Session s;
  // Time 0 is the epoch; in local time the year reads 1970, or 1969 in zones west of UTC, which is
  // why either year is accepted.
  s.dialogue.Greet(0);
  const std::string greeting = s.dialogue.Output();
  // rfind(prefix, 0) == 0 checks that the greeting begins with the prefix.
  EXPECT_EQ(greeting.rfind("220 mx.q.example Quillnet-SMTP 1.0 ready at ", 0), 0u) << greeting;
  EXPECT_TRUE(greeting.find(" 1970 ") != std::string::npos ||
              greeting.find(" 1969 ") != std::string::npos)
      << greeting;
  EXPECT_EQ(greeting.substr(greeting.size() - 2), "\r\n");
}

// Two messages, dots, subjects, a reset and QUIT, with what follows QUIT
// never read.
const std::string kScript =
    "HELO there\r\n"
    "MAIL From:<x@y.example>\r\n"
    "RCPT To:<ann@q.example>\r\n"
    "RCPT To:<ghost@q.example>\r\n"
    "RCPT To:<bob@q.example>\r\n"
    "DATA\r\n"
    "From: x@y.example\r\n"
    "Subject:   First  \r\n"
    "subject: Second one\r\n"
    "\r\n"
    "Subject: not a header\r\n"
    "..leading dot\r\n"
    ". \r\n"
    "tail\r\n"
    ".\r\n"
    "MAIL From:<z@y.example>\r\n"
    "RCPT To:<bob@q.example>\r\n"
    "DATA\r\n"
    "No header block at all\r\n"
    ".\r\n"
    "RSET\r\n"
    "QUIT\r\n"
    "NOOP\r\n";

// The message lines get no replies of their own, and the NOOP after QUIT gets none. The 550 for
// ghost does not block DATA, because ann and bob were accepted.
const std::string kScriptReplies =
    "250 mx.q.example Hello [192.0.2.7], pleased to meet you\r\n"
    "250 <x@y.example>... Sender ok\r\n"
    "250 <ann@q.example>... Recipient ok\r\n"
    "550 Recipient does not exist on this system\r\n"
    "250 <bob@q.example>... Recipient ok\r\n"
    "354 Enter mail, end with \".\" on a line by itself\r\n"
    "250 Message delivered\r\n"
    "250 <z@y.example>... Sender ok\r\n"
    "250 <bob@q.example>... Recipient ok\r\n"
    "354 Enter mail, end with \".\" on a line by itself\r\n"
    "250 Message delivered\r\n"
    "250 Reset state\r\n"
    "221 mx.q.example closing connection\r\n";

// The subject is the last Subject header of the header block, matched in any case, with "Second
// one" chosen over "First". The Subject line after the blank line is body text. "..leading dot"
// loses one dot, and ". " is not the end mark, so it stays as " ". The second message has no
// Subject header, so its subject is empty. Each text begins with the Received line for the peer.
const std::vector<Delivery> kScriptDeliveries = {
    {{"ann", "bob"},
     "x@y.example",
     "Second one",
     "Received: from [192.0.2.7]\r\nFrom: x@y.example\r\nSubject:   First  \r\n"
     "subject: Second one\r\n\r\nSubject: not a header\r\n.leading dot\r\n \r\ntail\r\n"},
    {{"bob"}, "z@y.example", "", "Received: from [192.0.2.7]\r\nNo header block at all\r\n"},
};

TEST(SmtpDialogue, SameRepliesAndDeliveriesHoweverTheBytesAreCut) {
  // Piece 0 sends everything pipelined in one read. Pieces of 1, 2, 3 and 7 bytes split CR LF
  // pairs and the end-of-data dot across reads.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
    Session s;
    EXPECT_EQ(s.Send(kScript, piece), kScriptReplies) << "pieces of " << piece;
    EXPECT_EQ(s.host.deliveries, kScriptDeliveries) << "pieces of " << piece;
    EXPECT_TRUE(s.dialogue.IsQuit());
  }
}

TEST(SmtpDialogue, NothingAfterQuitIsRead) {
  Session s;
  const std::string input = "NOOP\r\nQUIT\r\nNOOP\r\nHELP\r\n";
  const size_t used = s.dialogue.Feed(input.data(), input.size());
  // Feed reports the bytes it consumed, here the 12 bytes up to the end of QUIT's line; after QUIT
  // it takes nothing.
  EXPECT_EQ(used, std::string("NOOP\r\nQUIT\r\n").size());
  EXPECT_EQ(s.dialogue.Output(), "250 OK\r\n221 mx.q.example closing connection\r\n");
  EXPECT_EQ(s.dialogue.Feed("NOOP\r\n", 6), 0u);
}

TEST(SmtpDialogue, LineEndsAreFoundAcrossReadsAndOnlyAtCrLf) {
  Session s;
  EXPECT_EQ(s.Send("NO"), "");
  // The CR is held without its LF; no line has ended yet.
  EXPECT_EQ(s.Send("OP\r"), "");
  // The first LF completes "NOOP\r\n". Then "NOOP\n\r" waits, because a lone LF does not end a
  // line.
  EXPECT_EQ(s.Send("\nNOOP\n\r"), "250 OK\r\n");
  // "NOOP\n\r" + "\n": the CR before the LF ends it; the word is still NOOP.
  EXPECT_EQ(s.Send("\n"), "250 OK\r\n");
  // The stray CR before CR LF does not stop the word from being read as NOOP.
  EXPECT_EQ(s.Send("NOOP\r\r\n"), "250 OK\r\n");
}

TEST(SmtpDialogue, ThirtyTwoKilobyteLimits) {
  const std::string open = "MAIL From:<x@y.example>\r\nRCPT To:<ann@q.example>\r\nDATA\r\n";
  const std::string received = "Received: from [192.0.2.7]\r\n";
  const std::string tooLong =
      "552-Message can't be delivered - 32K limit reached\r\n"
      "552 Please break the message into pieces and retry.\r\n";
  // Lines of 100 bytes, the last one sized so the text is exactly the limit.
  const auto body = [&](size_t textBytes) {
    std::string text;
    // Example: the Received line is 28 bytes, so 128 total bytes leave room 100, which becomes one
    // line of 98 'b's plus CR LF.
    size_t room = textBytes - received.size();
    while (room > 0) {
      const size_t line = std::min<size_t>(room, 100);
      text += std::string(line - 2, 'b') + "\r\n";
      room -= line;
    }
    return text;
  };
  // Neither 1000 nor 4093 is a multiple of the 100-byte lines, so line ends and the final dot fall
  // across reads.
  for (size_t piece : {size_t{0}, size_t{1000}, size_t{4093}}) {
    Session s;
    s.Send(open);
    EXPECT_EQ(s.Send(body(Dialogue::kBufferBytes) + ".\r\n", piece), "250 Message delivered\r\n");
    ASSERT_EQ(s.host.deliveries.size(), 1u);
    // The Received line counts toward the limit, and a text of exactly kBufferBytes is still
    // delivered.
    EXPECT_EQ(s.host.deliveries[0].text.size(), Dialogue::kBufferBytes);

    s.Send(open);
    EXPECT_EQ(s.Send(body(Dialogue::kBufferBytes + 1) + ".\r\n", piece), tooLong);
    // One line longer than the whole buffer, dots that would be taken off.
    s.Send(open);
    EXPECT_EQ(s.Send(std::string(70000, '.') + "\r\n.\r\n", piece), tooLong);
    // Neither oversized message was delivered.
    EXPECT_EQ(s.host.deliveries.size(), 1u);
    // The connection goes on, with a fresh transaction.
    EXPECT_EQ(s.Send("DATA\r\n"), "503 Need MAIL command\r\n");
    EXPECT_EQ(s.Send(open + "small\r\n.\r\n", piece),
              "250 <x@y.example>... Sender ok\r\n250 <ann@q.example>... Recipient ok\r\n"
              "354 Enter mail, end with \".\" on a line by itself\r\n250 Message delivered\r\n");
    EXPECT_EQ(s.host.deliveries.back().text, received + "small\r\n");

    // Command lines: the limit counts the CR LF; the line after a long one
    // is read as it should be.
    EXPECT_EQ(s.Send("NOOP" + std::string(Dialogue::kBufferBytes - 6, ' ') + "\r\n", piece),
              "250 OK\r\n");
    // One byte more gives "500 Line too long". The NOOP right after is still answered, so the rest
    // of the long line was dropped up to its CR LF.
    EXPECT_EQ(s.Send("NOOP" + std::string(Dialogue::kBufferBytes - 5, ' ') + "\r\nNOOP\r\n", piece),
              "500 Line too long\r\n250 OK\r\n");
    // The long line is not kept buffered after it has been refused.
    EXPECT_LT(s.dialogue.HeldBytes(), 64u);
  }
}

TEST(SmtpDialogue, HundredRecipientsAtMost) {
  Session s;
  std::string input = "MAIL From:<x@y.example>\r\n";
  // 101 recipients, m0 to m100, all of them existing names for the fake host.
  for (int i = 0; i < 101; ++i) input += "RCPT To:<m" + std::to_string(i) + "@q.example>\r\n";
  input += "DATA\r\nhi\r\n.\r\n";
  const std::string out = s.Send(input);
  EXPECT_NE(out.find("250 <m99@q.example>... Recipient ok\r\n452 Too many recipients\r\n354 "),
            std::string::npos);
  ASSERT_EQ(s.host.deliveries.size(), 1u);
  ASSERT_EQ(s.host.deliveries[0].recipients.size(), 100u);
  // Recipients reach the host as local parts only, without the domain.
  EXPECT_EQ(s.host.deliveries[0].recipients.back(), "m99");
}

TEST(SmtpDialogue, RefusedDeliveryKeepsTheConnection) {
  Session s;
  s.host.deliver = false;
  const std::string out =
      s.Send("MAIL From:<x@y.example>\r\nRCPT To:<ann@q.example>\r\nDATA\r\nhi\r\n.\r\nNOOP\r\n");
  // The failed delivery is answered with 552, and the connection still answers NOOP.
  EXPECT_NE(out.find("552 Message delivery failed\r\n250 OK\r\n"), std::string::npos) << out;
  EXPECT_FALSE(s.dialogue.IsQuit());
}

TEST(SmtpDialogue, ReadingWaitsWhileOutputPilesUp) {
  Session s;
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "HELP\r\n";
  input += "QUIT\r\n";
  const size_t used = s.dialogue.Feed(input.data(), input.size());
  // Feed stops taking input once its output reaches kOutputPause, leaving HELP lines unread.
  EXPECT_LT(used, input.size());
  EXPECT_GE(s.dialogue.Output().size(), Dialogue::kOutputPause);
  // The check is made only after a whole reply, so the output can run at most one HELP reply past
  // the mark.
  EXPECT_LT(s.dialogue.Output().size(), Dialogue::kOutputPause + kHelp.size());
  std::string out = s.dialogue.Output();
  s.dialogue.Output().clear();
  out += Drive(s.dialogue, input.substr(used));
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += kHelp;
  // Once the output is taken, reading resumes, and every reply arrives in order with none dropped.
  EXPECT_EQ(out, expected + "221 mx.q.example closing connection\r\n");
}

TEST(SmtpDomains, ListEndsAtItsFirstEmptyEntry) {
  // Commas, spaces and tabs separate names, and leading whitespace is skipped.
  const struct {
    const char* text;
    std::vector<std::string> domains;
  } cases[] = {
      {"", {}},
      {"a.example", {"a.example"}},
      {"a.example,b.example c.example\td.example", {"a.example", "b.example", "c.example", "d.example"}},
      {"  a.example, \tb.example", {"a.example", "b.example"}},
      {"a.example , b.example", {"a.example"}},
      {"a.example,,b.example", {"a.example"}},
      {",a.example", {}},
      {"a.example,", {"a.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::smtp::ParseAdditionalDomains(c.text), c.domains) << c.text;

  // An empty primary domain makes nothing local, not even the empty name.
  qn::smtp::Domains domains("", "extra.example other.example");
  domains.SetHostName("host.example");
  EXPECT_FALSE(domains.IsLocal(""));
  EXPECT_TRUE(domains.IsLocal("HOST.example"));
  EXPECT_TRUE(domains.IsLocal("Other.Example"));
  EXPECT_FALSE(domains.IsLocal("q.example"));
  // Names are compared whole, so a longer name that only begins with a listed domain is not local.
  EXPECT_FALSE(domains.IsLocal("extra.example.evil"));
  domains.SetPrimary("q.example");
  // The primary domain can be set after construction and is then matched without regard to case.
  EXPECT_TRUE(domains.IsLocal("Q.EXAMPLE"));
}

}  // namespace
