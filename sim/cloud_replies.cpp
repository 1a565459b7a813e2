/*
 * Makes the answers of a simulated cloud, both well-formed and broken. The Data() methods turn
 * outcome structs into JSON, which CloudReply wraps with a code and message and serializes into a
 * Reply. Slow changes a finished Reply, so it combines with any of the other makers. HangUpServer
 * stands apart: it listens on loopback, and its thread closes every connection it accepts without
 * answering.
 */
#include "cloud_replies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivarar::sim {

nlohmann::json CloudBody(int code, const nlohmann::json& data, const std::string& message) {
  nlohmann::json j = {{"code", code}, {"message", message}};
  // Null data leaves the key out altogether, while an empty object is still written as "data": {}.
  if (!data.is_null()) j["data"] = data;
  return j;
}

Reply CloudReply(int code, const nlohmann::json& data, int http_status, const std::string& message) {
  return Reply{http_status, CloudBody(code, data, message).dump()};
}

// Only the drop flag is set here; acting on it is left to whatever sends the Reply.
Reply TruncatedReply() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Slow(Reply r, int delay_ms) {
  r.delay_ms = delay_ms;
  return r;
}

Reply GarbageReply(int http_status) { return Reply{http_status, "<html>Bad Gateway</html>", "text/html"}; }

nlohmann::json ImageUrls::Json() const {
  return {{"license_plate", license_plate}, {"vehicle", vehicle}, {"face", face}};
}

nlohmann::json LprOutcome::Data() const {
  nlohmann::json j = {{"transaction_id", transaction_id}, {"plate_number", plate_number},
                      {"lpr_data", lpr_data},             {"lpr_detected", lpr_detected},
                      {"is_member", is_member},           {"is_membership", is_membership}};
  // An unset optional gives no key, whereas one holding empty text gives "member_name": "".
  if (member_name) j["member_name"] = *member_name;
  if (image) j["image"] = image->Json();
  return j;
}

nlohmann::json GateInOutcome::Data() const {
  nlohmann::json j = {{"ticket_id", ticket_id}, {"plate_number", plate_number}, {"in_date", in_date}};
  if (image) j["image"] = image->Json();
  if (card_balance_status) j["card_balance_status"] = *card_balance_status;
  if (member_name) j["member_name"] = *member_name;
  return j;
}

// Unlike in the two outcomes above, member_name is written every time; only image can be absent.
nlohmann::json RateOutcome::Data() const {
  nlohmann::json j = {{"plate_number", plate_number},     {"in_date", in_date},
                      {"out_date", out_date},             {"parking_rate", parking_rate},
                      {"amount_fine", amount_fine},       {"ewallet_balance", ewallet_balance},
                      {"qris_value", qris_value},         {"transaction_id", transaction_id},
                      {"ewallet_name", ewallet_name},     {"member_name", member_name}};
  if (image) j["image"] = image->Json();
  return j;
}

nlohmann::json GateOutData(const std::string& transaction_id) { return {{"transaction_id", transaction_id}}; }

nlohmann::json QrisData(const std::string& qris) { return {{"qris_value", qris}}; }

HangUpServer::HangUpServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for url().
  a.sin_port = 0;
  // On failure no thread starts; the destructor allows for that by checking fd_ and joinable().
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Counted before the close, so a client that notices the hang-up has already been counted.
      ++connections_;
      ::close(c);
    }
  });
}

HangUpServer::~HangUpServer() {
  // The order matters: shutdown wakes the blocked accept4, whose error ends the thread, and the
  // descriptor is closed only after the join. Closing it earlier could leave the thread accepting
  // on a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string HangUpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace zivarar::sim
