// What the cloud client and the display client count for the lane's /metrics: cloud
// requests by operation and result with their latency, the refusal codes, and whether
// the display application answered its last screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "net/http.h"
#include "base/error.h"
#include "base/metrics.h"

namespace zivarar::api {

// The cloud operations, by the path of their request.
enum class CloudOp {
  kLogin,
  kGateList,
  kCheckLprIn,
  kCheckLprOut,
  kGateIn,
  kDeleteTransaction,
  kCheckParkingRates,
  kGateOut,
  kGenerateQris,
  kCheckXenditStatus,
  kAskHelp,
  kMemberNotification,
  kGateResponse,
  kTracking,
  kOther,
  kCount
};
const char* CloudOpName(CloudOp op);
// The operation of a request URL (its path, without the query).
CloudOp CloudOpOf(std::string_view url);

enum class CloudResult { kOk, kRefused, kTimeout, kTransportError, kCount };
const char* CloudResultName(CloudResult r);

struct CloudOutcome {
  CloudResult result = CloudResult::kOk;
  int code = 0;  // refusals: the backend's code, else the HTTP status
};
// ok: a 2xx answer whose "code" is absent or 2xx; refused: any other answer; time-out
// and transport error: no answer.
CloudOutcome ClassifyCloudReply(const Result<HttpResponse>& reply);

// Counts one request and its latency.
void RecordCloudRequest(std::string_view url, const Result<HttpResponse>& reply,
                        std::chrono::steady_clock::duration took);

// Runs one cloud request (fn returns its reply) and counts it.
template <typename Fn>
Result<HttpResponse> CountedCloudRequest(std::string_view url, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> reply = fn();
  RecordCloudRequest(url, reply, std::chrono::steady_clock::now() - start);
  return reply;
}

// The display application answered (or not) the last screen sent to it.
void NoteDisplayAnswer(bool answered);
// -1: nothing sent yet; 0: the last screen failed; 1: it was taken.
int DisplayUp();

// Adds the cloud request metrics to a registry (once, at start-up).
void RegisterCloudMetrics(metrics::Registry& r);

}  // namespace zivarar::api
