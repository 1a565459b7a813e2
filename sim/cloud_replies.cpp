#include "cloud_replies.h"

namespace zivarar::sim {

nlohmann::json CloudBody(int code, const nlohmann::json& data, const std::string& message) {
  nlohmann::json j = {{"code", code}, {"message", message}};
  if (!data.is_null()) j["data"] = data;
  return j;
}

Reply CloudReply(int code, const nlohmann::json& data, int http_status, const std::string& message) {
  return Reply{http_status, CloudBody(code, data, message).dump()};
}

Reply DroppedReply() {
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

}  // namespace zivarar::sim
