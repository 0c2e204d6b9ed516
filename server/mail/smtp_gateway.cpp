/*
 * Drives the SMTP side for the mail service. A gateway built with a relay address gets a listener
 * from the installed factory, or a local class that never listens when none is installed. It
 * relays outgoing letters by splitting recipient entries at commas and semicolons and queuing each
 * Internet address as a message of its own. PromiseRelay reserves room against the listener's
 * backlog plus earlier promises, and ReleaseRelay gives it back. The most recently constructed
 * gateway registers itself in a file-level pointer, through which SmtpVerifyRecipient and
 * SmtpDeliverMessage reach its virtual hooks.
 */
#include "server/mail/smtp_gateway.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "server/mail/smtp_relay_text.h"

namespace {

// Set by every constructor and cleared only by the destructor of the same gateway, so destroying
// an older gateway leaves a newer registration in place.
CSmtpGateway* g_pRegistered = nullptr;
// Read once in each gateway's constructor, so installing a factory later affects only gateways
// built afterwards.
SmtpListenerFactory g_listenerFactory = nullptr;
// 50 bytes: snprintf in the constructor truncates a longer name to 49 characters plus the
// terminator.
char g_gatewayName[50] = "";

// Until the SMTP server and relay client are installed: set up, never
// listening, and the relay's address never known, so outgoing messages are
// dropped as the relay client drops them in that state.
class CSmtpListenerStandIn : public CSmtpListenerBase {
 public:
  explicit CSmtpListenerStandIn(const SmtpGatewayConfig& config)
      : m_strPrimaryDomain(config.primaryDomain) {}
  // kSetUp alone lets the constructor accept this listener and mark the gateway running, while
  // kListening and kRelayKnown stay clear.
  unsigned GetStatus() const override { return kSetUp; }
  bool Listen(bool) override { return false; }
  std::string GetPrimaryDomain() const override { return m_strPrimaryDomain; }
  void QueueRelayMessage(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&) override {}

 private:
  std::string m_strPrimaryDomain;
};

// One pass of the split: entries are cut at their first `separator` until
// none is left in them.
void SplitAt(std::vector<std::string>& entries, char separator) {
  // Indexed rather than range-for because push_back may reallocate the vector. For example,
  // {"a,b,c"} becomes {"c","a","b"}: the tail stays in place and each cut-off piece is appended.
  // "a,,b" also yields an empty piece.
  for (size_t i = 0; i < entries.size(); ++i) {
    for (;;) {
      const size_t at = entries[i].find(separator);
      if (at == std::string::npos) break;
      std::string before = entries[i].substr(0, at);
      entries[i].erase(0, at + 1);
      entries.push_back(std::move(before));
    }
  }
}

// The Internet addresses among the split entries, each a message of its
// own.
std::vector<std::string> InternetAddresses(const std::vector<std::string>& recipients) {
  std::vector<std::string> addresses;
  // The pieces are moved out of the split's own copy. Pieces without a usable "@", such as member
  // IDs or blanks, are dropped here.
  for (std::string& address : SplitRelayRecipients(recipients)) {
    if (IsInternetAddress(address)) addresses.push_back(std::move(address));
  }
  return addresses;
}

}  // namespace

SmtpListenerFactory SetSmtpListenerFactory(SmtpListenerFactory factory) {
  const SmtpListenerFactory previous = g_listenerFactory;
  g_listenerFactory = factory;
  return previous;
}

// The name and the registration are set before the relay check, so even a gateway without a relay
// address becomes the hook target and names the bounce sender.
CSmtpGateway::CSmtpGateway(bool start, const std::string& name, const SmtpGatewayConfig& config)
    : m_config(config) {
  // Binding the temporary to a const reference keeps it alive until the constructor ends.
  const std::string& shown = name.empty() ? std::string("SMTP Gateway") : name;
  std::snprintf(g_gatewayName, sizeof g_gatewayName, "%s", shown.c_str());
  g_pRegistered = this;
  if (m_config.relayAddress.empty()) return;
  m_pListener = g_listenerFactory != nullptr ? g_listenerFactory(m_config)
                                             : std::make_unique<CSmtpListenerStandIn>(m_config);
  // A null listener, or one without kSetUp, leaves m_pListener empty and m_bRunning false, so
  // IsRunning reports 0 and relay calls return false.
  if (m_pListener == nullptr || (m_pListener->GetStatus() & CSmtpListenerBase::kSetUp) == 0) {
    m_pListener.reset();
    return;
  }
  m_bRunning = true;
  // A port that cannot be opened leaves relaying in place.
  if (start) m_pListener->Listen(true);
}

CSmtpGateway::~CSmtpGateway() {
  m_pListener.reset();
  if (g_pRegistered == this) g_pRegistered = nullptr;
}

// The base answers are that no recipient exists and no delivery succeeds.
bool CSmtpGateway::VerifyRecipient(const std::string&) { return false; }

bool CSmtpGateway::DeliverMessage(const std::vector<std::string>&, const std::string&,
                                  const std::string&, const std::string&, std::string&) {
  return false;
}

std::string CSmtpGateway::GetInternetDomain() const {
  return m_pListener != nullptr ? m_pListener->GetPrimaryDomain() : std::string();
}

