// Cloud entry-side operations: the LPR check, the entry transaction and its removal.
#include "peers/client.h"
#include "peers/data_reader.h"
#include "peers/op_helpers.h"
#include "net/utils.h"

namespace zivarar::api {

namespace {

// Call this after the reads whose notes are wanted; GateIn does so on both partial returns and
// again after its last read.
void LogNotes(logger::LoggerSync& log, const DataReader& r) {
  for (const auto& n : r.notes()) log.Warn("ignored ", n);
}

}  // namespace

// Gives back one of two forms. A failed call, an HTTP status other than 200, null data or a broken
// data object gives a Failed result; otherwise the fields are filled, and err is set as well when
// the body's Code is not 200. A caller can therefore receive data and an error together.
CheckLPRResult ApiClient::CheckLPR(const std::string& gate_id, const std::string& gate_type,
                                   const std::string& vehicle_type, const std::string& plate_number,
                                   const std::string& date) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  // gate_type is not among the fields; it only selects the URL below.
  Fields f = {{"gate_id", gate_id},
              {"vehicle_type", vehicle_type},
              {"plate_number", plate_number},
              {"date", date},
              {"tracking_code", GetTrackingCode()}};
  log.Info("Check LPR gate id ", gate_id);
  log.Info("Check LPR ", gate_type);
  log.Info("check lpr body: ", BodyText(f));

  // Only the two lane types have an LPR check; any other type leaves the URL empty and
  // the request fails before it reaches the network.
  std::string url;
  if (gate_type == "in") url = GetBaseUrl() + "/api/v2/gate/in/check-lpr";
  if (gate_type == "out") url = GetBaseUrl() + "/api/v2/gate/out/check-lpr";

  CallFailure failure;
  // f is moved away here, so its text has to be logged before this call. failure separates a reply
  // that could not be decoded from other failures, which changes only the log line and its level.
  auto reply = CallFormUrl("POST", url, std::move(f), &failure);
  if (!reply.ok()) {
    if (failure == CallFailure::kDecode) {
      log.Info("Check LPR failed2 ", reply.error().text());
    } else {
      log.Error("Check LPR failed1 ", reply.error().text());
    }
    return Failed<CheckLPRResult>(reply.error());
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("Check LPR Status Code: ", reply->HttpStatus);
  log.Info("Check LPR err code ", body.Code);
  log.Infof("Check LPR response: %+v", body);

  // The HTTP status and the Code in the body are separate. A bad HTTP status ends the call, but
  // the error handed back is still made from the body's Code.
  if (reply->HttpStatus != 200) return Failed<CheckLPRResult>(CodeError(body.Code));
  if (body.Data.is_null()) {
    log.Error("Data is nill");
    log.Error(body.Message);
    return Failed<CheckLPRResult>(CodeError(body.Code));
  }

  DataReader d(body.Data);
  CheckLPRResult r;
  // A missing transaction id or plate is logged but does not end the call, and a missing member
  // name just means a non-member.
  if (!d.Has("transaction_id")) log.Error("Data[transaction] is null");
  r.trxId = d.OptText("transaction_id");
  if (!d.Has("plate_number")) log.Error("Data[plate_number] is null");
  r.plateNumber = d.OptText("plate_number");
  r.lprData = d.OptText("lpr_data");
  if (!d.Has("member_name")) log.Info("transaction non member");
  r.nameMember = d.OptText("member_name");
  d.Image(r.lpImage, r.vehicleImage, r.faceImage);
  // Problems with the fields gather in the reader, so fault() is tested once, after the last read.
  r.lprDetected = d.ReqTruth("lpr_detected");
  r.isMember = d.ReqTruth("is_member");
  r.isMembership = d.ReqTruth("is_membership");
  LogNotes(log, d);
  if (!d.fault().empty()) {
    // A broken data object: an accepted reply is unreadable; a refusal keeps its code.
    log.Info("Check LPR failed2 ", d.fault());
    return Failed<CheckLPRResult>(body.Code == 200 ? Error(d.fault()) : CodeError(body.Code));
  }

  log.Info("Check LPR success");
  log.Info("LPR check start: ", start);
  log.Info("LPR check finish: ", GetTimeStr());
  log.Infof("check lpr latency: %d ms", GetTimestamp() - start_ms);
  if (body.Code != 200) r.err = CodeError(body.Code);
  return r;
}

// Reads the reply in stages: ticket id, plate number, then image. Without a ticket id the call
// fails outright; a later gap returns what was read so far with its own error. A reply with ticket
// and plate but no image gives ticketId, plateNumber, cardBalStatus and "there is no lpr data".
GateInResult ApiClient::GateIn(const std::string& gate_id, const std::string& credentials_type,
                               const std::string& credentials_data, const std::string& vehicle_type,
                               const std::string& lpr_data, const std::string& transaction_id,
                               const std::string& plate_number) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  // credentials_data travels under the name ticket_id, whatever credentials_type says.
  Fields f = {{"gate_id", gate_id},
              {"ticket_id", credentials_data},
              {"credentials_type", credentials_type},
              {"vehicle_type", vehicle_type},
              {"lpr_data", lpr_data},
              {"transaction_id", transaction_id},
              {"plate_number", plate_number},
              {"tracking_code", GetTrackingCode()}};
  log.Info("gate in body: ", BodyText(f));