unsigned CSmtpGateway::IsRunning() const {
  return m_pListener != nullptr ? m_pListener->GetStatus() : 0;
}

// True even when no piece is an Internet address. False only when no usable SMTP side was built.
bool CSmtpGateway::RelayToInternet(const std::string& senderAddress, const std::string& senderName,
                                   const std::vector<std::string>& recipients,
                                   const std::string& subject, const std::string& body) {
  if (!m_bRunning || m_pListener == nullptr) return false;
  const std::vector<std::string> addresses = InternetAddresses(recipients);
  if (!addresses.empty()) m_pListener->QueueRelayMessages(senderAddress, senderName, addresses, subject, body);
  return true;
}

RelayLoad CSmtpGateway::MeasureRelay(const std::string& senderAddress, const std::string& senderName,
                                     const std::vector<std::string>& recipients,
                                     const std::string& subject, const std::string& body) {
  RelayLoad load;
  for (const std::string& address : InternetAddresses(recipients)) {
    ++load.messages;
    load.bytes += RelayMessageBytes(senderAddress, senderName, address, subject, body);
  }
  return load;
}

// For example, a backlog of 9,990 messages plus 5 promised plus a demand of 6 makes 10,001, which
// is over 10,000: the call is refused and m_promised is unchanged. ReturnUnrelayed sets
// m_bStopping, so no promise is made after it.
bool CSmtpGateway::PromiseRelay(const RelayLoad& demand) {
  if (!m_bRunning || m_pListener == nullptr || m_bStopping) return false;
  const RelayLoad held = m_pListener->GetRelayBacklog();
  if (held.messages + m_promised.messages + demand.messages > kMaxRelayMessages ||
      held.bytes + m_promised.bytes + demand.bytes > kMaxRelayBytes)
    return false;
  m_promised.messages += demand.messages;
  m_promised.bytes += demand.bytes;
  return true;
}

// Clamped at zero, so releasing more than was promised, or releasing twice, cannot wrap the
// unsigned counters.
void CSmtpGateway::ReleaseRelay(const RelayLoad& demand) {
  m_promised.messages -= std::min(m_promised.messages, demand.messages);
  m_promised.bytes -= std::min(m_promised.bytes, demand.bytes);
}

bool CSmtpGateway::RelayIfRoom(const std::string& senderAddress, const std::string& senderName,
                               const std::vector<std::string>& recipients,
                               const std::string& subject, const std::string& body) {
  // PromiseRelay also checks running and stopping, so past it m_pListener is known to be non-null.
  const RelayLoad demand = MeasureRelay(senderAddress, senderName, recipients, subject, body);
  if (!PromiseRelay(demand)) return false;
  // Released first: what is queued now counts as backlog instead.
  ReleaseRelay(demand);
  const std::vector<std::string> addresses = InternetAddresses(recipients);
  // No Internet address at all counts as success with nothing queued. Otherwise a false from the
  // listener means nothing was queued.
  return addresses.empty() ||
         m_pListener->QueueKeptRelayMessages(senderAddress, senderName, addresses, subject, body);
}

void CSmtpGateway::HoldRelay(bool held) {
  if (m_pListener != nullptr) m_pListener->HoldRelay(held);
}

void CSmtpGateway::ReturnUnrelayed() {
  // Set before the listener returns messages, so any RelayIfRoom from a bounce this causes is
  // refused.
  m_bStopping = true;
  if (m_pListener != nullptr) m_pListener->ReturnUnrelayed(qn::smtp::kServerStoppedLine);
}

size_t RelayMessageBytes(const std::string& senderAddress, const std::string& senderName,
                         const std::string& recipient, const std::string& subject,
                         const std::string& body) {
  // The message's record and its envelope, composed text and dialogue
  // beside the texts themselves.
  constexpr size_t kHolding = 256;
  // For each message, a fixed 256 bytes of holding cost is added to the five text lengths.
  return senderAddress.size() + senderName.size() + recipient.size() + subject.size() +
         body.size() + kHolding;
}

bool SmtpVerifyRecipient(const std::string& name) {
  return g_pRegistered != nullptr && g_pRegistered->VerifyRecipient(name);
}

bool SmtpDeliverMessage(const std::vector<std::string>& recipients, const std::string& sender,
                        const std::string& subject, const std::string& body, std::string& errorText) {
  // With no gateway registered, delivery is reported as done and errorText is left untouched.
  if (g_pRegistered == nullptr) return true;
  return g_pRegistered->DeliverMessage(recipients, sender, subject, body, errorText);
}

std::string GetSmtpGatewayName() {
  // The buffer is empty only before any gateway has been constructed.
  return g_gatewayName[0] != '\0' ? std::string(g_gatewayName) : std::string("SMTP Gateway");
}

bool IsInternetAddress(const std::string& text) {
  // "a@b" passes, "@b" and "b@" fail, and "a b@c" passes because space is 0x20. More than one "@"
  // is accepted.
  if (text.empty() || text.front() == '@' || text.back() == '@') return false;
  if (text.find('@') == std::string::npos) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  return true;
}

std::vector<std::string> SplitRelayRecipients(std::vector<std::string> entries) {
  // Commas are cut before semicolons, so "a;b,c" gives "c", then "a;b" cut into "b" and "a".
  SplitAt(entries, ',');
  SplitAt(entries, ';');
  return entries;
}