  CallFailure failure;
  // CallForm is given only the path, while CheckLPR puts the base URL in front itself for
  // CallFormUrl.
  auto reply = CallForm("POST", "/api/v2/gate/in", std::move(f), &failure);
  if (!reply.ok()) {
    if (failure == CallFailure::kDecode) {
      log.Error("Gate in failed 2: ", reply.error().text());
    } else {
      log.Error("Gate in failed 1 : ", reply.error().text());
    }
    return Failed<GateInResult>(reply.error());
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("Gate In Status Code: ", reply->HttpStatus);
  log.Info("Gate In err code ", body.Code);
  log.Infof("Gate In response: %+v", body);
  log.Info("gate in start: ", start);
  log.Info("gate in finish: ", GetTimeStr());
  log.Infof("gate in latency: %d ms", GetTimestamp() - start_ms);

  if (reply->HttpStatus != 200) return Failed<GateInResult>(CodeError(body.Code));
  DataReader d(body.Data);
  if (!d.Has("ticket_id")) {
    log.Error("Gate in failed : there is no ticket id");
    return Failed<GateInResult>(CodeError(body.Code));
  }

  GateInResult r;
  r.ticketId = d.ReqText("ticket_id");
  // true is the fallback, so a reply that leaves out the balance status does not count as a card
  // problem.
  r.cardBalStatus = d.OptTruth("card_balance_status", true);
  // Captures by reference, so it reports the fault present when it is called. With Code 200 the
  // fault text becomes the error; with Code 400 the caller gets CodeError(400) and the fault is
  // only logged.
  auto broken = [&]() -> GateInResult {
    log.Error("Gate in failed 2: ", d.fault());
    return Failed<GateInResult>(body.Code == 200 ? Error(d.fault()) : CodeError(body.Code));
  };
  // Tested before the plate is looked at, so a broken ticket field is not returned as a partial
  // success.
  if (!d.fault().empty()) return broken();

  if (!d.Has("plate_number")) {
    log.Error("Gate in failed : there is no plate number");
    LogNotes(log, d);
    GateInResult partial;
    partial.ticketId = r.ticketId;
    partial.cardBalStatus = r.cardBalStatus;
    partial.err = Error("there is no plate number");
    return partial;
  }
  r.plateNumber = d.ReqText("plate_number");
  if (!d.fault().empty()) return broken();

  // This test comes before member_name and in_date are read, so the partial result lacks them even
  // if the reply has them.
  if (!d.Has("image")) {
    log.Error("Gate in failed : there is no lpr data");
    LogNotes(log, d);
    GateInResult partial;
    partial.ticketId = r.ticketId;
    partial.plateNumber = r.plateNumber;
    partial.cardBalStatus = r.cardBalStatus;
    partial.err = Error("there is no lpr data");
    return partial;
  }
  if (!d.Has("member_name")) log.Info("transaction non member");
  r.nameMember = d.OptText("member_name");
  r.inDate = d.OptText("in_date");
  d.Image(r.lpImage, r.vhImage, r.fcImage);
  LogNotes(log, d);
  if (!d.fault().empty()) return broken();
  log.Info("image: ", d.Get("image").dump());

  // A refusal with complete data still returns every field read, with err beside them.
  if (body.Code != 200) {
    r.err = CodeError(body.Code);
    return r;
  }
  log.Info("Gate in success");
  return r;
}

// Success takes both a body Code of 200 and data that is not null. The HTTP status is only logged,
// and an empty Error means the transaction was removed.
Error ApiClient::CancelGateIn(const std::string& transaction_id, const std::string& gate_id) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  Fields f = {{"transaction_id", transaction_id}, {"gate_id", gate_id}};
  // Taken before f is moved into the call, but logged only once a reply has arrived.
  std::string logged = BodyText(f);
  auto reply = CallForm("POST", "/api/v2/gate/delete-transaction", std::move(f));
  if (!reply.ok()) {
    log.Error("cancel gate in failed 2, ", reply.error().text());
    return reply.error();
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("cancel gate in body: ", logged);
  log.Info("cancel gate in Status Code: ", reply->HttpStatus);
  log.Info("cancel gate in err code ", body.Code);
  log.Infof("cancel gate in response: %+v", body);
  log.Info("cancel gate in rate start: ", start);
  log.Info("cancel gate in finish: ", GetTimeStr());
  log.Infof("cancel gate in latency: %d ms", GetTimestamp() - start_ms);
  if (body.Code != 200) return CodeError(body.Code);
  if (body.Data.is_null()) {
    log.Error("Data is nil");
    return Error("data is nil");
  }
  log.Info("cancel gate in success");
  return {};
}

}  // namespace zivarar::api
